// The body type that writes a Response::file_body: the chosen part of the
// open file, read with pread into one buffer of kChunk bytes at a time, so an
// answer of any size holds no more than that in memory. A read error or a
// file that became shorter ends the write with an error (the connection is
// then closed, and the client sees a short body).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/web/ctx.h"

namespace vek::web {

struct FileRangeBody {
  static constexpr size_t kChunk = 64 * 1024;

  using value_type = std::shared_ptr<const FileBody>;

  static uint64_t size(const value_type& v) { return v ? v->length : 0; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&,
           const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) {
      ec = {};
      if (body_ && body_->length > 0) buf_ = std::make_unique<char[]>(kChunk);
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(
        boost::beast::error_code& ec) {
      ec = {};
      if (!body_ || sent_ >= body_->length) return boost::none;
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(kChunk, body_->length - sent_));
      ssize_t n;
      do {
        n = ::pread(body_->fd, buf_.get(), want,
                    static_cast<off_t>(body_->offset + sent_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        ec = boost::beast::error_code(EIO, boost::system::system_category());
        return boost::none;
      }
      sent_ += static_cast<uint64_t>(n);
      return {{const_buffers_type(buf_.get(), static_cast<size_t>(n)),
               sent_ < body_->length}};
    }

   private:
    const value_type& body_;
    std::unique_ptr<char[]> buf_;
    uint64_t sent_ = 0;
  };
};

}  // namespace vek::web
