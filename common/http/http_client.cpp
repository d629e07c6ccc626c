#include "common/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  Request req;
  HttpClient::Callback done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Response resp;
  bool got_status = false;
  bool over_cap = false;
  SteadyClock::time_point started;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->got_status = true;
    t->resp.content_type.clear();
    t->resp.headers.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = Trim(line.substr(colon + 1));
  if (IEquals(name, "content-type")) t->resp.content_type = std::string(value);
  if (t->req.keep_headers) t->resp.headers.emplace_back(name, value);
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->req.keep_body) return len;
  if (t->resp.body.size() + len > t->req.max_body) {
    t->over_cap = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return v;
  }
  return "";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status CheckUrl(std::string_view url) {
  CURLU* u = curl_url();
  const std::string text(url);
  Status st = OkStatus();
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    st = Error(Code::kInvalidParameter, "malformed URL");
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    const std::string_view s = scheme ? scheme : "";
    if (s != "http" && s != "https") {
      st = Error(Code::kInvalidParameter, "only http and https URLs are used");
    } else if (host == nullptr || *host == '\0') {
      st = Error(Code::kInvalidParameter, "URL without a host");
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return st;
}

class HttpClient::Impl {
 public:
  explicit Impl(ClientOptions options) : options_(std::move(options)) {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_connects);
    worker_ = std::jthread([this](std::stop_token st) {
      RunGuarded("http client worker", [&] { Run(st); });
    });
  }
  ~Impl() {
    worker_.request_stop();
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
  }

  void Send(Request req, Callback done) {
    if (Status st = CheckUrl(req.url); !st) {
      done(std::move(st).error());
      return;
    }
    if (req.https_only && !req.url.starts_with("https://")) {
      done(Error(Code::kInvalidParameter, "only https URLs are used"));
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->req = std::move(req);
    t->done = std::move(done);
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // Fills the easy handle; false when curl refuses an option.
  bool Setup(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return false;
    CURL* e = t.easy;
    const Request& r = t.req;
    bool ok = true;
    auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    const char* protocols = r.https_only ? "https" : "http,https";
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    const std::string& ca = r.ca_file.empty() ? options_.ca_file : r.ca_file;
    if (!ca.empty()) {
      // Only the given CAs: without clearing the path, libcurl would still
      // trust the system's certificate folder beside the file.
      set(curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str()));
      set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    }
    if (!r.cert_file.empty()) {
      set(curl_easy_setopt(e, CURLOPT_SSLCERT, r.cert_file.c_str()));
      set(curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM"));
      set(curl_easy_setopt(e, CURLOPT_SSLKEY, r.key_file.c_str()));
      set(curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM"));
    }
    if (r.fresh_connection) {
      set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
      set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    }
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(r.timeout.count())));
    const auto connect =
        r.connect_timeout.count() > 0 && r.connect_timeout < r.timeout
            ? r.connect_timeout
            : r.timeout;
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(connect.count())));
    if (r.stall_timeout.count() > 0) {
      set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
      set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                           static_cast<long>(r.stall_timeout.count())));
    }
    set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, r.path_as_is ? 1L : 0L));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    if (r.has_body) {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(r.body.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
    }
    if (r.method != (r.has_body ? "POST" : "GET"))
      set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
    // No "Expect: 100-continue": its wait would eat the time-out.
    t.headers = curl_slist_append(t.headers, "Expect:");
    for (const auto& [name, value] : r.headers) {
      t.headers = curl_slist_append(
          t.headers,
          (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));
    return ok;
  }

  void Run(std::stop_token st) {
    std::list<std::unique_ptr<Transfer>> active;
    std::vector<std::pair<std::unique_ptr<Transfer>, Result<Response>>> done;
    while (!st.stop_requested()) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mu_);
        fresh.swap(pending_);
      }
      for (auto& t : fresh) {
        if (!Setup(*t)) {
          done.emplace_back(std::move(t), Error(Code::kInvalidParameter,
                                                "request cannot be formed"));
          continue;
        }
        t->started = SteadyClock::now();
        curl_multi_add_handle(multi_, t->easy);
        active.push_back(std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Finish(active, m->easy_handle, Outcome(m->easy_handle, m->data.result),
               done);
      }
      CheckHeaderTimeouts(active, done);
      for (auto& [t, result] : done) {
        auto cb = std::move(t->done);
        t.reset();
        if (cb)
          RunGuarded("http client callback", [&] { cb(std::move(result)); });
      }
      done.clear();
      curl_multi_poll(multi_, nullptr, 0, 10, nullptr);
    }
    // Stopping: whatever is still in flight or queued fails.
    {
      std::lock_guard lock(mu_);
      for (auto& t : pending_) active.push_back(std::move(t));
      pending_.clear();
    }
    for (auto& t : active) {
      if (t->easy) curl_multi_remove_handle(multi_, t->easy);
      if (t->done) {
        RunGuarded("http client callback", [&] {
          t->done(Error(Code::kOperationFailed, "http client closed"));
        });
      }
    }
  }

  Result<Response> Outcome(CURL* easy, CURLcode code) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    if (t->over_cap) {
      return Error(Code::kOperationFailed,
                   fmt::format("response body over {} bytes", t->req.max_body));
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Error(Code::kOperationTimeout, "request timed out",
                   curl_easy_strerror(code));
    }
    if (code != CURLE_OK) {
      return Error(Code::kOperationFailed, "request failed",
                   curl_easy_strerror(code));
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->resp.status);
    return std::move(t->resp);
  }

  void Finish(
      std::list<std::unique_ptr<Transfer>>& active, CURL* easy,
      Result<Response> result,
      std::vector<std::pair<std::unique_ptr<Transfer>, Result<Response>>>&
          done) {
    curl_multi_remove_handle(multi_, easy);
    for (auto it = active.begin(); it != active.end(); ++it) {
      if ((*it)->easy != easy) continue;
      done.emplace_back(std::move(*it), std::move(result));
      active.erase(it);
      return;
    }
  }

  void CheckHeaderTimeouts(
      std::list<std::unique_ptr<Transfer>>& active,
      std::vector<std::pair<std::unique_ptr<Transfer>, Result<Response>>>&
          done) {
    const auto now = SteadyClock::now();
    for (auto it = active.begin(); it != active.end();) {
      Transfer& t = **it;
      curl_off_t pre_us = 0;
      if (t.got_status || t.req.header_timeout.count() <= 0 ||
          curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pre_us) !=
              CURLE_OK ||
          pre_us <= 0 ||
          now < t.started + std::chrono::microseconds(pre_us) +
                    t.req.header_timeout) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_, t.easy);
      done.emplace_back(
          std::move(*it),
          Error(
              Code::kOperationTimeout, "no response headers in time",
              fmt::format("after {} ms (pre {} us, total {} us)",
                          t.req.header_timeout.count(), pre_us,
                          std::chrono::duration_cast<std::chrono::microseconds>(
                              now - t.started)
                              .count())));
      it = active.erase(it);
    }
  }

  const ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> pending_;  // guarded by mu_
  std::jthread worker_;  // last: joined before the rest goes
};

HttpClient::HttpClient(ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

void HttpClient::Send(Request req, Callback done) {
  impl_->Send(std::move(req), std::move(done));
}

Result<Response> HttpClient::Do(Request req) {
  std::promise<Result<Response>> p;
  auto f = p.get_future();
  Send(std::move(req), [&p](Result<Response> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace vek::http
