// The hub's queue rules with a fake clock, and the hub through real
// websocket connections on loopback (a Beast client and Python's
// websockets module).
#include "common/ws/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>

#include "common/testing/command.h"
#include "common/testing/local_server.h"
#include "common/testing/temp_dir.h"
#include "common/web/server.h"
#include "common/ws/frame_queue.h"

namespace vek::ws {
namespace {

FrameData F(const std::string& s) {
  return std::make_shared<const std::string>(s);
}

std::vector<std::string> DrainAll(FrameQueue& q, int64_t now) {
  std::vector<std::string> out;
  while (auto f = q.Pick(now)) out.push_back(*f);
  return out;
}

TEST(FrameQueueTest, StaleRules) {
  EXPECT_FALSE(FrameQueue::Stale(100, 102));  // 2 s old: fresh
  EXPECT_TRUE(FrameQueue::Stale(100, 103));   // 3 s old: stale

  // A client that stopped reading for 10 s while a frame a second arrived
  // gets only the frames of the last 2 s.
  FrameQueue q;
  for (int64_t t = 0; t <= 10; ++t) q.Push(F(std::to_string(t)), 1000 + t);
  EXPECT_EQ(DrainAll(q, 1010), (std::vector<std::string>{"8", "9", "10"}));
  EXPECT_EQ(q.TakeDropped(), 8u);
  EXPECT_EQ(q.TakeDropped(), 0u);

  // When everything is stale, the newest stale frame is still written.
  for (int64_t t = 0; t < 3; ++t) q.Push(F(std::to_string(t)), 2000 + t);
  EXPECT_EQ(DrainAll(q, 2100), (std::vector<std::string>{"2"}));
  EXPECT_EQ(q.TakeDropped(), 2u);

  // A push drops at most one stale frame.
  q.Push(F("a"), 3000);
  q.Push(F("b"), 3000);
  q.Push(F("c"), 3010);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(DrainAll(q, 3010), (std::vector<std::string>{"c"}));
  EXPECT_EQ(q.TakeDropped(), 2u);
  EXPECT_EQ(q.bytes(), 0u);
}

// Frames arriving faster than they go stale: the oldest go once either
// bound would be passed, each one counted; the newest always stays.
TEST(FrameQueueTest, BoundedByFramesAndBytes) {
  struct Case {
    const char* name;
    size_t frame_size;
    size_t pushes;
    size_t kept;
  };
  const size_t big = FrameQueue::kMaxBytes / 4;
  const Case cases[] = {
      {"small frames: frame bound", 10, FrameQueue::kMaxFrames + 100,
       FrameQueue::kMaxFrames},
      {"large frames: byte bound", big, 10, 4},
      {"one frame over the byte bound", FrameQueue::kMaxBytes + 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q;
    for (size_t i = 0; i < c.pushes; ++i) {
      std::string text = std::to_string(i);
      text.resize(c.frame_size, '.');
      q.Push(F(text), 5000);
    }
    EXPECT_EQ(q.size(), c.kept);
    EXPECT_LE(q.bytes(), std::max(FrameQueue::kMaxBytes, c.frame_size));
    EXPECT_EQ(q.TakeDropped(), c.pushes - c.kept);
    const std::string first = *q.Pick(5000);
    EXPECT_EQ(first.substr(0, first.find('.')),
              std::to_string(c.pushes - c.kept));
  }
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pings after the first come only when the test advances the clock.
    hub_ = std::make_unique<Hub>(clock_);
    auto router = std::make_shared<web::Router>();
    router->AddGroup("/api/v1").Add(
        {"/ws", "ALL", "Websocket"},
        [this](web::Ctx& c) -> Result<nlohmann::json> {
          c.HijackConnection(
              [this, ctx = c.context](std::unique_ptr<web::Upgrade> up) {
                hub_->Serve(std::move(up), ctx, [this](uint32_t id) {
                  ++pings_;
                  hub_->SendJsonMessage({id}, {{"name", "Ping"}});
                });
              });
          return nlohmann::json();
        });
    server_ =
        vek::testing::StartLocalServer(router, {}, [this](web::Server& s) {
          s.AddShutdownHook([this] { hub_->CloseAll(); });
        });
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    server_.reset();
    hub_.reset();
  }

  // A connected client that has read its first frame (so it is in the table).
  struct Client {
    boost::asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::string protocol_back;
    std::string Read() {
      beast::flat_buffer b;
      ws.read(b);
      return beast::buffers_to_string(b.data());
    }
  };
  std::unique_ptr<Client> Connect(const std::string& protocol) {
    auto c = std::make_unique<Client>();
    tcp::resolver r(c->ioc);
    boost::asio::connect(
        c->ws.next_layer(),
        r.resolve("127.0.0.1", std::to_string(server_->port())));
    c->ws.set_option(websocket::stream_base::decorator(
        [protocol](websocket::request_type& req) {
          if (!protocol.empty())
            req.set(beast::http::field::sec_websocket_protocol, protocol);
        }));
    websocket::response_type res;
    c->ws.handshake(res, "127.0.0.1", "/api/v1/ws");
    c->protocol_back =
        std::string(res[beast::http::field::sec_websocket_protocol]);
    return c;
  }

  FakeClock clock_;
  std::atomic<int> pings_{0};
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<web::Server> server_;
};

TEST_F(HubTest, PingIdsBroadcastAndRemoval) {
  EXPECT_TRUE(hub_->ClientIds().empty());
  hub_->SendTextMessageForAll("nobody");  // no clients: nothing happens

  auto a = Connect("token-abc");
  EXPECT_EQ(a->protocol_back, "token-abc");
  EXPECT_EQ(a->Read(), R"({"name":"Ping"})");
  auto b = Connect("");
  EXPECT_EQ(b->Read(), R"({"name":"Ping"})");
  auto ids = hub_->ClientIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));

