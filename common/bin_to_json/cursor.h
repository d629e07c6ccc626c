// Bit cursors over packed tag data.
//
// The data is a stream of bits taken least significant bit first: bit k of
// the stream is bit (k mod 8) of byte (k div 8). Multi-byte values are
// therefore little-endian. Both cursors are plain values owned by one decode
// or encode call; they are not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bin_to_json/value.h"

namespace vek::bin {

// Read cursor. It does not own the data, which must outlive it.
class ReadCursor {
 public:
  ReadCursor() = default;
  explicit ReadCursor(std::span<const uint8_t> data) : data_(data) {}

  // Takes the next `bits` bits and returns them as ceil(bits/8) bytes, the
  // last one holding the remaining bits low with zeros above. Cursor rules:
  //  - zero bits: nothing returned, no move;
  //  - a whole number of bytes at bit offset 0: the bytes; when fewer remain
  //    than asked for, those that remain are returned and the cursor stays;
  //  - otherwise, a read running past the end returns the bits that remain
  //    and the cursor stops at the end.
  Bytes Read(uint64_t bits);
  // Whether at least `bits` bits remain unread.
  bool Check(uint64_t bits) const { return RemainingBits() >= bits; }
  uint64_t RemainingBits() const { return (data_.size() - pos_) * 8 - bit_; }
  // Reads a zero-terminated byte string starting at the current byte (its
  // bit offset is ignored); the terminator is consumed. Returns the bytes
  // before it and the number of bytes consumed.
  Bytes ReadCString(size_t* consumed);
  // Moves to byte `pos` (clamped to the end), bit offset 0.
  void SeekByte(size_t pos);

  std::span<const uint8_t> raw() const { return data_; }
  size_t pos() const { return pos_; }
  int bit_offset() const { return bit_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  bool SamePlace(const ReadCursor& o) const {
    return pos_ == o.pos_ && bit_ == o.bit_;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  int bit_ = 0;
};

// Write cursor: owns the bytes written so far. bit_offset() counts the bits
// used in the last byte (0: the last byte is full).
class WriteCursor {
 public:
  // Writes `bits` bits taken from the little-endian bytes of `src`, least
  // significant bit first; missing source bytes count as zero. Bits of the
  // last source byte above the width are masked off so that they cannot run
  // into the next field.
  void Write(std::span<const uint8_t> src, uint64_t bits);
  void WriteZeros(uint64_t bits) { Write({}, bits); }
  // Overwrites `bits` bits starting at bit `bit` of byte `byte` with the
  // little-endian bytes of `src` (zero beyond its end); bits outside the
  // field keep their value; bits past the end of the output are dropped.
  void Overwrite(size_t byte, int bit, uint64_t bits,
                 std::span<const uint8_t> src);

  // Bits written since the start.
  uint64_t TotalBits() const {
    return out_.size() * 8 - (bit_ == 0 ? 0 : 8 - bit_);
  }
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }
  int bit_offset() const { return bit_; }

 private:
  Bytes out_;
  int bit_ = 0;
};

}  // namespace vek::bin
