// Filling the wire's attribute and entry records from the file system's.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "ZVChannel/fuse_wire.h"
#include "orvelfs3/fuse_lowlevel.h"

namespace orvelfs3 {

uint64_t validSeconds(double timeout);
uint32_t validNanoseconds(double timeout);

void fillAttr(fuse_attr &attr, const struct stat &st);
void fillAttr(fuse_attr &attr, const fuse_darwin_attr_record &da);

void fillEntry(fuse_entry_out &out, const fuse_entry_reply &e);
void fillEntry(fuse_entry_out &out, const fuse_darwin_entry_reply &e);

} // namespace orvelfs3
