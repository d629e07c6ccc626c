// The server through real HTTP connections on loopback, with curl as the
// client.
#include "common/web/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/resource/resource_tree.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_support.h"
#include "common/testing/udp_receiver.h"
#include "common/web/cors.h"
#include "common/web/envelope.h"
#include "common/web/serve_content.h"
#include "common/web/static_files.h"

namespace vek::web {
namespace {

using ::vek::testing::MakePack;

using ::vek::testing::Curl;
using ::vek::testing::CurlResult;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resource::ResetForTest();
    // The tree keeps views into the blob: it lives as long as the fixture.
    pack_ = MakePack({{"resource/public/index.html", "<html>home</html>"},
                      {"resource/public/static/js/app.js", "var a=1;"},
                      {"manifest/config/config.yaml", "secret: key"}});
    ASSERT_TRUE(resource::AddPack(pack_));
    auto router = std::make_shared<Router>();
    router->AddHook("/*", CorsHook({"http://allowed.example"}));
    Group& api = router->AddGroup("/api/v1");
    api.Use(EnvelopeMiddleware);
    api.Add({"/things/{id}", "GET", "A thing"},
            [](Ctx& c) -> Result<nlohmann::json> {
              return nlohmann::json{{"id", c.request.path_params["id"]},
                                    {"q", c.request.params.value("q", "")}};
            });
    api.Add({"/fail", "GET", "Fails"}, [](Ctx&) -> Result<nlohmann::json> {
      return Error(Code::kInvalidParameter, "bad thing");
    });
    api.Add({"/status/{n}", "GET", "Sets a status"},
            [](Ctx& c) -> Result<nlohmann::json> {
              c.response.status = std::stoi(c.request.path_params["n"]);
              return nlohmann::json();
            });
    api.Add({"/panic", "GET", "Panics"},
            [](Ctx&) -> Result<nlohmann::json> { Panic("broken invariant"); });
    api.Add(
        {"/upload", "POST", "Upload"}, [](Ctx& c) -> Result<nlohmann::json> {
          nlohmann::json files = nlohmann::json::array();
          for (const auto& f : c.request.files)
            files.push_back({f.field, f.filename, f.data.size()});
          return nlohmann::json{{"files", files}, {"params", c.request.params}};
        });
    // The file of the fixture, removed once its answer is prepared when asked
    // to (as a temporary file is).
    api.Add({"/file", "GET", "A file"},
            [this](Ctx& c) -> Result<nlohmann::json> {
              RETURN_IF_ERROR(ServeFile(c, file_,
                                        {.name = "big.bin",
                                         .mtime_sec = 1'700'000'000,
                                         .disposition = "attachment"}));
              if (c.request.params.contains("remove"))
                std::remove(file_.c_str());
              return nlohmann::json();
            });
    api.Add({"/close", "POST", "Close"},
            [this](Ctx&) -> Result<nlohmann::json> {
              raw_server_.load()->RequestShutdown();
              return nlohmann::json();
            });
    // As the console does: files straight from the pack, on the I/O thread.
    router->SetFallback(
        [](Ctx& c) { return ServeStatic(c, "resource/public"); },
        /*runs_inline=*/true);
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.body_limit = 64 * 1024;
    server_ = std::make_unique<Server>(opts, router);
    raw_server_ = server_.get();
    ASSERT_TRUE(server_->Start());
    base_ = fmt::format("http://127.0.0.1:{}", server_->port());
  }
  void TearDown() override {
    server_.reset();
    resource::ResetForTest();
  }

