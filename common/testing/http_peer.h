// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: every
// request is recorded and answered by the test's handler, which may also
// make the server hold its answer (before the headers, or after them) until
// the client gives up. One request per connection ("Connection: close");
// optionally TLS with the given certificate. For tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek::testing {

struct HttpSeen {
  std::string method;
  std::string target;                          // as in the request line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";  // "": no header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Hold { kNone, kBeforeHeaders, kBeforeBody } hold = Hold::kNone;
};

class HttpPeer {
 public:
  using Handler = std::function<HttpReply(const HttpSeen&)>;

  // `cert_file` and `key_file` both set: the server speaks TLS. With
  // `client_ca_file` too, it requires a client certificate signed by those
  // CAs (mutual TLS); a handshake without one fails.
  explicit HttpPeer(Handler handler, std::string cert_file = {},
                    std::string key_file = {}, std::string client_ca_file = {});
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string url() const;
  // Waits up to `deadline` until `n` requests were answered or held; true
  // when they were.
  bool WaitFor(size_t n,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::vector<HttpSeen> Seen();
  // Connections accepted, also those whose TLS handshake failed.
  size_t Accepted();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace vek::testing
