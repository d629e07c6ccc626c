// The client against a scripted loopback server (plain and TLS with a CA the
// test makes): what is sent, what comes back, and every way a request fails.
#include "common/http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/http_peer.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tls_material.h"

namespace vek::http {
namespace {

using testing::HttpPeer;
using testing::HttpReply;
using testing::HttpSeen;
using Hold = HttpReply::Hold;

// A TCP socket listening on a free port of 127.0.0.1 (stored in `port`);
// -1 on failure.
int ListenOnLoopback(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndKeepsTheAnswer) {
  HttpPeer peer([](const HttpSeen& r) {
    HttpReply reply;
    reply.status = r.method == "DELETE" ? 404 : 201;
    reply.content_type = "text/plain; charset=utf-8";
    reply.headers = {{"Checksum", " ab12 "}};
    reply.body = "got " + r.body;
    return reply;
  });
  HttpClient client;
  Request req;
  req.method = "POST";
  req.url = peer.url() + "/hook?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-Api-Token", "t"}};
  req.body = R"({"a":1})";
  req.has_body = true;
  req.keep_body = true;
  req.max_body = 100;
  req.timeout = std::chrono::seconds(5);
  req.header_timeout = std::chrono::milliseconds(0);
  req.keep_headers = true;
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().ToString();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, R"(got {"a":1})");
  EXPECT_EQ(r->Header("CHECKSUM"), "ab12");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("x-absent"), "");

  req.method = "GET";  // a body on GET is sent too
  req.keep_body = false;
  req.keep_headers = false;
  auto g = client.Do(req);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "");  // discarded as it arrived
  EXPECT_TRUE(g->headers.empty());

  req.method = "DELETE";
  req.has_body = false;
  req.url = peer.url() + "/api/v1/./x";
  req.path_as_is = true;
  EXPECT_EQ(client.Do(req)->status, 404);

  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook?x=1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["x-api-token"], "t");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[2].target, "/api/v1/./x");
  EXPECT_EQ(seen[2].body, "");
}

TEST(HttpClientTest, Failures) {
  HttpPeer peer([](const HttpSeen& r) {
    HttpReply reply;
    if (r.target == "/no-headers") reply.hold = Hold::kBeforeHeaders;
    if (r.target == "/no-body") {
      reply.body = "never";
      reply.hold = Hold::kBeforeBody;
    }
    if (r.target == "/big") reply.body = std::string(2000, 'x');
    if (r.target == "/moved") {
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
    }
    return reply;
  });
  using std::chrono::milliseconds;
  const struct {
    std::string url;
    Code code;
    std::string message;
    milliseconds timeout{5000}, header_timeout{0};
  } cases[] = {
      {peer.url() + "/no-headers", Code::kOperationTimeout,
       "no response headers in time", milliseconds(500), milliseconds(100)},
      // No header limit here: the headers come, the body never does, and
      // only the whole-exchange limit may end it (a 100-ms header limit
      // fired first when the peer's thread was slow to send the headers).
      {peer.url() + "/no-body", Code::kOperationTimeout, "request timed out",
       milliseconds(500)},
      {peer.url() + "/big", Code::kOperationFailed,
       "response body over 1000 bytes"},
      {"ftp://127.0.0.1/x", Code::kInvalidParameter,
       "only http and https URLs are used"},
      {"http://", Code::kInvalidParameter, "malformed URL"},
      {"not a url", Code::kInvalidParameter, "malformed URL"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req;
    req.url = c.url;
    req.timeout = c.timeout;
    req.header_timeout = c.header_timeout;
    req.keep_body = true;
    req.max_body = 1000;
    auto r = client.Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  Request plain;
  plain.url = peer.url() + "/";
  plain.https_only = true;
  auto p = client.Do(plain);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, Code::kInvalidParameter);
  EXPECT_EQ(p.error().message, "only https URLs are used");

  Request moved;
  moved.url = peer.url() + "/moved";
  moved.timeout = milliseconds(5000);
  auto m = client.Do(moved);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 302);
  for (const auto& s : peer.Seen()) EXPECT_NE(s.target, "/elsewhere");
}

TEST(HttpClientTest, RefusedConnectionFails) {
  uint16_t port = 0;
  {
    HttpPeer gone([](const HttpSeen&) { return HttpReply{}; });
    port = gone.port();
  }
  HttpClient client;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.timeout = std::chrono::seconds(5);
  auto r = client.Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kOperationFailed);
}