  a->ws.write(
      boost::asio::buffer(std::string("ignored")));  // read and discarded
  hub_->SendJsonMessageForAll({{"name", "Pos"}, {"x", 1}});
  hub_->SendTextMessage({2, 99}, "only b");
  EXPECT_EQ(a->Read(), R"({"name":"Pos","x":1})");
  EXPECT_EQ(b->Read(), R"({"name":"Pos","x":1})");
  EXPECT_EQ(b->Read(), "only b");

  hub_->RemoveConn(1);
  hub_->SendTextMessage({1}, "never");
  EXPECT_EQ(hub_->ClientIds(), (std::vector<uint32_t>{2}));
  beast::flat_buffer buf;
  beast::error_code ec;
  a->ws.read(buf, ec);  // the connection was closed without the frame
  EXPECT_TRUE(ec);
  EXPECT_EQ(beast::buffers_to_string(buf.data()).find("never"),
            std::string::npos);
}

// Pings follow the hub's clock. The frame queued after each jump is written
// after the client's timer has looked at the jump (both run on the
// connection's strand), so reading it shows whether a ping came too early.
TEST_F(HubTest, PingEveryIntervalOnTheHubsClock) {
  auto a = Connect("");
  EXPECT_EQ(a->Read(), R"({"name":"Ping"})");  // at once
  using std::chrono::milliseconds;
  const struct {
    milliseconds advance;
    int pings;  // pings so far
  } steps[] = {{milliseconds(999), 1},
               {milliseconds(1), 2},
               {milliseconds(999), 2},
               {milliseconds(1), 3},
               {milliseconds(3000), 4}};  // late: one ping, none caught up
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pings);
    const int before = pings_;
    clock_.Advance(step.advance);
    hub_->SendTextMessage({1}, "mark");
    // The ping, when one is due, may be queued before or after the mark.
    int pings_read = 0;
    for (bool mark = false; !mark || pings_read < step.pings - before;) {
      const std::string frame = a->Read();
      if (frame == "mark") {
        mark = true;
        EXPECT_LE(pings_, step.pings) << "a ping came too early";
      } else {
        ASSERT_EQ(frame, R"({"name":"Ping"})");
        ++pings_read;
      }
    }
    EXPECT_EQ(pings_, step.pings);
  }
}

TEST_F(HubTest, PythonClientGetsProtocolBackAndPing) {
  const std::string script = fmt::format(R"PY(
import asyncio, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:{}/api/v1/ws", subprotocols=["tok1"]) as ws:
        print(ws.subprotocol)
        print(await ws.recv())
        await ws.send("hello")
asyncio.run(main())
)PY",
                                         server_->port());
  const vek::testing::TempDir tmp("vek_hub_");
  const std::string path = tmp.File("hub_client.py");
  FILE* f = fopen(path.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  const auto r =
      vek::testing::RunCommand("timeout 20 /usr/bin/python3 " + path + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "tok1\n{\"name\":\"Ping\"}\n");
}

