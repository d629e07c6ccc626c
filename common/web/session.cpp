/*
 * Runs one HTTP/1.x connection as a loop: DoRead fills a fresh parser, OnRead turns the message
 * into a Ctx and dispatches it inline or on the worker pool, Answer starts the write, and Written
 * closes or reads again. Completion handlers hold a shared_ptr to the session, so it lives while
 * an operation is outstanding. After Run, session state changes on the stream's executor, and a
 * worker hands its result back there. busy_ spans a complete request until its answer is written;
 * closed_ marks a stream that must not be touched again.
 */
#include <boost/beast/version.hpp>
#include <optional>
#include <string_view>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/web/envelope.h"
#include "common/web/server_impl.h"
#include "common/web/upgrade.h"

namespace vek::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

// Errors of the request parser that mean a malformed request, as opposed to
// a peer that went away or was too slow.
bool IsMalformed(const beast::error_code& ec) {
  // Error values are numbered per category, so the value below means an http::error only once the
  // category matches. Success fails this test too.
  if (ec.category() !=
      http::make_error_code(http::error::bad_method).category())
    return false;
  // Size-limit errors would fall into the default branch, so OnRead has to test for them before it
  // calls this.
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::short_read:
    case http::error::stale_parser:
      return false;
    default:
      return true;
  }
}

// The target of a request line "METHOD TARGET HTTP/d.d" (the parser refuses
// versions other than 1.x before it keeps the target); nullopt for a line of
// another shape.
std::optional<std::string_view> TargetOfVersionedLine(std::string_view data) {
  // For "GET /api/v1/x HTTP/2.0\r\n" sp1 is 3 and sp2 is 13, so the target is the 9 characters
  // from position 4. The result points into data and is good only while those bytes stay put.
  const size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view line = data.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1)
    return std::nullopt;
  const std::string_view version = line.substr(sp2 + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") ||
      !digit(version[5]) || version[6] != '.' || !digit(version[7]))
    return std::nullopt;
  return line.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace

Session::~Session() { server_->Untrack(this); }

void Session::Run() {
  asio::dispatch(stream_.get_executor(),
                 [self = shared_from_this()] { self->DoRead(); });
}

// Posted, so that busy_ is read on the executor that writes it. A half-received request still
// counts as idle and is dropped, while a hijacked session stays busy and is left alone.
void Session::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->busy_) self->DoClose();
  });
}

void Session::DoRead() {
  if (server_->stopping) return DoClose();
  // A parser serves one message only, whereas buffer_ is kept, since it may already hold the start
  // of the next request.
  parser_.emplace();
  parser_->header_limit(server_->opts.header_limit);
  parser_->body_limit(server_->opts.body_limit);
  // One deadline covers the idle wait and the whole request, body included.
  stream_.expires_after(server_->opts.read_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->OnRead(ec);
                   });
}