  nlohmann::json Envelope(const std::string& args) {
    auto r = Curl(args);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  ::vek::testing::TempDir tmp_;
  const std::string file_ = tmp_.File("big.bin");
  std::string pack_;
  std::unique_ptr<Server> server_;
  std::atomic<Server*> raw_server_{nullptr};
  std::string base_;
};

TEST_F(ServerTest, IoThreadsDoNotPreemptWhenWoken) {
  // The two io threads of the default options; the workers that run the
  // handlers stay as they were.
  EXPECT_TRUE(vek::testing::WaitUntil([] {
    return vek::testing::BatchThreadCount() == 2;
  })) << vek::testing::BatchThreadCount();
}

TEST_F(ServerTest, EnvelopeCodesThroughHttp) {
  const struct {
    std::string path;
    int http;
    int code;
    const char* message;
  } cases[] = {
      {"/api/v1/things/7?q=a%20b&token=x", 200, 0, "OK"},
      {"/api/v1/fail", 200, 53, "bad thing"},
      {"/api/v1/status/404", 404, 65, "Not Found"},
      {"/api/v1/status/403", 403, 61, "Not Authorized"},
      {"/api/v1/status/500", 500, 64, "Unknown Error"},
      {"/api/v1/panic", 200, 68, "broken invariant"},
      {"/api/v1/nothing/here", 404, 65, "Not Found"},
      {"/api/v1/things/a%2Fb", 404, 65, "Not Found"},
      {"/api/v1/things/%ff", 200, 53, "Invalid Parameter"},
      {"/api/v1/things/%c0%af", 200, 53, "Invalid Parameter"},
      {"/api/v1/things/%e2%82%ac", 200, 0, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Curl("'" + base_ + c.path + "'");
    EXPECT_EQ(r.status, c.http);
    auto env = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << r.body;
    EXPECT_EQ(env["code"], c.code);
    EXPECT_EQ(env["message"], c.message);
  }
  auto ok = Envelope("'" + base_ + "/api/v1/things/7?q=a%20b'");
  EXPECT_EQ(ok["data"], (nlohmann::json{{"id", "7"}, {"q", "a b"}}));
}

TEST_F(ServerTest, StaticFilesAndTraversal) {
  auto home = Curl(base_ + "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<html>home</html>");
  EXPECT_EQ(home.headers.find("cache-control"), std::string::npos);

  auto js = Curl(base_ + "/static/js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "var a=1;");
  EXPECT_NE(js.headers.find("cache-control: max-age=10"), std::string::npos);

  auto part = Curl("-H 'Range: bytes=4-' " + base_ + "/static/js/app.js");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "a=1;");

  for (const char* p :
       {"/../manifest/config/config.yaml",
        "/%2e%2e/manifest/config/config.yaml",
        "/..%2fmanifest/config/config.yaml", "/manifest/config/config.yaml",
        "/static/js/", "/missing.js"}) {
    SCOPED_TRACE(p);
    auto r = Curl(std::string("'") + base_ + p + "'");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

TEST_F(ServerTest, CrossOriginHeadersOnlyForOwnOrAllowedOrigins) {
  const std::string host = fmt::format("127.0.0.1:{}", server_->port());
  const struct {
    std::string header;
    const char* allow_origin;  // nullptr: no such header
    bool credentials;
  } cases[] = {
      {"-H 'Origin: http://" + host + "'", "", true},
      {"-H 'Origin: http://allowed.example'", "http://allowed.example", true},
      {"-H 'Origin: http://evil.example'", nullptr, false},
      {"-H 'Referer: http://evil.example/page'", nullptr, false},
      {"-H 'Referer: http://" + host + "/x'", "", true},
      {"-H 'Origin: null'", nullptr, false},
      // The Referer stands in for a missing Origin with its scheme and host
      // only; its path, query and fragment never reach the answer.
      {"-H 'Referer: http://allowed.example/page?token=x#top'",
       "http://allowed.example", true},
      {"-H 'Referer: http://allowed.example?x=1'", "http://allowed.example",
       true},
      {"-H 'Referer: http://allowed.example:8080/page'", nullptr, false},
      {"-H 'Referer: /relative/page'", nullptr, false},
      // An Origin is decisive: the Referer is not consulted beside it.
      {"-H 'Origin: http://evil.example' -H 'Referer: http://allowed.example/'",
       nullptr, false},
      {"-H 'Origin: http://allowed.example' -H 'Referer: http://evil.example/'",
       "http://allowed.example", true},
      {"", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = Curl(c.header + " " + base_ + "/api/v1/things/1");
    const std::string want =
        c.allow_origin == nullptr
            ? ""
            : (*c.allow_origin ? c.allow_origin : "http://" + host);
    const size_t at = r.headers.find("access-control-allow-origin: ");
    if (c.allow_origin == nullptr) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos);
      const size_t eol = r.headers.find("\r\n", at);
      EXPECT_EQ(r.headers.substr(
                    at + 29, eol == std::string::npos ? eol : eol - at - 29),
                want);
    }
    EXPECT_EQ(r.headers.find("access-control-allow-credentials: true") !=
                  std::string::npos,
              c.credentials);
    EXPECT_NE(r.headers.find("access-control-max-age: 3628800"),
              std::string::npos);
  }
  auto pre = Curl(
      "-X OPTIONS -H 'Access-Control-Request-Headers: X-Custom, "
      "content-type' " +
      base_ + "/api/v1/fail");
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("x-requested-with,x-custom\r\n"),
            std::string::npos)
      << pre.headers;
}

TEST_F(ServerTest, MultipartUploadWithTwoFilesAndJsonField) {
  auto env = Envelope(
      "-F 'properties={\"a\":1}' -F 'files=@/etc/hostname' -F "
      "'files=@/etc/passwd;filename=p.txt' "
      "'" +
      base_ + "/api/v1/upload?page=2'");
  ASSERT_EQ(env["code"], 0) << env.dump();
  const auto& files = env["data"]["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0][0], "files");
  EXPECT_EQ(files[0][1], "hostname");
  EXPECT_EQ(files[1][1], "p.txt");
  EXPECT_EQ(env["data"]["params"]["properties"], "{\"a\":1}");
  EXPECT_EQ(env["data"]["params"]["page"], "2");

  auto form =
      Envelope("-d 'a=1&a=2&b=x' '" + base_ + "/api/v1/upload?b=query'");
  EXPECT_EQ(form["data"]["params"]["a"], nlohmann::json::array({"1", "2"}));
  EXPECT_EQ(form["data"]["params"]["b"], "x");  // body over query

  auto json = Envelope("-H 'Content-Type: application/json' -d '{not json' " +
                       base_ + "/api/v1/upload");
  EXPECT_EQ(json["code"], 66);
}

TEST_F(ServerTest, LimitsOnHeaderAndBody) {
  const vek::testing::TempDir tmp("vek_web_");
  const std::string path = tmp.File("big_body");
  {
    FILE* f = fopen(path.c_str(), "wb");
    std::string data(100'000, 'x');
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  auto r = Curl("-H 'Content-Type: text/plain' --data-binary @" + path + " " +
                base_ + "/api/v1/upload");
  EXPECT_EQ(r.status, 413);
  auto h = Curl("-H 'X-Big: " + std::string(21 * 1024, 'h') + "' " + base_ +
                "/api/v1/things/1");
  EXPECT_EQ(h.status, 431);
  for (const CurlResult* res : {&r, &h}) {
    auto env = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << res->body;
    EXPECT_EQ(env["code"], 66);
  }
  // Outside the envelope paths the answer stays plain.
  auto plain = Curl("-H 'X-Big: " + std::string(21 * 1024, 'h') + "' " + base_ +
                    "/index.html");
  EXPECT_EQ(plain.status, 431);
  EXPECT_EQ(plain.body, "Request Header Fields Too Large");
}

// Sends `bytes` on a fresh connection and returns all that comes back until
// the server closes (or 10 s pass).
std::string RawExchange(uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::asio::write(s, boost::asio::buffer(bytes));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (true) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredBeforeClosing) {
  const std::string post = "POST /api/v1/upload HTTP/1.1\r\nHost: h\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
    int code;  // envelope code; 0: a plain-text answer
  } cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400, 0},
      {"garbage version", "GET /api/v1/things/1 HTTP/x\r\nHost: h\r\n\r\n", 400,
       0},
      {"unknown version", "GET /api/v1/things/1 HTTP/2.0\r\nHost: h\r\n\r\n",
       505, 59},
      {"unknown version, plain", "GET /index.html HTTP/1.2\r\nHost: h\r\n\r\n",
       505, 0},
      {"no Host", "GET /api/v1/things/1 HTTP/1.1\r\n\r\n", 400, 66},
      {"two Hosts",
       "GET /api/v1/things/1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, 66},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400, 66},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400, 66},
      {"length and chunked",
       post +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, 66},
      {"bad chunk size",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400,
       66},
      {"NUL in a header", post + std::string("X-A: a\0b\r\n\r\n", 12), 400, 66},
      {"header without colon", post + "NoColonHere\r\n\r\n", 400, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = RawExchange(server_->port(), c.bytes);
    ASSERT_TRUE(out.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << out;
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    if (c.code == 0) {
      EXPECT_NE(out.find("Content-Type: text/plain"), std::string::npos) << out;
      continue;
    }
    auto env = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << out;
    EXPECT_EQ(env["code"], c.code);
  }
  // HTTP/1.0 needs no Host.
  EXPECT_TRUE(
      RawExchange(server_->port(), "GET /api/v1/things/1 HTTP/1.0\r\n\r\n")
          .starts_with("HTTP/1.0 200 "));
}

// A file far larger than the server's buffers (its read buffer, the request
// body limit, the chunk the answer reads at a time) arrives whole, in part
// and as a header alone, also when its name was removed while the answer
// was being prepared.
TEST_F(ServerTest, FilesAreSentFromDiskWholeAndInRanges) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  std::ofstream(file_, std::ios::binary) << content;
  const std::string url = "'" + base_ + "/api/v1/file";
  const struct {
    std::string args;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {url + "'", 200, content, ""},
      {"-H 'Range: bytes=1000000-2000000' " + url + "'", 206,
       content.substr(1000000, 1000001),
       fmt::format("bytes 1000000-2000000/{}", content.size())},
      {"-H 'Range: bytes=-5' " + url + "'", 206,
       content.substr(content.size() - 5),
       fmt::format("bytes {}-{}/{}", content.size() - 5, content.size() - 1,
                   content.size())},
      {"-H 'If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT' " + url + "'",
       304, "", ""},
      {url + "?remove=1'", 200, content, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    CurlResult r = Curl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    if (c.status != 304) {
      EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
      // (the helper gives the headers in lower case)
      EXPECT_EQ(r.Header("content-disposition"),
                "attachment; filename=\"big.bin\"; filename*=utf-8''big.bin");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file_));
  // The name gone: the coded error, not an empty file.
  EXPECT_EQ(Envelope(url + "'")["code"], 50);

  std::ofstream(file_, std::ios::binary) << content;
  CurlResult head = Curl("-I " + url + "'");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.Header("content-length"), std::to_string(content.size()));
  // The connection stays good after a file answer: curl sends the second
  // request on it, and its answer (headers and body) follows the first.
  CurlResult two = Curl(url + "' " + url + "?x=1'");
  EXPECT_EQ(two.status, 200);
  EXPECT_TRUE(two.body.starts_with(content));
  EXPECT_TRUE(two.body.ends_with(content));
  EXPECT_NE(two.body.find("\r\n\r\n", content.size()), std::string::npos);
}

// The time-out of a file answer is for each step of the write, not for the
// whole: a client that reads slowly but steadily (small pieces with short
// pauses, a small receive buffer) receives a file that takes it several
// times the time-out.
TEST(ServerFileTest, SlowSteadyClientReceivesTheWholeFile) {
  ::vek::testing::TempDir tmp;
  const std::string path = tmp.File("slow.bin");
  std::string content(16 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 7 + (i >> 16));
  }
  std::ofstream(path, std::ios::binary) << content;
  auto router = std::make_shared<Router>();
  router->AddGroup("/api/v1").Add(
      {"/file", "GET", "A file"}, [path](Ctx& c) -> Result<nlohmann::json> {
        RETURN_IF_ERROR(ServeFile(c, path, {.name = "slow.bin"}));
        return nlohmann::json();
      });
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.read_timeout = std::chrono::milliseconds(2000);
  Server server(opts, router);
  ASSERT_TRUE(server.Start());

  // 16 KiB every 5 ms at most (about 3 MB/s): over 5 s for the file, of
  // which the server's send buffer (at most 4 MB here) hides little more
  // than one; a pause of the client up to the time-out is still fine.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.open(boost::asio::ip::tcp::v4());
  const int rcvbuf = 64 * 1024;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf,
               sizeof rcvbuf);
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::asio::write(
      s, boost::asio::buffer(std::string("GET /api/v1/file HTTP/1.1\r\nHost: "
                                         "h\r\nConnection: close\r\n\r\n")));
  std::string out;
  char buf[16 * 1024];
  boost::system::error_code ec;
  // Paced by a schedule, not by a pause after each read: on a loaded
  // machine a 5 ms sleep lasts far longer, the client fell below the rate
  // at which the kernel frees half of the server's send buffer within the
  // time-out, and the answer was cut off although the client read on.
  // A client that falls behind its schedule catches up, as a steady reader
  // does.
  auto next = std::chrono::steady_clock::now();
  while (true) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
    next += std::chrono::milliseconds(5);
    std::this_thread::sleep_until(next);
  }
  const size_t head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out.substr(0, 100);
  EXPECT_EQ(out.size() - head_end - 4, content.size());
  EXPECT_TRUE(out.compare(head_end + 4, std::string::npos, content) == 0);
}

TEST_F(ServerTest, HeadIsAnsweredWhereGetIs) {
  for (const char* path : {"/api/v1/things/7", "/static/js/app.js"}) {
    SCOPED_TRACE(path);
    CurlResult get = Curl(base_ + path);
    CurlResult head = Curl("-I " + base_ + path);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_NE(
        head.headers.find(fmt::format("content-length: {}", get.body.size())),
        std::string::npos)
        << head.headers;
  }
}

TEST_F(ServerTest, CloseRouteShutsDownGracefully) {
  auto env = Envelope("-X POST " + base_ + "/api/v1/close");
  EXPECT_EQ(env["code"], 0);
  server_->Wait();
  auto after = Curl("--max-time 2 " + base_ + "/");
  EXPECT_EQ(after.status, 0);
}

// Invariant: with every worker blocked and the wait queue full, a further
// request is answered 503 with code 63 at once and costs no slot; the
// blocked and queued requests are answered normally once the workers free
// up, and the server takes new requests again. Files of the pack need no
// worker and are answered all along.
class BusyServerTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 2;
  static constexpr int kMaxPending = 3;  // two running plus one queued

