/*
 * Checks both bit cursors on the same data: fields of 10, 1, 1 and 12 bits are read from 06 25 01
 * and then written to give those bytes again.
 */
#include "common/bin_to_json/cursor.h"

#include <gtest/gtest.h>

namespace vek::bin {
namespace {

// The first 10 bits are 06 plus the low two bits of 25, which are 01; the next two bits are 1 and
// 0. The last 12 take the high nibble 2 and then 01, giving 0x012.
TEST(ReadCursor, BitFieldsLeastSignificantFirst) {
  const Bytes data = {0x06, 0x25, 0x01};
  ReadCursor c(data);
  EXPECT_EQ(c.Read(10), (Bytes{0x06, 0x01}));
  EXPECT_EQ(c.Read(1), (Bytes{1}));
  EXPECT_EQ(c.Read(1), (Bytes{0}));
  EXPECT_EQ(c.Read(12), (Bytes{0x12, 0x00}));
  EXPECT_EQ(c.pos(), 3u);
  EXPECT_EQ(c.bit_offset(), 0);
}

TEST(ReadCursor, ShortWholeByteReadDoesNotMove) {
  const Bytes data = {1, 2, 3};
  ReadCursor c(data);
  EXPECT_EQ(c.Read(32), (Bytes{1, 2, 3}));
  EXPECT_EQ(c.pos(), 0u);
  EXPECT_EQ(c.Read(0), Bytes{});
  // The largest 64-bit multiple of 8, so it still counts as a whole number of bytes.
  EXPECT_EQ(c.Read(UINT64_MAX - 7), (Bytes{1, 2, 3}));
  EXPECT_EQ(c.pos(), 0u);
}

TEST(ReadCursor, MidByteReadPastEndClampsToEnd) {
  const Bytes data = {0xff, 0x0f};
  ReadCursor c(data);
  c.Read(4);
  EXPECT_EQ(c.Read(100), (Bytes{0xff, 0x00}));  // 12 bits remained
  EXPECT_TRUE(c.AtEnd());
  EXPECT_EQ(c.Read(3), Bytes{});
}

TEST(WriteCursor, MirrorsReading) {
  WriteCursor w;
  const uint8_t a[] = {0x06, 0x01}, t[] = {1}, f[] = {0}, b[] = {0x12};
  w.Write(a, 10);
  w.Write(t, 1);
  w.Write(f, 1);
  w.Write(b, 12);
  EXPECT_EQ(w.bytes(), (Bytes{0x06, 0x25, 0x01}));
  EXPECT_EQ(w.bit_offset(), 0);
}

TEST(WriteCursor, ValueWiderThanFieldIsMasked) {
  WriteCursor w;
  const uint8_t big[] = {0xff}, zero[] = {0};
  w.Write(big, 4);
  w.Write(zero, 4);
  EXPECT_EQ(w.bytes(), (Bytes{0x0f}));
}

TEST(WriteCursor, OverwriteKeepsNeighbouringBits) {
  WriteCursor w;
  const uint8_t ones[] = {0xff, 0xff};
  w.Write(ones, 16);
  const uint8_t v[] = {0x00, 0x00};
  w.Overwrite(0, 4, 8, v);
  EXPECT_EQ(w.bytes(), (Bytes{0x0f, 0xf0}));
  // Four of the 100 bits fit, in a high nibble that already holds ones.
  w.Overwrite(1, 4, 100, ones);  // runs past the end: dropped
  EXPECT_EQ(w.bytes(), (Bytes{0x0f, 0xf0}));
}

}  // namespace
}  // namespace vek::bin
