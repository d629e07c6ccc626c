/*
 * Checks the encoder against fixed bytes and the reader against streams built by ClientFrame,
 * which writes masked frames independently of the code under test. FeedAll cuts such a stream into
 * pieces, so the same bytes can reach the reader with breaks inside headers, masks and payloads.
 * The tests cover valid streams, refused ones, the size limit and random mixtures.
 */
#include "common/ws/wire.h"

#include <gtest/gtest.h>

#include <random>

namespace vek::ws {
namespace {

// A client frame: masked with `mask`, header as the sender chose it.
std::string ClientFrame(uint8_t b0, std::string_view payload,
                        uint32_t mask = 0x1a2b3c4d) {
  // The caller gives the whole first byte, FIN and reserved bits included, so that tests can also
  // build frames the reader must refuse.
  std::string out(1, static_cast<char>(b0));
  const uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    // High byte first: 70,000 is 0x11170 and goes out as five zero bytes, then 0x01, 0x11, 0x70.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const uint8_t m[4] = {
      static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
      static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
  out.append(reinterpret_cast<const char*>(m), 4);
  for (size_t i = 0; i < n; ++i)
    out.push_back(static_cast<char>(payload[i] ^ m[i & 3]));
  return out;
}

using Status = ClientFrameReader::Status;

// Returns the status of the last Feed only, which is enough because a failed reader repeats its
// error. The piece size must be above zero or the loop would not advance.
Status FeedAll(ClientFrameReader& r, const std::string& bytes,
               std::vector<ControlFrame>& out, size_t piece) {
  Status st = Status::kOk;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    st = r.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n, out);
  }
  return st;
}

TEST(WireTest, HeadersOfEachLengthForm) {
  // The sizes sit on both sides of each change of form: 125 is the last one-byte length, 126 the
  // first two-byte one, 65535 the last of those and 65536 the first eight-byte one.
  const struct {
    uint64_t size;
    std::vector<uint8_t> head;
  } cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::array<uint8_t, 10> head;
    const size_t n = EncodeFrameHeader(Opcode::kText, c.size, head);
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + n), c.head);
  }
  // 1009 is 0x03F1, so the payload is 03 F1 and the one reason byte, three in all.
  EXPECT_EQ(EncodeCloseFrame(1009, "x"), std::string("\x88\x03\x03\xf1x", 5));
  EXPECT_EQ(EncodeControlFrame(Opcode::kPong, std::string(200, 'p')).size(),
            2u + 125u);
}

// The same stream fed whole and in pieces of every small size gives the same
// control frames: data frames of each length form and fragmented messages are
// skipped, pings and closes come out unmasked, pongs are dropped.
TEST(WireTest, ReadsAStreamInPiecesOfAnySize) {
  const std::string stream =
      ClientFrame(0x81, "hello") + ClientFrame(0x89, "are you there") +
      ClientFrame(0x82, std::string(300, 'b')) +
      ClientFrame(0x01, std::string(70'000, 'f')) +  // fragment 1
      ClientFrame(0x8A, "pong") +  // a control frame between fragments
      ClientFrame(0x80, "end") +   // last fragment
      ClientFrame(0x89, "") + ClientFrame(0x88, "\x03\xe8going away");
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3},
                       size_t{7}, size_t{13}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    // The limit must exceed the fragmented message, which counts 70,000 + 3 bytes over its two
    // frames.
    ClientFrameReader r(1 << 20);
    std::vector<ControlFrame> out;
    ASSERT_EQ(FeedAll(r, stream, out, piece), Status::kOk);
    // Two pings and the close are left; the pong sent between the fragments must not appear.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].op, Opcode::kPing);
    EXPECT_EQ(out[0].payload, "are you there");
    EXPECT_EQ(out[1].op, Opcode::kPing);
    EXPECT_EQ(out[1].payload, "");
    EXPECT_EQ(out[2].op, Opcode::kClose);
    EXPECT_EQ(out[2].payload, "\x03\xe8going away");
  }
}