TEST(HttpClientTest, TlsPeerMustBeSignedByATrustedCa) {
  testing::TempDir dir;
  const auto good = testing::MakeTestTls(dir.str(), "good-");
  const auto other = testing::MakeTestTls(dir.str(), "other-");
  HttpPeer peer([](const HttpSeen&) { return HttpReply{}; }, good.server_cert,
                good.server_key);
  Request req;
  req.url = peer.url() + "/";
  // Only a bound: the refusals come at once, but the empty setting loads the
  // system's whole trust store first, which took seconds on a busy machine.
  req.timeout = std::chrono::seconds(30);
  req.header_timeout = std::chrono::milliseconds(0);
  {
    HttpClient trusting({.ca_file = good.ca_cert});
    auto r = trusting.Do(req);
    ASSERT_TRUE(r) << r.error().ToString();
    EXPECT_EQ(r->status, 200);
  }
  for (const std::string& ca : {other.ca_cert, std::string()}) {
    HttpClient client({.ca_file = ca});
    auto r = client.Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kOperationFailed);
  }
  EXPECT_EQ(peer.Seen().size(), 1u);
}

// The connect limit (TLS set-up included) and the stall guard end a request
// long before its whole-exchange limit.
TEST(HttpClientTest, ConnectAndStallLimitsApartFromTheWholeExchange) {
  testing::TempDir dir;
  const auto tls = testing::MakeTestTls(dir.str());
  // Listens but never accepts: TCP connects, the TLS handshake never ends.
  uint16_t mute_port = 0;
  const int mute = ListenOnLoopback(4, &mute_port);
  ASSERT_GE(mute, 0);
  HttpPeer stalling(
      [](const HttpSeen&) {
        HttpReply reply;
        reply.body = "never";
        reply.hold = Hold::kBeforeBody;
        return reply;
      },
      tls.server_cert, tls.server_key);

  HttpClient client({.ca_file = tls.ca_cert});
  Request req;
  req.timeout = std::chrono::seconds(60);
  req.header_timeout = std::chrono::milliseconds(0);
  req.keep_body = true;
  req.max_body = 100;
  Request connect = req;
  connect.url = "https://127.0.0.1:" + std::to_string(mute_port) + "/";
  connect.connect_timeout = std::chrono::milliseconds(200);
  Request stall = req;
  stall.url = stalling.url() + "/";
  stall.stall_timeout = std::chrono::seconds(1);
  for (const Request& r : {connect, stall}) {
    SCOPED_TRACE(r.url);
    const auto start = std::chrono::steady_clock::now();
    auto got = client.Do(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kOperationTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(30));
  }
  ::close(mute);
}

TEST(HttpClientTest, MutualTlsPresentsTheRequestsClientCertificate) {
  testing::TempDir dir;
  const auto tls = testing::MakeTestTls(dir.str());
  HttpPeer peer([](const HttpSeen&) { return HttpReply{}; }, tls.server_cert,
                tls.server_key, tls.ca_cert);
  HttpClient client;
  Request req;
  req.url = peer.url() + "/";
  req.timeout = std::chrono::seconds(5);
  req.header_timeout = std::chrono::milliseconds(0);
  req.ca_file = tls.ca_cert;  // replaces the system's trust store
  req.fresh_connection = true;
  auto without = client.Do(req);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, Code::kOperationFailed);
  req.cert_file = tls.client_cert;
  req.key_file = tls.client_key;
  // Each on a connection of its own, each with a full handshake: the
  // client's handles are reused, their TLS sessions are not.
  for (int i = 0; i < 3; ++i) {
    auto with = client.Do(req);
    ASSERT_TRUE(with) << i << ": " << with.error().ToString();
  }
  EXPECT_EQ(peer.Seen().size(), 3u);
  EXPECT_EQ(peer.Accepted(), 4u);
}

TEST(HttpClientTest, CallbacksMaySendAgainAndAllComplete) {
  HttpPeer peer([](const HttpSeen&) { return HttpReply{}; });
  HttpClient client;
  std::atomic<int> left{40};
  std::promise<void> all;
  std::function<void(int)> chain = [&](int depth) {
    Request req;
    req.url = peer.url() + "/";
    // Generous limits: a loaded machine may take over 100 ms to answer.
    req.timeout = std::chrono::seconds(10);
    req.header_timeout = std::chrono::milliseconds(0);
    client.Send(req, [&, depth](Result<Response> r) {
      EXPECT_TRUE(r) << r.error().ToString();
      if (depth < 3) chain(depth + 1);
      if (--left == 0) all.set_value();
    });
  };
  for (int i = 0; i < 10; ++i) chain(0);
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
}

