/*
 * Runs a small HTTP/1.1 server on a loopback port for tests, over TLS when a certificate is given.
 * One acceptor thread takes connections and starts a thread for each, which reads one request,
 * passes it to the handler, records it, and then sends the reply or holds the connection open.
 * WaitReadable watches a stop pipe beside the socket, so the destructor can wake threads blocked
 * there before it joins them. The recorded requests, the accept count and the connection list
 * share one mutex, and WaitFor sleeps until enough requests are recorded.
 */
#include "common/testing/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <list>

namespace vek::testing {

class HttpPeer::Impl {
 public:
  Impl(Handler handler, const std::string& cert, const std::string& key,
       const std::string& client_ca)
      : handler_(std::move(handler)) {
    if (!cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        std::abort();
    }
    if (ctx_ && !client_ca.empty()) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
      if (names == nullptr ||
          SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr) != 1)
        std::abort();
      // The context takes ownership of the list, so it is not freed here.
      SSL_CTX_set_client_CA_list(ctx_, names);
      // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
      // makes that handshake fail.
      SSL_CTX_set_verify(
          ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (::pipe(stop_pipe_) != 0) std::abort();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the system picks a free port, which getsockname then
    // reports.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, because Accept uses the listening socket and the stop pipe at once.
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~Impl() {
    stopping_ = true;
    (void)!::write(stop_pipe_[1], "x", 1);
    // The byte is never read from the pipe, so it stays readable and wakes each thread that polls
    // it, not just one. The acceptor is joined first so that no connection can be added after the
    // list is taken.
    acceptor_.join();
    std::list<std::thread> conns;
    {
      // The list is taken under the lock but joined outside it, since a connection thread needs
      // mu_ to record its request.
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  bool tls() const { return ctx_ != nullptr; }

  bool WaitFor(size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return seen_.size() >= n; });
  }
  std::vector<HttpSeen> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  uint16_t port = 0;

 private:
  // Waits for `fd` to be readable; false when the server stops first.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) return false;
      // Stop wins over waiting data when both are ready.
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void Accept() {
    for (;;) {
      if (!WaitReadable(listen_fd_)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held while the thread is created, so the count and the list change together.
      std::lock_guard lock(mu_);
      ++accepted_;
      conns_.emplace_back([this, fd] {
        // A client that gave up (its time-out on a loaded machine) leaves
        // TLS writing to a closed socket, which OpenSSL does without
        // MSG_NOSIGNAL: the signal stays pending for this thread, which
        // ends with it, instead of ending the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto read = [&](char* buf, size_t n) -> long {
      if (!WaitReadable(fd) && !(ssl && SSL_pending(ssl))) return -1;
      return ssl ? SSL_read(ssl, buf, static_cast<int>(n))
                 : ::recv(fd, buf, n, 0);
    };
    auto write = [&](const std::string& s) {
      if (ssl) {
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      } else {
        (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      }
    };
    HttpSeen req;
    if (ReadRequest(read, req)) {
      // The handler runs without mu_, so calls from several connections can overlap. The request
      // is recorded after the handler returns and before the reply is sent, so a client that has
      // its answer can rely on Seen holding the request.
      HttpReply reply = handler_(req);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      cv_.notify_all();
      Answer(fd, reply, write);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  template <typename Read>
  bool ReadRequest(Read& read, HttpSeen& req) {
    std::string data;
    char buf[4096];
    size_t end = std::string::npos;
    // Reads up to the blank line that ends the headers. Bytes received past it already belong to
    // the body and stay in data.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const long n = read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, end);
    data.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // In "GET /a HTTP/1.1" the spaces at 3 and 6 give the method "GET" and the target "/a".
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      // On the last header next is npos and the length becomes a huge unsigned number, which
      // substr clips to the end of the text.
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      line_end = next;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Names are stored in lower case, so they must be looked up that way, as "content-length" is
      // below. A repeated header keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    const auto cl = req.headers.find("content-length");
    // Without a Content-Length the body is taken as empty and no further read is made.
    const size_t want = cl == req.headers.end() ? 0 : std::stoul(cl->second);
    while (data.size() < want) {
      const long n = read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    req.body = data.substr(0, want);
    return true;
  }

  template <typename Write>
  void Answer(int fd, const HttpReply& reply, Write& write) {
    using Hold = HttpReply::Hold;
    if (reply.hold == Hold::kBeforeHeaders) return HoldOn(fd);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    if (!reply.content_type.empty())
      head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n";
    write(head);
    // The headers have already announced the body's length, so the client is left waiting for the
    // body itself.
    if (reply.hold == Hold::kBeforeBody) return HoldOn(fd);
    write(reply.body);
  }

  // Keeps the connection open without answering until the client closes it
  // or the server stops.
  void HoldOn(int fd) {
    char buf[256];
    // Received bytes are thrown away. The loop ends when recv returns 0 because the client closed,
    // or when WaitReadable reports the stop.
    while (WaitReadable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  const Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpSeen> seen_;    // guarded by mu_
  size_t accepted_ = 0;           // guarded by mu_
  std::list<std::thread> conns_;  // guarded by mu_
  std::thread acceptor_;
};

HttpPeer::HttpPeer(Handler handler, std::string cert_file, std::string key_file,
                   std::string client_ca_file)
    : impl_(std::make_unique<Impl>(std::move(handler), cert_file, key_file,
                                   client_ca_file)) {
  port_ = impl_->port;
}
HttpPeer::~HttpPeer() = default;

std::string HttpPeer::url() const {
  return std::string(impl_->tls() ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}
bool HttpPeer::WaitFor(size_t n, std::chrono::milliseconds deadline) {
  return impl_->WaitFor(n, deadline);
}
std::vector<HttpSeen> HttpPeer::Seen() { return impl_->Seen(); }
size_t HttpPeer::Accepted() { return impl_->Accepted(); }

}  // namespace vek::testing
