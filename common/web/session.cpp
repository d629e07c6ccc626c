#include <boost/beast/version.hpp>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/web/envelope.h"
#include "common/web/server_impl.h"
#include "common/web/upgrade.h"

namespace vek::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

Session::~Session() { server_->Untrack(this); }

void Session::Run() {
  asio::dispatch(stream_.get_executor(),
                 [self = shared_from_this()] { self->DoRead(); });
}

void Session::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->busy_) self->DoClose();
  });
}

void Session::DoRead() {
  if (server_->stopping) return DoClose();
  parser_.emplace();
  parser_->header_limit(server_->opts.header_limit);
  parser_->body_limit(server_->opts.body_limit);
  stream_.expires_after(server_->opts.read_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->OnRead(ec);
                   });
}

void Session::OnRead(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return WriteSimple(413, "Request Entity Too Large", "text/plain");
  }
  if (ec == http::error::header_limit) {
    return WriteSimple(431, "Request Header Fields Too Large", "text/plain");
  }
  if (ec == http::error::end_of_stream || ec) {
    // Time-outs, resets and malformed requests end the connection quietly.
    return DoClose();
  }
  stream_.expires_never();
  auto& req = parser_->get();
  auto ctx = std::make_shared<Ctx>();
  ctx->request.method = std::string(req.method_string());
  ctx->request.target = std::string(req.target());
  for (const auto& f : req)
    ctx->request.headers.emplace(std::string(f.name_string()),
                                 std::string(f.value()));
  ctx->request.body = std::move(req.body());
  beast::error_code ignored;
  auto ep = stream_.socket().remote_endpoint(ignored);
  if (!ignored) ctx->request.remote = ep.address().to_string();

  Server::Impl& srv = *server_;
  if (srv.stopping || srv.pending.fetch_add(1) >= srv.opts.max_pending) {
    if (!srv.stopping) srv.pending.fetch_sub(1);
    ctx->response.status = 503;
    ctx->response.error = Error(Code::kServerBusy);
    WriteEnvelope(*ctx);
    busy_ = true;
    return Answer(ctx);
  }
  busy_ = true;
  {
    std::lock_guard lock(srv.mu);
    ++srv.in_flight;
  }
  asio::post(srv.workers, [self = shared_from_this(), ctx] {
    RunGuarded("web request", [&] { self->server_->router->Dispatch(*ctx); });
    self->server_->pending.fetch_sub(1);
    asio::post(self->stream_.get_executor(), [self, ctx] {
      self->Answer(ctx);
      self->server_->RequestDone();
    });
  });
}

void Session::Answer(std::shared_ptr<Ctx> ctx) {
  if (auto& hijack = ctx->hijack(); hijack) {
    auto up = std::unique_ptr<Upgrade>(
        new Upgrade{std::move(stream_), parser_->release()});
    closed_ = true;
    RunGuarded("websocket upgrade", [&] { hijack(std::move(up)); });
    return;
  }
  const auto& req = parser_->get();
  Response& rs = ctx->response;
  res_ = {};
  res_.version(req.version());
  res_.result(static_cast<unsigned>(rs.status == 0 ? 200 : rs.status));
  res_.set(http::field::server, "vek");
  for (const auto& [k, v] : rs.headers) res_.insert(k, v);
  const size_t size = rs.body.size();
  res_.body() = std::move(rs.body);
  res_.prepare_payload();
  if (req.method() == http::verb::head) {
    res_.body().clear();
    res_.content_length(size);
  }
  Write(req.keep_alive() && !server_->stopping);
}

void Session::WriteSimple(unsigned status, const std::string& body,
                          const std::string& type) {
  busy_ = true;
  res_ = {};
  res_.version(11);
  res_.result(status);
  res_.set(http::field::content_type, type);
  res_.body() = body;
  res_.prepare_payload();
  Write(false);
}

void Session::Write(bool keep_alive) {
  res_.keep_alive(keep_alive);
  stream_.expires_after(server_->opts.read_timeout);
  http::async_write(
      stream_, res_,
      [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
        self->busy_ = false;
        if (ec || !keep_alive || self->server_->stopping)
          return self->DoClose();
        self->DoRead();
      });
}

void Session::DoClose() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace vek::web