  void SetUp() override {
    resource::ResetForTest();
    pack_ = MakePack({{"resource/public/index.html", "<html>home</html>"}});
    ASSERT_TRUE(resource::AddPack(pack_));
    auto router = std::make_shared<Router>();
    router->AddHook("/*", CorsHook({}));
    router->SetFallback(
        [](Ctx& c) { return ServeStatic(c, "resource/public"); },
        /*runs_inline=*/true);
    Group& api = router->AddGroup("/api/v1");
    api.Use(EnvelopeMiddleware);
    api.Add({"/block", "GET", "Blocks until released"},
            [this](Ctx&) -> Result<nlohmann::json> {
              std::unique_lock lock(mu_);
              ++entered_;
              cv_.notify_all();
              cv_.wait(lock, [this] { return open_; });
              return nlohmann::json("done");
            });
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.worker_threads = kWorkers;
    opts.max_pending = kMaxPending;
    server_ = std::make_unique<Server>(opts, router);
    ASSERT_TRUE(server_->Start());
    base_ = fmt::format("http://127.0.0.1:{}", server_->port());
    url_ = base_ + "/api/v1/block";
  }
  void TearDown() override {
    Release();  // a failed assertion must not leave workers blocked
    for (auto& t : clients_) t.join();
    server_.reset();
    resource::ResetForTest();
  }

