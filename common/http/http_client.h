// HTTP client over libcurl's multi interface: one worker thread runs every
// transfer of a client, so the number of threads stays fixed however many
// requests are in flight.
//
// Every request has a time-out for the whole exchange (which also bounds the
// connect) and, optionally, one until the response headers: the worker polls
// at most 10 ms at a time and aborts a transfer whose connection is set up
// (curl's pre-transfer phase has ended) but whose status line has not come
// within the limit. Redirects are never followed; only http and https are
// spoken; proxies from the environment are not used; TLS peers are verified
// against the system trust store (or an injected CA file, for tests), with no
// way to switch that off. Connection sockets are close-on-exec, so programs
// the process starts never hold them. Response bodies are either discarded as
// they arrive or kept up to a cap; a body over the cap aborts the transfer.
//
// Thread safety: Send and Do may be called from any thread; callbacks run on
// the worker thread, one at a time, with no lock of the client held, so a
// callback may call Send again. Do must not be called from a callback (it
// would wait for the thread it blocks).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.h"

namespace vek::http {

// Initialises OpenSSL, kept up until the process ends, and libcurl once for
// the process; every later call does nothing. The start-up calls it before
// any thread starts and before anything else uses OpenSSL; clients call it
// too, so a client in a test works without the start-up.
void GlobalInit();

// kInvalidParameter unless `url` is an absolute http or https URL with a host.
Status CheckUrl(std::string_view url);

struct Request {
  std::string method = "GET";  // sent as given
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;                   // send `body`, whatever the method
  std::chrono::milliseconds timeout{500};  // whole exchange
  std::chrono::milliseconds header_timeout{100};  // 0: none
  // Until the connection (TLS included) is set up; 0: the whole-exchange
  // limit. A limit above the whole exchange's changes nothing.
  std::chrono::milliseconds connect_timeout{0};
  // A transfer slower than one byte a second for this long fails as timed
  // out (a peer that stalls in the middle of a body); 0: no such check.
  std::chrono::seconds stall_timeout{0};
  bool keep_body = false;     // false: the body is discarded as it arrives
  size_t max_body = 0;        // with keep_body: more than this is an error
  bool keep_headers = false;  // fill Response::headers
  bool path_as_is = false;    // send "." and ".." segments unchanged
  bool https_only = false;    // an http URL is a request that cannot be formed
  // A connection of its own, closed after the exchange (never reused).
  bool fresh_connection = false;
  // TLS of this request (PEM files, read when the request starts):
  // `ca_file` set replaces the client's trusted CAs; `cert_file` and
  // `key_file` present a client certificate.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

struct Response {
  long status = 0;
  std::string content_type;  // the "Content-Type" value as sent
  std::string body;          // empty unless the request kept it
  // With keep_headers: the header lines of the final response in their
  // order, names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name` (compared without letter
  // case); "" when there is none.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  std::string ca_file;  // PEM file of the only trusted CAs; empty: the system's
  long max_connects = 100;  // idle connections kept for reuse
};

class HttpClient {
 public:
  // Called once per request with the response (any status) or an error:
  // kInvalidParameter for a request that cannot be formed (also called before
  // Send returns), kOperationTimeout for either time-out, kOperationFailed
  // for a transport failure, a body over the cap, or a client destroyed with
  // the request in flight. The cause holds curl's reason.
  using Callback = std::function<void(Result<Response>)>;

  explicit HttpClient(ClientOptions options = {});
  // Aborts what is in flight (each callback gets kOperationFailed) and joins
  // the worker.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Send(Request req, Callback done);
  // Send and wait for the result.
  Result<Response> Do(Request req);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::http
