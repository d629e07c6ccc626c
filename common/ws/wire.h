// The websocket wire format on the server side of a connection, after the
// handshake: the headers of the unmasked frames the server writes, and a
// parser of the masked frames a client sends. The hub writes frames itself
// (so that one write can carry many queued frames) and so also reads them
// itself: no other writer may touch the socket between its writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vek::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes the hub sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseTooBig = 1009;

// The header of one final, unmasked frame of `payload_size` bytes: 2, 4 or
// 10 bytes at the front of `out`; returns how many.
size_t EncodeFrameHeader(Opcode op, uint64_t payload_size,
                         std::array<uint8_t, 10>& out);

// A whole control frame (at most 125 bytes of payload; longer is cut).
std::string EncodeControlFrame(Opcode op, std::string_view payload);
// A close frame carrying `code` and `reason` (cut to fit a control frame).
std::string EncodeCloseFrame(uint16_t code, std::string_view reason);

// A ping or close frame a client sent, its payload unmasked.
struct ControlFrame {
  Opcode op;
  std::string payload;
};

// Parses the byte stream a client sends, frame by frame, in pieces of any
// size. Data payloads are skipped without being kept (the hub discards
// client messages), so memory stays bounded whatever the client sends; only
// control payloads (at most 125 bytes) are collected. Not thread-safe.
class ClientFrameReader {
 public:
  enum class Status {
    kOk,
    kProtocolError,  // not a valid masked client frame sequence
    kTooBig,         // a data message over the limit
  };

  explicit ClientFrameReader(uint64_t message_max)
      : message_max_(message_max) {}

  // Consumes `n` bytes; appends each complete ping and close frame to `out`
  // (pongs are dropped). Once it has returned an error it returns that
  // error again and consumes nothing more.
  Status Feed(const uint8_t* data, size_t n, std::vector<ControlFrame>& out);

 private:
  Status Header(std::vector<ControlFrame>& out);
  void Finish(std::vector<ControlFrame>& out);

  const uint64_t message_max_;
  Status status_ = Status::kOk;
  std::array<uint8_t, 14> head_{};  // the header being gathered
  size_t head_len_ = 0;
  uint64_t remaining_ = 0;  // payload bytes of the frame still to come
  bool in_payload_ = false;
  bool in_message_ = false;  // a fragmented data message continues
  uint64_t message_size_ = 0;
  Opcode op_ = Opcode::kText;
  std::array<uint8_t, 4> mask_{};
  size_t mask_at_ = 0;
  std::string control_;  // the control payload gathered so far
};

}  // namespace vek::ws