  // Starts one request in the background; its answer lands in results_.
  void Send() {
    clients_.emplace_back([this] {
      CurlResult r = Curl(url_);
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    });
  }
  // Waits (bounded, as a hang guard only) until `pred` holds under mu_.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), pred);
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  ::vek::testing::TempDir tmp_;
  const std::string file_ = tmp_.File("big.bin");
  std::string pack_;
  std::unique_ptr<Server> server_;
  std::string base_;
  std::string url_;
  std::vector<std::thread> clients_;
  std::mutex mu_;  // guards entered_, open_, results_
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<CurlResult> results_;
};

TEST_F(BusyServerTest, FullPoolAnswersBusyThenRecovers) {
  for (int i = 0; i < kWorkers; ++i) Send();
  ASSERT_TRUE(WaitFor([this] { return entered_ == kWorkers; }));
  // Three more: whichever arrives first takes the one queue slot; the other
  // two can only be answered by the busy path while the workers are blocked.
  for (int i = 0; i < 3; ++i) Send();
  ASSERT_TRUE(WaitFor([this] { return results_.size() == 2; }));
  {
    std::lock_guard lock(mu_);
    for (const auto& r : results_) {
      EXPECT_EQ(r.status, 503);
      auto env = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(env.is_object()) << r.body;
      EXPECT_EQ(env["code"], 63);
      EXPECT_EQ(env["message"], "Server Is Busy");
      EXPECT_TRUE(env["data"].is_null());
    }
    EXPECT_EQ(entered_, kWorkers);  // the queued request has not run yet
  }
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    CurlResult file = Curl(base_ + path);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "<html>home</html>");
  }
  EXPECT_EQ(Curl(base_ + "/missing.js").status, 404);
  Release();
  ASSERT_TRUE(WaitFor([this] { return results_.size() == 5; }));
  {
    std::lock_guard lock(mu_);
    for (size_t i = 2; i < results_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results_[i].status, 200);
      EXPECT_EQ(nlohmann::json::parse(results_[i].body, nullptr, false)["data"],
                "done");
    }
    EXPECT_EQ(entered_, kWorkers + 1);
  }
  // The refused requests gave their slots back: a full round fits again.
  for (int i = 0; i < kMaxPending; ++i) {
    SCOPED_TRACE(i);
    auto r = Curl(url_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["code"], 0);
  }
}

}  // namespace
}  // namespace vek::web
