/*
 * Reads and writes bit fields of any width, counting bits from the least significant end of each
 * byte. A position is a byte index plus a bit offset of 0 to 7; in the writer, a nonzero offset
 * says how many bits of the last byte are taken. Reads past the end return only what is left.
 */
#include "common/bin_to_json/cursor.h"

#include <algorithm>

namespace vek::bin {

Bytes ReadCursor::Read(uint64_t bits) {
  if (bits == 0) return {};
  const size_t remaining = data_.size() - pos_;
  if (bit_ == 0 && bits % 8 == 0) {
    const uint64_t want = bits / 8;
    if (want > remaining) {
      return Bytes(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.end());
    }
    Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_),
              data_.begin() + static_cast<ptrdiff_t>(pos_ + want));
    pos_ += want;
    return out;
  }
  bits = std::min(bits, RemainingBits());
  if (bits == 0) return {};
  // A 12-bit read from the start gives two bytes, the upper four bits of the second zero, and
  // leaves the cursor at byte 1, bit 4.
  Bytes out((bits + 7) / 8, 0);
  uint64_t start =
      static_cast<uint64_t>(pos_) * 8 + static_cast<uint64_t>(bit_);
  for (uint64_t k = 0; k < bits; ++k) {
    uint64_t s = start + k;
    if ((data_[s / 8] >> (s % 8)) & 1)
      out[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  uint64_t end = start + bits;
  pos_ = end / 8;
  bit_ = static_cast<int>(end % 8);
  return out;
}

// The terminator counts as consumed but is not returned: "ab" and a zero give 2 bytes and consumed
// 3.
Bytes ReadCursor::ReadCString(size_t* consumed) {
  size_t start = pos_;
  size_t end = start;
  while (end < data_.size() && data_[end] != 0) ++end;
  Bytes out(data_.begin() + static_cast<ptrdiff_t>(start),
            data_.begin() + static_cast<ptrdiff_t>(end));
  if (end < data_.size()) ++end;  // the terminator
  pos_ = end;
  bit_ = 0;
  *consumed = end - start;
  return out;
}

void ReadCursor::SeekByte(size_t pos) {
  pos_ = std::min(pos, data_.size());
  bit_ = 0;
}

void WriteCursor::Write(std::span<const uint8_t> src, uint64_t bits) {
  auto byte_at = [&](uint64_t i) -> uint8_t {
    return i < src.size() ? src[i] : 0;
  };
  const uint64_t whole = bits / 8;
  for (uint64_t i = 0; i < whole; ++i) {
    uint8_t b = byte_at(i);
    if (bit_ == 0) {
      out_.push_back(b);
    } else {
      out_.back() |= static_cast<uint8_t>(b << bit_);
      out_.push_back(static_cast<uint8_t>(b >> (8 - bit_)));
    }
  }
  const int part = static_cast<int>(bits % 8);
  if (part == 0) return;
  // Stray upper bits must go, or they would be ORed into the next field.
  uint8_t b = static_cast<uint8_t>(byte_at(whole) & ((1u << part) - 1));
  if (bit_ == 0) {
    out_.push_back(b);
    bit_ = part;
    return;
  }
  out_.back() |= static_cast<uint8_t>(b << bit_);
  // With bit_ 6 and part 5, two bits fill the last byte, three start a new one, and bit_ becomes
  // 3.
  if (bit_ + part > 8) out_.push_back(static_cast<uint8_t>(b >> (8 - bit_)));
  bit_ = (bit_ + part) % 8;
}

// Patches bits already written without moving the cursor; bits beyond src become zero, and those
// beyond the output are dropped.
void WriteCursor::Overwrite(size_t byte, int bit, uint64_t bits,
                            std::span<const uint8_t> src) {
  const uint64_t limit = static_cast<uint64_t>(out_.size()) * 8;
  const uint64_t start =
      static_cast<uint64_t>(byte) * 8 + static_cast<uint64_t>(bit);
  for (uint64_t k = 0; k < bits; ++k) {
    uint64_t d = start + k;
    if (d >= limit || d < start) break;
    bool one = k / 8 < src.size() && ((src[k / 8] >> (k % 8)) & 1);
    uint8_t mask = static_cast<uint8_t>(1u << (d % 8));
    if (one) {
      out_[d / 8] |= mask;
    } else {
      out_[d / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

}  // namespace vek::bin
