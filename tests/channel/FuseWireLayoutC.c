/* The layout table as a C11 compiler lays the records out. */
#include "FuseWireLayoutC.h"

#include "ZVChannel/fuse_wire.h"

#define SIZE(type, n) {#type, "", sizeof(struct type)},
#define AT(type, field, n) {#type, #field, offsetof(struct type, field)},
static const struct WireLayoutEntry entries[] = {
#include "FuseWireLayout.inc"
};
#undef SIZE
#undef AT

const struct WireLayoutEntry* wireLayoutFromC(size_t* count) {
  *count = sizeof entries / sizeof entries[0];
  return entries;
}
