#include "common/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/core/trim.h"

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

struct Transfer {
  Request req;
  HttpClient::Callback done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Response resp;
  bool got_status = false;
  bool over_cap = false;
  SteadyClock::time_point started;
  // Its place in the worker's list of transfers in flight.
  std::list<std::unique_ptr<Transfer>>::iterator at;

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
  const std::string_view value =
      TrimRight(TrimLeft(line.substr(colon + 1), kHeaderBlanks), " \t\r\n");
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
  std::call_once(once, [] {
    // OpenSSL (libcurl's TLS, the database cipher, the tokens' MAC) would
    // otherwise tear itself down in an exit handler while pooled and client
    // threads still run: one that ends after it (an idle pool worker
    // retiring) loses the library's per-thread state, and one still working
    // would use a library already gone. Only the first initialisation of the
    // process decides, so this comes before libcurl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

Status CheckUrl(std::string_view url) {
  // A sender tends to use one URL for every request: the last one found
  // good on this thread is not parsed again.
  thread_local std::string last_good;
  if (!last_good.empty() && url == last_good) return OkStatus();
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
  if (st) last_good = text;
  return st;
}

// The worker drives libcurl through its socket interface: the connections'
// sockets sit in an epoll set, and curl is told which socket is ready instead
// of checking every transfer's socket on every pass. An eventfd in the same
// set wakes the worker for new requests.
class HttpClient::Impl {
 public:
  explicit Impl(ClientOptions options) : options_(std::move(options)) {
    GlobalInit();
    multi_ = curl_multi_init();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) {
      VLOG_ERROR("http client cannot start: {}", std::strerror(errno));
      return;  // every request fails
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_connects);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    usable_ = true;
    worker_ = std::jthread([this](std::stop_token st) {
      RunGuarded("http client worker", [&] { Run(st); });
    });
  }
  ~Impl() {
    if (worker_.joinable()) {
      worker_.request_stop();
      Wake();
      worker_.join();
    }
    // Closing cached connections calls OnSocket: the epoll set goes last.
    if (multi_) curl_multi_cleanup(multi_);
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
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
    if (!usable_) {
      done(Error(Code::kOperationFailed, "http client unavailable"));
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->req = std::move(req);
    t->done = std::move(done);
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = pending_.empty();
      pending_.push_back(std::move(t));
    }
    // One wake per batch of new requests. The worker itself looks at the
    // queue before it sleeps, so a callback sending again wakes nobody.
    if (first && current_worker != this) Wake();
  }

 private:
  static thread_local const Impl* current_worker;

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof(one));
  }

  // What the epoll set holds for one descriptor.
  struct Watch {
    uint32_t events = 0;
    bool registered = false;
    bool wanted = false;  // curl watches it now
    bool ours = false;    // a connection socket opened by OnOpen
  };

  Watch& WatchOf(int fd) {
    if (static_cast<size_t>(fd) >= watch_.size()) watch_.resize(fd + 64);
    return watch_[fd];
  }

  void Unregister(int fd, Watch& w) {
    if (w.registered) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    w.registered = false;
  }

