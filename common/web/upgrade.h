// A connection handed over by the web server to a websocket server.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vek::web {

// The stream's executor is the connection's strand; the request is the
// upgrade request as read (headers and empty body).
struct Upgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace vek::web