TEST(WireTest, RefusesBrokenStreams) {
  const struct {
    const char* name;
    // Bytes holding zeros need an explicit size, or the string would end at the first zero. The
    // top-bit case has 14 bytes because the reader looks at the length only once the header is
    // whole.
    std::string bytes;
    Status want;
  } cases[] = {
      {"unmasked", std::string("\x81\x01x", 3), Status::kProtocolError},
      {"reserved bit", ClientFrame(0xC1, "x"), Status::kProtocolError},
      {"unknown opcode", ClientFrame(0x83, "x"), Status::kProtocolError},
      {"fragmented ping", ClientFrame(0x09, "x"), Status::kProtocolError},
      {"long ping", ClientFrame(0x89, std::string(126, 'x')),
       Status::kProtocolError},
      {"close of one byte", ClientFrame(0x88, "x"), Status::kProtocolError},
      {"continuation first", ClientFrame(0x80, "x"), Status::kProtocolError},
      {"message in a message", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"),
       Status::kProtocolError},
      {"length top bit", std::string("\x81\xff\x80\0\0\0\0\0\0\0mask", 14),
       Status::kProtocolError},
      {"over the limit", ClientFrame(0x81, std::string(1025, 'x')),
       Status::kTooBig},
      {"fragments over the limit",
       ClientFrame(0x01, std::string(600, 'x')) +
           ClientFrame(0x80, std::string(600, 'x')),
       Status::kTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Against this limit 1025 bytes fail in one frame, and two fragments of 600 fail at the
    // second, where the sum would be 1200.
    ClientFrameReader r(1024);
    std::vector<ControlFrame> out;
    EXPECT_EQ(FeedAll(r, c.bytes, out, c.bytes.size()), c.want);
    // It stays failed: nothing after the fault is read.
    const std::string ping = ClientFrame(0x89, "p");
    EXPECT_EQ(FeedAll(r, ping, out, ping.size()), c.want);
    // This holds for the broken ping and close cases too, because they are refused at the header,
    // before Finish could append them.
    EXPECT_TRUE(out.empty());
  }
  // Exactly at the limit is fine, in one frame or in fragments.
  ClientFrameReader r(1024);
  std::vector<ControlFrame> out;
  // One reader takes both messages, so this also shows that the count returns to zero after a
  // final frame: 1024, then 1000 + 24, would otherwise pass the limit.
  const std::string ok = ClientFrame(0x81, std::string(1024, 'x')) +
                         ClientFrame(0x01, std::string(1000, 'x')) +
                         ClientFrame(0x80, std::string(24, 'x'));
  EXPECT_EQ(FeedAll(r, ok, out, 5), Status::kOk);
}

// Random streams of valid frames, fed in random pieces, give back exactly
// the pings and closes that were sent.
TEST(WireTest, RandomValidStreams) {
  // The fixed seed lets a failing round be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::string stream;
    std::vector<std::string> pings;
    for (int f = 0; f < 20; ++f) {
      const uint32_t mask = rng();
      if (rng() % 3 == 0) {
        // Lengths run from 0 to 125, the full range a control frame may carry, so empty pings
        // occur as well.
        std::string p(rng() % 126, static_cast<char>('a' + rng() % 26));
        pings.push_back(p);
        stream += ClientFrame(0x89, p, mask);
      } else {
        stream += ClientFrame(0x81, std::string(rng() % 3'000, 'd'), mask);
      }
    }
    ClientFrameReader r(1 << 20);
    std::vector<ControlFrame> out;
    for (size_t at = 0; at < stream.size();) {
      // Adding 1 keeps a piece from being empty, which would stall the loop.
      const size_t n = std::min<size_t>(1 + rng() % 700, stream.size() - at);
      ASSERT_EQ(
          r.Feed(reinterpret_cast<const uint8_t*>(stream.data() + at), n, out),
          Status::kOk);
      at += n;
    }
    // An assertion that stops the test here keeps the loop below from indexing past the end of
    // out.
    ASSERT_EQ(out.size(), pings.size());
    for (size_t i = 0; i < pings.size(); ++i)
      EXPECT_EQ(out[i].payload, pings[i]);
  }
}

}  // namespace
}  // namespace vek::ws