  // curl's word on what to watch for a socket, applied to the epoll set.
  // A connection socket that goes back to the cache between two requests
  // stays in the set: the next request on it then costs no system call
  // here. Should it report anything while idle (the peer closed it), it
  // leaves the set then; OnClose takes it out before it is closed.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* impl = static_cast<Impl*>(self);
    Watch& w = impl->WatchOf(s);
    if (what == CURL_POLL_REMOVE) {
      w.wanted = false;
      if (!w.ours) impl->Unregister(s, w);
      return 0;
    }
    w.wanted = true;
    const uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) |
                            ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (w.registered && w.events == events) return 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    if (w.registered) {
      if (epoll_ctl(impl->epoll_, EPOLL_CTL_MOD, s, &ev) != 0 &&
          errno == ENOENT)
        epoll_ctl(impl->epoll_, EPOLL_CTL_ADD, s, &ev);
    } else if (epoll_ctl(impl->epoll_, EPOLL_CTL_ADD, s, &ev) != 0 &&
               errno == EEXIST) {
      epoll_ctl(impl->epoll_, EPOLL_CTL_MOD, s, &ev);
    }
    w.registered = true;
    w.events = events;
    return 0;
  }

  // Connection sockets: opened close-on-exec, so that programs the console
  // starts never inherit them.
  static curl_socket_t OnOpen(void* self, curlsocktype purpose,
                              curl_sockaddr* a) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd >= 0) {
      Watch& w = static_cast<Impl*>(self)->WatchOf(fd);
      w = Watch{};
      w.ours = true;
    }
    return fd;
  }

  static int OnClose(void* self, curl_socket_t fd) {
    auto* impl = static_cast<Impl*>(self);
    Watch& w = impl->WatchOf(fd);
    impl->Unregister(fd, w);
    w = Watch{};
    return close(fd);
  }

  // Fills the easy handle; false when curl refuses an option.
  bool Setup(Transfer& t) {
    if (!spare_.empty()) {
      t.easy = spare_.back();
      spare_.pop_back();
    } else {
      t.easy = curl_easy_init();
    }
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
    // A reused handle keeps its TLS sessions: no resumption, so that every
    // new connection makes a full handshake with this request's own
    // certificates, as with a new handle.
    set(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));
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
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpen));
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &OnClose));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));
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

  // A finished transfer's handle serves the next request: curl_easy_reset
  // is much cheaper than a new handle, and the connections belong to the
  // multi handle either way.
  void Recycle(Transfer& t) {
    if (t.easy == nullptr) return;
    if (spare_.size() < kSpareHandles) {
      curl_easy_reset(t.easy);
      spare_.push_back(t.easy);
      t.easy = nullptr;
    }
  }

  using Active = std::list<std::unique_ptr<Transfer>>;
  using Done =
      std::vector<std::pair<std::unique_ptr<Transfer>, Result<Response>>>;

  bool PendingWork() {
    std::lock_guard lock(mu_);
    return !pending_.empty();
  }

  void Run(std::stop_token st) {
    current_worker = this;
    Active active;
    Done done;
    std::deque<std::unique_ptr<Transfer>> fresh;
    epoll_event events[64];
    auto last_header_check = SteadyClock::time_point{};
    int running = 0;
    while (!st.stop_requested()) {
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
        active.back()->at = std::prev(active.end());
      }
      fresh.clear();
      // Callbacks of the last pass may have sent again: no sleep then.
      long wait = 10;
      long timer = -1;
      curl_multi_timeout(multi_, &timer);
      if (timer >= 0 && timer < wait) wait = timer;
      if (wait > 0 && PendingWork()) wait = 0;
      const int n =
          epoll_wait(epoll_, events, std::size(events), static_cast<int>(wait));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t count;
          [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof(count));
          continue;
        }
        if (static_cast<size_t>(fd) < watch_.size() && !watch_[fd].wanted) {
          Unregister(fd, watch_[fd]);  // an idle connection that stirred
          continue;
        }
        const uint32_t ev = events[i].events;
        int mask = 0;
        if (ev & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
        if (ev & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (ev & EPOLLERR) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      // Time-outs, and the first step of the transfers just added.
      timer = -1;
      curl_multi_timeout(multi_, &timer);
      if (timer == 0)
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Finish(active, m->easy_handle, Outcome(m->easy_handle, m->data.result),
               done);
      }
      // The header limits count in tens of milliseconds: a look every
      // millisecond is enough, and spares a pass over every transfer for
      // each socket event.
      const auto now = SteadyClock::now();
      if (now - last_header_check >= std::chrono::milliseconds(1)) {
        last_header_check = now;
        CheckHeaderTimeouts(active, done, now);
      }
      for (auto& [t, result] : done) {
        auto cb = std::move(t->done);
        Recycle(*t);
        t.reset();
        if (cb)
          RunGuarded("http client callback", [&] { cb(std::move(result)); });
      }
      done.clear();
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
    for (CURL* e : spare_) curl_easy_cleanup(e);
    spare_.clear();
    current_worker = nullptr;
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

  void Finish(Active& active, CURL* easy, Result<Response> result, Done& done) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi_, easy);
    const Active::iterator it = t->at;
    done.emplace_back(std::move(*it), std::move(result));
    active.erase(it);
  }

  void CheckHeaderTimeouts(Active& active, Done& done,
                           SteadyClock::time_point now) {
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
  int epoll_ = -1;
  int wake_ = -1;
  bool usable_ = false;
  std::vector<Watch> watch_;  // by descriptor; the worker's alone
  static constexpr size_t kSpareHandles = 64;
  std::vector<CURL*> spare_;  // reset handles for new requests; the worker's
  std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> pending_;  // guarded by mu_
  std::jthread worker_;  // last: joined before the rest goes
};

thread_local const HttpClient::Impl* HttpClient::Impl::current_worker = nullptr;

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