void Session::OnRead(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return WriteError(413, "Request Entity Too Large",
                      Error(Code::kInvalidRequest, "request body too large"));
  }
  if (ec == http::error::header_limit) {
    return WriteError(
        431, "Request Header Fields Too Large",
        Error(Code::kInvalidRequest, "request header fields too large"));
  }
  // The parser has no target to offer here, so it is cut from the raw bytes for WriteError to
  // choose the answer's format. A line of another shape falls through to the 400 below.
  if (ec == http::error::bad_version) {
    const auto* bytes = static_cast<const char*>(buffer_.data().data());
    if (auto target = TargetOfVersionedLine({bytes, buffer_.size()})) {
      return WriteError(
          505, "HTTP Version Not Supported",
          Error(Code::kNotSupported, "HTTP version not supported"), *target);
    }
  }
  if (IsMalformed(ec)) {
    return WriteError(400, "Bad Request",
                      Error(Code::kInvalidRequest, "malformed request"));
  }
  if (ec) return DoClose();  // time-outs, resets, a peer that went away
  auto& req = parser_->get();
  if (req.version() != 10 && req.version() != 11) {
    return WriteError(505, "HTTP Version Not Supported",
                      Error(Code::kNotSupported, "HTTP version not supported"));
  }
  // Both a missing and a repeated Host are refused; HTTP/1.0 requests need none.
  if (req.version() == 11 && req.count(http::field::host) != 1) {
    return WriteError(400, "Bad Request",
                      Error(Code::kInvalidRequest,
                            "an HTTP/1.1 request needs one Host header"));
  }
  // A handler may run longer than read_timeout; the write sets its own deadline.
  stream_.expires_never();
  auto ctx = std::make_shared<Ctx>();
  ctx->request.method = std::string(req.method_string());
  ctx->request.target = std::string(req.target());
  for (const auto& f : req)
    ctx->request.headers.emplace(std::string(f.name_string()),
                                 std::string(f.value()));
  // Only the body leaves the parser: Answer still reads the method, version and keep-alive wish
  // from it.
  ctx->request.body = std::move(req.body());
  beast::error_code ignored;
  auto ep = stream_.socket().remote_endpoint(ignored);
  if (!ignored) ctx->request.remote = ep.address().to_string();

  Server::Impl& srv = *server_;
  if (!srv.stopping && srv.router->RunsInline(ctx->request.target)) {
    // Static files and refused paths: no worker, no hand-off and back.
    busy_ = true;
    RunGuarded("web request", [&] { srv.router->Dispatch(*ctx); });
    return Answer(ctx);
  }
  // fetch_add returns the count before the increment, so with max_pending 2 the requests that see
  // 0 and 1 go on and the one that sees 2 gets a 503.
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
    // Counted before the post, so RequestDone cannot run ahead of its own request.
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
    // stream_ has been moved from, so DoClose must not touch it any more.
    closed_ = true;
    RunGuarded("websocket upgrade", [&] { hijack(std::move(up)); });
    return;
  }
  const auto& req = parser_->get();
  Response& rs = ctx->response;
  const bool keep_alive = req.keep_alive() && !server_->stopping;
  // The response messages are members reused for each request, so they are emptied first or old
  // headers would leak into this answer. insert, unlike set, keeps repeated headers.
  auto head = [&](auto& res) {
    res = {};
    res.version(req.version());
    res.result(static_cast<unsigned>(rs.status == 0 ? 200 : rs.status));
    res.set(http::field::server, "vek");
    for (const auto& [k, v] : rs.headers) res.insert(k, v);
  };
  if (rs.body.empty() && rs.file_body) {
    head(file_res_);
    file_res_.content_length(rs.file_body->length);
    if (req.method() != http::verb::head) file_res_.body() = rs.file_body;
    rs.file_body.reset();
    file_res_.keep_alive(keep_alive);
    // The serializer refers to file_res_, so the header must be complete by now.
    file_sr_.emplace(file_res_);
    return WriteFileStep(keep_alive);
  }
  if (rs.body.empty() && !rs.lasting_body.empty()) {
    head(lasting_res_);
    const std::string_view body = rs.lasting_body;
    lasting_res_.content_length(body.size());
    if (req.method() != http::verb::head)
      lasting_res_.body() = {body.data(), body.size()};
    return Write(lasting_res_, keep_alive);
  }
  head(res_);
  // Taken before the move, because a HEAD answer states the length of the body it leaves out.
  const size_t size = rs.body.size();
  res_.body() = std::move(rs.body);
  res_.prepare_payload();
  if (req.method() == http::verb::head) {
    res_.body().clear();
    res_.content_length(size);
  }
  Write(keep_alive);
}

// Answers a request that never reached the router, then closes the connection, since after a
// failed parse the start of a next request is unknown.
void Session::WriteError(unsigned status, std::string_view reason, Error error,
                         std::string_view target) {
  busy_ = true;
  // The parser knows the target once it has read the request line.
  if (target.empty()) target = parser_->get().target();
  res_ = {};
  res_.version(11);
  res_.result(status);
  res_.set(http::field::server, "vek");
  if (IsEnvelopePath(target.substr(0, target.find('?')))) {
    Ctx ctx;
    ctx.response.status = static_cast<int>(status);
    ctx.response.error = std::move(error);
    WriteEnvelope(ctx);
    res_.set(http::field::content_type, "application/json");
    res_.body() = std::move(ctx.response.body);
  } else {
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = std::string(reason);
  }
  res_.prepare_payload();
  Write(false);
}

// The write keeps a reference to res, so res must be a member and not a local.
template <class Message>
void Session::Write(Message& res, bool keep_alive) {
  res.keep_alive(keep_alive);
  stream_.expires_after(server_->opts.read_timeout);
  http::async_write(
      stream_, res,
      [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
        self->Written(ec, keep_alive);
      });
}

void Session::WriteFileStep(bool keep_alive) {
  // The time-out is renewed at every step, so a long file to a slow but
  // steady client is not cut off, while a client that stops reading is.
  stream_.expires_after(server_->opts.read_timeout);
  http::async_write_some(
      stream_, *file_sr_,
      [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
        if (!ec && !self->file_sr_->is_done()) {
          return self->WriteFileStep(keep_alive);
        }
        // The serializer goes first, as it refers to the message whose body is reset next.
        self->file_sr_.reset();
        self->file_res_.body().reset();  // closes the file
        self->Written(ec, keep_alive);
      });
}

void Session::Written(beast::error_code ec, bool keep_alive) {
  busy_ = false;
  // stopping is read again because it may have been set during the write.
  if (ec || !keep_alive || server_->stopping) return DoClose();
  DoRead();
}

void Session::DoClose() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace vek::web