// An HTTP/1.1 server that keeps its connections: every request gets an empty
// 200, and with `close_after` > 0 the server closes a connection after that
// many answers (as a server's idle limit would), without telling the client.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(int close_after = 0) : close_after_(close_after) {
    listener_ = ListenOnLoopback(64, &port_);
    EXPECT_GE(listener_, 0);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int answered() const { return answered_.load(); }
  // True once every connection that has had its last answer is closed.
  bool ClosesDone() const { return closed_.load() >= closing_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    int answers = 0;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // Requests without a body, or with a Content-Length.
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        size_t body = 0;
        if (const size_t at = in.find("Content-Length: ");
            at != std::string::npos && at < end)
          body = std::stoul(in.substr(at + 16));
        if (in.size() < end + 4 + body) break;
        in.erase(0, end + 4 + body);
        const std::string_view ok =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        // Counted before the answer leaves: the client may have its answer,
        // and the test read the count, before this thread runs on.
        ++answered_;
        const bool last = close_after_ > 0 && ++answers == close_after_;
        if (last) ++closing_;
        if (::write(fd, ok.data(), ok.size()) !=
            static_cast<ssize_t>(ok.size())) {
          --answered_;
          if (last) ++closed_;
          break;
        }
        if (last) {
          ::close(fd);
          ++closed_;
          return;
        }
      }
    }
    ::close(fd);
  }

  const int close_after_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> closing_{0};  // connections past their last answer
  std::atomic<int> closed_{0};   // of those, the ones closed
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's until it ends
};

// Chains of requests, each sent from the previous one's callback, with
// `parallel` chains at once; true when every request succeeded in time.
// `before_next` (when set) runs in the callback before the chain's next
// request is sent, with the depth of the request answered.
bool RunChains(HttpClient& client, const std::string& url, int parallel,
               int length, std::function<void(int)> before_next = {}) {
  std::atomic<int> left{parallel * length};
  std::atomic<int> failed{0};
  std::promise<void> all;
  std::function<void(int)> chain = [&](int depth) {
    Request req;
    req.method = "POST";
    req.url = url;
    req.body = R"({"n":1})";
    req.has_body = true;
    // Generous limits: a loaded machine may take over 100 ms to answer.
    req.timeout = std::chrono::seconds(10);
    req.header_timeout = std::chrono::milliseconds(0);
    client.Send(req, [&, depth](Result<Response> r) {
      if (!r || r->status != 200) ++failed;
      if (depth + 1 < length) {
        if (before_next) before_next(depth);
        chain(depth + 1);
      }
      if (--left == 0) all.set_value();
    });
  };
  for (int i = 0; i < parallel; ++i) chain(0);
  return all.get_future().wait_for(std::chrono::seconds(60)) ==
             std::future_status::ready &&
         failed == 0;
}

// Requests reuse the connections they find idle: a chain of requests keeps
// to its connection, and a connection closed by the server while idle is
// replaced without a failed request (its descriptor number is often given
// to the new connection at once).
TEST(HttpClientTest, KeptConnectionsServeTheNextRequests) {
  {
    KeepAliveServer server;
    HttpClient client;
    ASSERT_TRUE(RunChains(client, server.url(), 8, 50));
    EXPECT_EQ(server.answered(), 400);
    EXPECT_LE(server.accepted(), 16);
  }
  {
    // Closed after every third answer. After every other answer the chain
    // waits until the server has closed each connection it is done with:
    // the client sees some closes while the connection is idle, others
    // only when it reuses it.
    KeepAliveServer server(3);
    HttpClient client;
    ASSERT_TRUE(RunChains(client, server.url(), 4, 30, [&](int depth) {
      if (depth % 2 == 0) return;
      while (!server.ClosesDone()) std::this_thread::yield();
    }));
    EXPECT_EQ(server.answered(), 120);
    EXPECT_GE(server.accepted(), 40);
  }
}

// A program the console starts must not inherit the client's connections.
TEST(HttpClientTest, ConnectionsAreClosedOnExec) {
  KeepAliveServer server;
  HttpClient client;
  Request req;
  req.url = server.url();
  req.timeout = std::chrono::seconds(10);
  req.header_timeout = std::chrono::milliseconds(0);
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().ToString();
  // The connection stays open for reuse: find it by its peer's port.
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port())
      continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 1);
}

// A thread that ends while the process exits, after the exit handlers of the
// libraries set up since it started (as an idle pool worker retires whenever
// its time runs out), still frees its OpenSSL state: the leak checker would
// otherwise end the process with its own exit code.
TEST(HttpGlobalInitTest, ThreadEndingDuringTheExitLeavesNoCryptoState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Destroyed after every exit handler registered later: it lets the
        // thread end only then, and joins it.
        static struct Late {
          std::thread t;
          std::atomic<bool> release{false};
          ~Late() {
            release = true;
            if (t.joinable()) t.join();
          }
        } late;
        GlobalInit();
        std::atomic<bool> has_state{false};
        late.t = std::thread([&has_state] {
          ERR_set_mark();  // makes the thread's error queue
          has_state = true;
          while (!late.release) std::this_thread::yield();
        });
        while (!has_state) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vek::http
