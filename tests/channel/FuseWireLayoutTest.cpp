// The record table, checked as laid out by the C++ compiler and by the C
// compiler against the expected sizes and offsets of the wire format.
#include "FuseWireLayoutC.h"

#include "ZVChannel/fuse_wire.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string record;
  std::string field;
  size_t expected;
  size_t cxx;
};

#define SIZE(type, n) Row{#type, "", n, sizeof(type)},
#define AT(type, field, n) Row{#type, #field, n, offsetof(type, field)},
const std::vector<Row> kRows = {
#include "FuseWireLayout.inc"
};
#undef SIZE
#undef AT

std::string describe(const Row& row) {
  return row.field.empty() ? "sizeof " + row.record : row.record + "." + row.field;
}

TEST(FuseWireLayout, CxxAndCAgreeWithTheWireTable) {
  size_t count = 0;
  const WireLayoutEntry* c = wireLayoutFromC(&count);
  ASSERT_EQ(count, kRows.size());
  for (size_t i = 0; i < count; ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(describe(row));
    EXPECT_EQ(row.record, c[i].record);
    EXPECT_EQ(row.field, c[i].field);
    EXPECT_EQ(row.cxx, row.expected);
    EXPECT_EQ(c[i].value, row.expected);
  }
}

TEST(FuseWireLayout, CodesAndInitConstants) {
  EXPECT_EQ(FUSE_MODULE_INIT_FLAGS, 0x67800000u);
  EXPECT_EQ(INIT_EXTENDED_ACCESS, 0x00800000u);
  EXPECT_EQ(INIT_CASE_INSENSITIVE, 0x20000000u);
  EXPECT_EQ(INIT_VOLUME_RENAME, 0x40000000u);
  EXPECT_EQ(FUSE_MONITOR, 60);
  EXPECT_EQ(FUSE_SETVOLNAME, 61);
  EXPECT_EQ(CUSE_INIT, 4096);
  EXPECT_EQ(FUSE_TMPFILE, 51);
  EXPECT_EQ(FUSE_NOTIFY_POLL, 1);
  EXPECT_EQ(FUSE_NOTIFY_DELETE, 6);
  // One entry of a READDIR reply is 24 + name, rounded up to 8.
  EXPECT_EQ(FUSE_DIRENT_SIZE(5), 32u);
  EXPECT_EQ(FUSE_DIRENT_SIZE(8), 32u);
  EXPECT_EQ(FUSE_DIRENT_SIZE(9), 40u);
  EXPECT_EQ(FUSE_DIRENTPLUS_SIZE(1), 176u);
}

} // namespace
