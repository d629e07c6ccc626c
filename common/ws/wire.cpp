/*
 * Builds frame headers and control frames for sending, and parses client bytes with a machine of
 * two states. Feed hands bytes singly to Header until a header is whole, then takes payload in
 * runs, and Finish closes the frame and goes back to the header state. The parse state lives in
 * the reader, so a frame may be split at any byte between calls.
 */
#include "common/ws/wire.h"

#include <algorithm>

namespace vek::ws {
namespace {

constexpr size_t kControlMax = 125;

bool IsControl(Opcode op) { return static_cast<uint8_t>(op) >= 0x8; }

bool IsKnown(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

size_t EncodeFrameHeader(Opcode op, uint64_t payload_size,
                         std::array<uint8_t, 10>& out) {
  out[0] = 0x80 | static_cast<uint8_t>(op);  // FIN
  if (payload_size < 126) {
    out[1] = static_cast<uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payload_size >> 8);
    out[3] = static_cast<uint8_t>(payload_size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = static_cast<uint8_t>(payload_size >> (56 - 8 * i));
  return 10;
}

std::string EncodeControlFrame(Opcode op, std::string_view payload) {
  payload = payload.substr(0, kControlMax);
  std::array<uint8_t, 10> head;
  const size_t n = EncodeFrameHeader(op, payload.size(), head);
  std::string out(reinterpret_cast<const char*>(head.data()), n);
  out.append(payload);
  return out;
}

std::string EncodeCloseFrame(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // The code takes two bytes, so a reason of 200 bytes is cut to 123 and the cut to 125 in
  // EncodeControlFrame then removes nothing.
  payload.append(reason.substr(0, kControlMax - 2));
  return EncodeControlFrame(Opcode::kClose, payload);
}

ClientFrameReader::Status ClientFrameReader::Feed(
    const uint8_t* data, size_t n, std::vector<ControlFrame>& out) {
  size_t at = 0;
  while (status_ == Status::kOk && at < n) {
    if (!in_payload_) {
      head_[head_len_++] = data[at++];
      status_ = Header(out);
      continue;
    }
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(remaining_, n - at));
    if (IsControl(op_)) {
      // mask_at_ keeps counting across Feed calls: a payload split after 5 bytes resumes with
      // mask_[1].
      for (size_t i = 0; i < take; ++i)
        control_.push_back(
            static_cast<char>(data[at + i] ^ mask_[mask_at_++ & 3]));
    }
    at += take;
    remaining_ -= take;
    if (remaining_ == 0) Finish(out);
  }
  return status_;
}

// Called after each header byte: checks what is known so far and starts the
// payload once the header is whole.
ClientFrameReader::Status ClientFrameReader::Header(
    std::vector<ControlFrame>& out) {
  if (head_len_ < 2) return Status::kOk;
  const uint8_t b0 = head_[0], b1 = head_[1];
  const bool fin = b0 & 0x80;
  const uint8_t op = b0 & 0x0F;
  // No extension is negotiated, so the reserved bits are 0; clients mask.
  if ((b0 & 0x70) != 0 || !(b1 & 0x80) || !IsKnown(op))
    return Status::kProtocolError;
  const uint8_t len7 = b1 & 0x7F;
  // A whole header is 2 + ext + 4 bytes, so 6, 8 or 14, and the longest just fills head_.
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (head_len_ < 2 + ext + 4) return Status::kOk;

  uint64_t len = len7;
  if (ext > 0) {
    len = 0;
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
    if (ext == 8 && (len >> 63) != 0) return Status::kProtocolError;
  }
  op_ = static_cast<Opcode>(op);
  if (IsControl(op_)) {
    if (!fin || len > kControlMax) return Status::kProtocolError;
    if (op_ == Opcode::kClose && len == 1) return Status::kProtocolError;
  } else {
    // A continuation needs a message to continue; a new message must not
    // start inside another.
    if ((op_ == Opcode::kContinuation) != in_message_)
      return Status::kProtocolError;
    // Subtracting avoids the overflow that message_size_ + len could have. With a limit of 1024
    // and 600 bytes counted, 424 are left, so a second fragment of 600 is refused before its
    // payload is read.
    if (len > message_max_ - std::min(message_size_, message_max_))
      return Status::kTooBig;
    // Control frames skip this branch, so a ping between two fragments leaves the count and
    // in_message_ as they were.
    message_size_ += len;
    in_message_ = !fin;
    if (fin) message_size_ = 0;
  }
  std::copy_n(head_.begin() + 2 + ext, 4, mask_.begin());
  mask_at_ = 0;
  head_len_ = 0;
  control_.clear();
  remaining_ = len;
  in_payload_ = true;
  // Without this an empty ping at the end of the input would be held back until more bytes came.
  if (len == 0) Finish(out);
  return Status::kOk;
}

void ClientFrameReader::Finish(std::vector<ControlFrame>& out) {
  in_payload_ = false;
  if (op_ == Opcode::kPing || op_ == Opcode::kClose)
    out.push_back(ControlFrame{op_, std::move(control_)});
  control_.clear();
}

}  // namespace vek::ws