// Control frames over the hub's own frame handling: a ping is answered with
// a pong of the same payload; a message over the limit and a frame that is
// not masked are answered with close 1009 and 1002, and the client is gone
// from the table once its connection ends.
TEST_F(HubTest, PingsAnsweredAndBrokenClientsClosedWithTheirCode) {
  auto a = Connect("");
  EXPECT_EQ(a->Read(), R"({"name":"Ping"})");
  auto& raw = a->ws.next_layer();
  const std::string ping("\x89\x82\x01\x02\x03\x04\x69\x6b", 8);  // "hi"
  boost::asio::write(raw, boost::asio::buffer(ping));
  std::string got(4, '\0');
  boost::asio::read(raw, boost::asio::buffer(got));
  EXPECT_EQ(got, "\x8a\x02hi");

  boost::asio::write(raw, boost::asio::buffer(std::string("\x81\x01x", 3)));
  boost::asio::read(raw, boost::asio::buffer(got));
  EXPECT_EQ(got, std::string("\x88\x02\x03\xea", 4));  // 1002
  beast::error_code ec;
  char rest[16];
  raw.read_some(boost::asio::buffer(rest), ec);  // the server hangs up
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(hub_->ClientIds().empty());

  auto b = Connect("");
  EXPECT_EQ(b->Read(), R"({"name":"Ping"})");
  b->ws.write(boost::asio::buffer(std::string(64 * 1024 + 1, 'x')));
  beast::flat_buffer buf;
  b->ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(b->ws.reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(hub_->ClientIds().empty());
}

// Frames queued while a client's write is in flight go out in order, each
// whole, however the writes batch them.
TEST_F(HubTest, BurstsArriveWholeAndInOrder) {
  auto a = Connect("");
  EXPECT_EQ(a->Read(), R"({"name":"Ping"})");
  // More frames than one batch carries, every tenth of 70,000 bytes (a
  // 64-bit length), all within a client's bounds: none is dropped.
  constexpr int kFrames = 600;
  auto size_of = [](int i) -> size_t { return i % 10 == 0 ? 70'000 : 100 + i; };
  for (int i = 0; i < kFrames; ++i) {
    std::string text = std::to_string(i);
    text.resize(size_of(i), '.');
    hub_->SendTextMessageForAll(std::move(text));
  }
  for (int i = 0; i < kFrames; ++i) {
    const std::string got = a->Read();
    ASSERT_EQ(got.size(), size_of(i));
    ASSERT_EQ(got.substr(0, got.find('.')), std::to_string(i));
  }
  EXPECT_EQ(hub_->DroppedFrames(), 0u);
}

// A client that does not read while frames keep coming loses the oldest
// ones, each counted; once it reads it gets the rest in order, the newest
// last, and the producers never waited for it.
TEST_F(HubTest, StalledClientLosesOldestFramesCounted) {
  auto a = Connect("");
  EXPECT_EQ(a->Read(), R"({"name":"Ping"})");
  // Far more bytes than the client's bound and the sockets' buffers hold.
  constexpr int kFrames = 64;
  constexpr size_t kSize = 1024 * 1024;
  for (int i = 0; i < kFrames; ++i) {
    std::string text = std::to_string(i);
    text.resize(kSize, '.');
    hub_->SendTextMessageForAll(std::move(text));
  }
  const uint64_t dropped = hub_->DroppedFrames();
  EXPECT_GT(dropped, 0u);
  int read = 0, last = -1;
  while (last != kFrames - 1) {
    const std::string got = a->Read();
    ASSERT_EQ(got.size(), kSize);
    const int i = std::stoi(got.substr(0, got.find('.')));
    ASSERT_GT(i, last);
    last = i;
    ++read;
  }
  EXPECT_EQ(static_cast<uint64_t>(read) + hub_->DroppedFrames(),
            static_cast<uint64_t>(kFrames));
  EXPECT_EQ(hub_->DroppedFrames(), dropped);  // dropped at queueing only
}

TEST_F(HubTest, ShutdownClosesWebsockets) {
  auto a = Connect("");
  EXPECT_EQ(a->Read(), R"({"name":"Ping"})");
  server_->Shutdown();
  beast::flat_buffer buf;
  beast::error_code ec;
  a->ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(hub_->ClientIds().empty());
}

}  // namespace
}  // namespace vek::ws
