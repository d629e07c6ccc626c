// The embedded HTTP server.
//
// Network I/O runs asynchronously on a small pool of I/O threads; handlers
// may block (database, waiting for a device), so the router runs on a
// separate bounded pool of workers and never stalls other connections.
// Each connection serves one request at a time, with a header and a body
// limit and a read time-out. Thread-safe; the router must be complete
// before Start and is not changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::web {

struct ServerOptions {
  // Host to bind; empty: every address (dual-stack "::", else "0.0.0.0").
  std::string host;
  uint16_t port = 0;  // 0: an ephemeral port (see Server::port)
  int io_threads = 2;
  int worker_threads = 16;
  // Requests queued or running on the workers; beyond it a request is
  // answered 503 with the envelope code 63 at once.
  int max_pending = 1024;
  uint32_t header_limit = 20 * 1024;           // larger headers: 431
  uint64_t body_limit = 100ull * 1024 * 1024;  // larger bodies: 413
  std::chrono::milliseconds read_timeout{30'000};
  // How long Shutdown waits for in-flight requests.
  std::chrono::milliseconds shutdown_grace{5'000};
  // SIGINT and SIGTERM start a graceful shutdown.
  bool handle_signals = false;
};

class Server {
 public:
  Server(ServerOptions opts, std::shared_ptr<const Router> router);
  ~Server();  // shuts down when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. kOperationFailed when the address cannot be
  // bound (the cause names the system error); kInvalidOperation when called
  // twice.
  Status Start();
  // The bound port (after Start).
  uint16_t port() const;

  // Runs at the start of a shutdown, before in-flight requests are awaited
  // (closing websockets). Add before Start.
  void AddShutdownHook(std::function<void()> hook);

  // Starts a graceful shutdown and returns at once; safe from a handler.
  void RequestShutdown();
  // Blocks until a shutdown has completed: accepting stopped, idle
  // connections closed, the hooks run, in-flight requests finished (or the
  // grace time passed), every thread joined. Must not be called from a
  // handler.
  void Wait();
  // RequestShutdown, then Wait.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::web
