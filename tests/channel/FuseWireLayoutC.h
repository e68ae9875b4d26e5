#ifndef FUSE_WIRE_LAYOUT_C_H
#define FUSE_WIRE_LAYOUT_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the layout table: a record's size (field "") or a field's offset. */
struct WireLayoutEntry {
  const char* record;
  const char* field;
  size_t value;
};

const struct WireLayoutEntry* wireLayoutFromC(size_t* count);

#ifdef __cplusplus
}
#endif

#endif
