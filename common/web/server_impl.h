// Internals of Server shared by the listener and the connection code.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/web/file_range_body.h"
#include "common/web/server.h"

namespace vek::web {

class Session;

struct Server::Impl {
  Impl(ServerOptions o, std::shared_ptr<const Router> r)
      : opts(std::move(o)),
        router(std::move(r)),
        workers(static_cast<size_t>(opts.worker_threads)) {
    ioc.emplace(opts.io_threads);
    acceptor.emplace(boost::asio::make_strand(*ioc));
    signals.emplace(*ioc);
  }
  // Destroys the handlers still parked in the stopped io_context (and with
  // them the sessions they hold) while the rest of the Impl is alive.
  ~Impl() {
    workers.join();
    work.reset();
    signals.reset();
    acceptor.reset();
    ioc.reset();
  }

  void Accept();
  void OnAccept(boost::beast::error_code ec,
                boost::asio::ip::tcp::socket socket);
  void Track(const std::shared_ptr<Session>& s);
  void Untrack(Session* s);
  void RunShutdown();
  // Called when a request leaves the workers.
  void RequestDone();

  const ServerOptions opts;
  const std::shared_ptr<const Router> router;
  boost::asio::thread_pool workers;
  std::optional<boost::asio::io_context> ioc;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::signal_set> signals;
  // Keeps the I/O threads running while every connection waits on a worker.
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work;
  std::vector<std::thread> io_threads;
  std::vector<std::function<void()>> shutdown_hooks;  // fixed after Start
  uint16_t port = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> pending{0};

  std::mutex mu;  // guards sessions, in_flight, done, the shutdown thread
  std::condition_variable cv;  // signals in_flight reaching 0 and done
  std::map<Session*, std::weak_ptr<Session>> sessions;
  int in_flight = 0;  // requests handed to the workers and not yet answered
  bool done = false;
  std::thread shutdown_thread;
};

// One HTTP connection. All its operations run on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, Server::Impl* server)
      : stream_(std::move(socket)), server_(server) {}
  ~Session();

  void Run();
  // Closes the connection if it is idle between requests; a busy one closes
  // after its answer because the server is stopping.
  void CloseIfIdle();

 private:
  void DoRead();
  void OnRead(boost::beast::error_code ec);
  void Answer(std::shared_ptr<Ctx> ctx);
  // Answers a request the server refuses itself and closes: the envelope
  // with `error` under the envelope paths, else `reason` as plain text.
  // `target` stands in for the parser's when it refused the request line.
  void WriteError(unsigned status, std::string_view reason, Error error,
                  std::string_view target = {});
  // Writes `res` (res_ or lasting_res_) and reads the next request.
  template <class Message>
  void Write(Message& res, bool keep_alive);
  // Writes file_res_ through file_sr_ one step at a time, then as Write.
  void WriteFileStep(bool keep_alive);
  // After an answer was written (or failed): the next request, or the end.
  void Written(boost::beast::error_code ec, bool keep_alive);
  void Write(bool keep_alive) { Write(res_, keep_alive); }
  void DoClose();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<
      boost::beast::http::request_parser<boost::beast::http::string_body>>
      parser_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  // An answer whose body lies in the resource pack (Response::lasting_body).
  boost::beast::http::response<boost::beast::http::span_body<const char>>
      lasting_res_;
  // An answer read from a file while it is written (Response::file_body);
  // emptied once written, which closes the file.
  boost::beast::http::response<FileRangeBody> file_res_;
  std::optional<boost::beast::http::response_serializer<FileRangeBody>>
      file_sr_;
  Server::Impl* server_;  // outlives every session (see ~Impl)
  bool busy_ = false;     // a request is being handled or answered
  bool closed_ = false;
};

}  // namespace vek::web
