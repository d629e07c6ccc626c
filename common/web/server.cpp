/*
 * Carries a server from binding its port to joining its last thread. Start opens the acceptor and
 * spawns the I/O threads; each accepted socket becomes a Session, which is entered in a shared map
 * before the next accept is queued. RequestShutdown launches one extra thread that closes the
 * listener, drains the requests and joins the pools, and Wait sleeps until that thread sets
 * `done`. The mutex and condition variable in Impl tie these threads together.
 */
#include "common/web/server.h"

#include <csignal>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/web/server_impl.h"

namespace vek::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Server::Impl::Accept() {
  // Each socket gets a strand of its own, so one connection's handlers never overlap while
  // different connections run in parallel.
  acceptor->async_accept(asio::make_strand(*ioc),
                         [this](boost::beast::error_code ec, tcp::socket s) {
                           OnAccept(ec, std::move(s));
                         });
}

void Server::Impl::OnAccept(boost::beast::error_code ec, tcp::socket socket) {
  // Returning without calling Accept again is what ends the accept loop.
  if (stopping || !acceptor->is_open()) return;
  if (!ec) {
    auto s = std::make_shared<Session>(std::move(socket), this);
    Track(s);
    s->Run();
  } else if (ec != asio::error::operation_aborted) {
    VLOG_WARN("web server accept failed: {}", ec.message());
  }
  Accept();
}

void Server::Impl::Track(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void Server::Impl::Untrack(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  if (sessions.empty()) cv.notify_all();
}

void Server::Impl::RequestDone() {
  std::lock_guard lock(mu);
  if (--in_flight == 0) cv.notify_all();
}

void Server::Impl::RunShutdown() {
  // Closing on the acceptor's strand keeps it from racing with OnAccept, which uses the same
  // acceptor.
  asio::dispatch(acceptor->get_executor(), [this] {
    boost::system::error_code ec;
    acceptor->close(ec);
    signals->cancel(ec);
  });
  // Strong references are gathered under mu but used after its release, because Untrack locks the
  // same non-recursive mutex.
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) idle.push_back(std::move(s));
    }
  }
  for (auto& s : idle) s->CloseIfIdle();
  idle.clear();
  for (auto& hook : shutdown_hooks) RunGuarded("web shutdown hook", hook);
  {
    std::unique_lock lock(mu);
    // In-flight requests finish and their answers leave (each connection
    // closes after its answer because the server is stopping).
    if (!cv.wait_for(lock, opts.shutdown_grace,
                     [&] { return in_flight == 0 && sessions.empty(); })) {
      VLOG_WARN("web server: {} requests, {} connections left at shutdown",
                in_flight, sessions.size());
    }
  }
  // This join has no time limit: a handler that outlasts the grace time still holds up the
  // shutdown here.
  workers.join();
  ioc->stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    // Start holds mu while it fills the list, so a very early shutdown still gets every thread.
    threads.swap(io_threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu);
  done = true;
  cv.notify_all();
}

Server::Server(ServerOptions opts, std::shared_ptr<const Router> router)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(router))) {}

Server::~Server() {
  if (impl_->started) Shutdown();
}

uint16_t Server::port() const { return impl_->port; }

void Server::AddShutdownHook(std::function<void()> hook) {
  impl_->shutdown_hooks.push_back(std::move(hook));
}

Status Server::Start() {
  Impl& m = *impl_;
  if (m.started.exchange(true))
    return Error(Code::kInvalidOperation, "web server already started");
  boost::system::error_code ec;
  auto try_bind = [&](const asio::ip::address& addr) {
    ec.clear();
    tcp::endpoint ep(addr, m.opts.port);
    if (m.acceptor->is_open()) m.acceptor->close(ec);
    m.acceptor->open(ep.protocol(), ec);
    if (ec) return false;
    m.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // Lets the one IPv6 socket take IPv4 clients too.
    if (addr.is_v6()) m.acceptor->set_option(asio::ip::v6_only(false), ec);
    m.acceptor->bind(ep, ec);
    if (ec) return false;
    m.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = false;
  if (m.opts.host.empty()) {
    // If both attempts fail, `ec` holds the IPv4 error.
    ok = try_bind(asio::ip::address_v6::any()) ||
         try_bind(asio::ip::address_v4::any());
  } else {
    auto addr = asio::ip::make_address(m.opts.host, ec);
    ok = !ec && try_bind(addr);
  }
  if (!ok) {
    // Allows another Start, and spares the destructor a shutdown.
    m.started = false;
    return Error(Code::kOperationFailed,
                 fmt::format("cannot listen on port {}", m.opts.port),
                 ec.message());
  }
  m.port = m.acceptor->local_endpoint().port();
  if (m.opts.handle_signals) {
    m.signals->add(SIGINT);
    m.signals->add(SIGTERM);
    m.signals->async_wait([this](boost::system::error_code e, int) {
      if (!e) RequestShutdown();
    });
  }
  m.work.emplace(m.ioc->get_executor());
  m.Accept();
  std::lock_guard lock(m.mu);  // the shutdown thread takes the list
  for (int i = 0; i < std::max(1, m.opts.io_threads); ++i) {
    m.io_threads.emplace_back([&m] {
      (void)MarkIoThread();
      RunGuarded("web io", [&m] { m.ioc->run(); });
    });
  }
  return OkStatus();
}

void Server::RequestShutdown() {
  Impl& m = *impl_;
  if (!m.started || m.stopping.exchange(true)) return;
  std::lock_guard lock(m.mu);
  // RunShutdown joins the workers and I/O threads, so it cannot run on the handler or signal
  // callback that asked for it.
  m.shutdown_thread = std::thread(
      [&m] { RunGuarded("web shutdown", [&m] { m.RunShutdown(); }); });
}

void Server::Wait() {
  Impl& m = *impl_;
  if (!m.started) return;
  std::thread t;
  {
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&] { return m.done; });
    // With several waiters, one takes the thread and joins it; the others find `t` not joinable.
    t = std::move(m.shutdown_thread);
  }
  if (t.joinable()) t.join();
}

void Server::Shutdown() {
  RequestShutdown();
  Wait();
}

}  // namespace vek::web
