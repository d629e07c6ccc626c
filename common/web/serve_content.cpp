/*
 * Answers a request from memory or from an open file, with the same header, caching and range
 * rules for both. Prepare does the shared work: it resets the response, writes the headers, sets
 * the status and returns the span of bytes to send, or nothing when the answer has no body. The
 * callers then attach that span as a copy, as a reference to lasting content, or as a file
 * descriptor with an offset and a length. Prepare has to run before a body is attached, since it
 * clears all three body forms.
 */
#include "common/web/serve_content.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/web/path.h"

namespace vek::web {
namespace {

struct TypeRow {
  const char* ext;
  const char* type;
};
constexpr TypeRow kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"pbf", "application/x-protobuf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"yaml", "application/yaml"},
    {"bin", "application/octet-stream"},
};

// Accepts a complete run of decimal digits. from_chars takes no sign or leading space for an
// unsigned type, reports overflow through ec, and stops early on "12x", which the end check then
// refuses.
std::optional<uint64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Content-Disposition with a quoted ASCII name and an RFC 5987 UTF-8 name.
std::string Disposition(const std::string& kind, const std::string& name) {
  std::string ascii, encoded;
  // Works byte by byte: "é.txt" in UTF-8 becomes "__.txt" in the quoted name and "%C3%A9.txt" in
  // the encoded one. Replacing quotes, backslashes and control bytes keeps the name from ending
  // the quoted string or the header line.
  for (unsigned char c : name) {
    ascii.push_back((c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
                        ? '_'
                        : static_cast<char>(c));
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  if (name.empty()) return kind;
  return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", kind, ascii,
                     encoded);
}

// Expects a response that Prepare has reset. The lasting form stores a view, so its bytes must
// outlive the sending of the answer; the other form copies them.
void SetBody(Response& rs, std::string_view content, bool lasting) {
  if (lasting) {
    rs.body.clear();
    rs.lasting_body = content;
  } else {
    rs.body.assign(content);
  }
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  // Takes the text after the last dot, so "a.tar.gz" is looked up as "gz", which has no row and
  // gets the default type.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  for (const auto& row : kTypes) {
    // The lengths are compared first, since ext is not NUL-terminated and a bare prefix comparison
    // would let "js" match "json".
    if (strlen(row.ext) == ext.size() &&
        strncasecmp(row.ext, ext.data(), ext.size()) == 0)
      return row.type;
  }
  return "application/octet-stream";
}

std::string HttpDate(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // gmtime_r fills the caller's struct, so concurrent requests share no buffer. The day and month
  // names come from the process's time locale, and HTTP dates need the English ones of the "C"
  // locale.
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view s) {
  std::string text(s);
  struct tm tm {};
  // strptime needs a NUL-terminated string, hence the copy. Text left over after "GMT" makes the
  // date invalid, and timegm reads the fields as UTC whatever the local time zone.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

namespace {

// The part of the content to send.
struct Span {
  uint64_t first = 0;
  uint64_t length = 0;
};

// Writes the headers of an answer of `size` bytes and picks the part of the
// content to send; nullopt when the answer has no body (304, 416).
std::optional<Span> Prepare(Ctx& ctx, uint64_t size,
                            const ContentOptions& opts) {
  Response& rs = ctx.response;
  const Request& rq = ctx.request;
  // Also set for 304 and 416, which count as complete answers although they carry no content.
  rs.wrote_body = true;
  rs.body.clear();
  rs.lasting_body = {};
  rs.file_body.reset();
  rs.SetHeader("Content-Type", opts.content_type.empty()
                                   ? ContentTypeFor(opts.name)
                                   : opts.content_type);
  rs.SetHeader("Accept-Ranges", "bytes");
  if (opts.nosniff) rs.SetHeader("X-Content-Type-Options", "nosniff");
  if (!opts.disposition.empty()) {
    rs.SetHeader("Content-Disposition",
                 opts.name_form == ContentOptions::NameForm::kQueryEscaped
                     ? opts.disposition + ";filename=" + QueryEscape(opts.name)
                     : Disposition(opts.disposition, opts.name));
  }
  if (opts.mtime_sec > 0) {
    rs.SetHeader("Last-Modified", HttpDate(opts.mtime_sec));
    // A date that does not parse is ignored and the content is sent. This test comes before the
    // range handling, so an unchanged file gives 304 even when a range was asked for.
    if (auto since = ParseHttpDate(rq.Header("If-Modified-Since"));
        since && opts.mtime_sec <= *since) {
      rs.status = 304;
      return std::nullopt;
    }
  }
  const std::string range = rq.Header("Range");
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string_view range_set = std::string_view(range).substr(6);
    const size_t dash = range_set.find('-');
    std::optional<uint64_t> first, last;
    bool ok = dash != std::string_view::npos;
    if (ok) {
      std::string_view a = range_set.substr(0, dash),
                       b = range_set.substr(dash + 1);
      if (a.empty()) {  // suffix: the last n bytes
        auto n = ParseNumber(b);
        // For 1000 bytes, "-200" gives first = 1000 - 200 = 800 and last = 999. A suffix longer
        // than the content is cut to its size and so selects all of it.
        ok = n && *n > 0 && size > 0;
        if (ok) {
          first = size - std::min(*n, size);
          last = size - 1;
        }
      } else {
        first = ParseNumber(a);
        // An open end means the last byte. With empty content, size - 1 would wrap around, so 0
        // stands in, and the test of first against size then refuses the range.
        last = b.empty() ? std::optional<uint64_t>(size ? size - 1 : 0)
                         : ParseNumber(b);
        ok = first && last && *first <= *last && *first < size;
        // An end past the content is cut: "900-2000" of 1000 bytes becomes 900 to 999.
        if (ok) last = std::min(*last, size - 1);
      }
    }
    if (!ok) {
      rs.status = 416;
      rs.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return std::nullopt;
    }
    rs.status = 206;
    rs.SetHeader("Content-Range",
                 fmt::format("bytes {}-{}/{}", *first, *last, size));
    // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes.
    return Span{*first, *last - *first + 1};
  }
  rs.status = 200;
  return Span{0, size};
}

void Serve(Ctx& ctx, std::string_view content, const ContentOptions& opts,
           bool lasting) {
  std::optional<Span> span = Prepare(ctx, content.size(), opts);
  if (!span) return;
  SetBody(ctx.response, content.substr(span->first, span->length), lasting);
}

}  // namespace

void ServeContent(Ctx& ctx, std::string_view content,
                  const ContentOptions& opts) {
  Serve(ctx, content, opts, /*lasting=*/false);
}

void ServeLastingContent(Ctx& ctx, std::string_view content,
                         const ContentOptions& opts) {
  Serve(ctx, content, opts, /*lasting=*/true);
}

Status ServeFile(Ctx& ctx, const std::string& path,
                 const ContentOptions& opts) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return Error(Code::kInternalError, "",
                 fmt::format("open {}: {}", path, strerror(errno)));
  }
  struct stat st {};
  std::string fault;
  // Asks the open descriptor, not the path, so type and size belong to the file that will be sent
  // even if the path is replaced meanwhile. Opening a directory for reading succeeds, so it is the
  // type test that refuses it.
  if (::fstat(fd, &st) != 0) {
    fault = fmt::format("stat {}: {}", path, strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    fault = fmt::format("{} is not a regular file", path);
  }
  // The fault text was built before close, which may change errno. Failing before Prepare runs is
  // what leaves the response untouched.
  if (!fault.empty()) {
    ::close(fd);
    return Error(Code::kInternalError, "", fault);
  }
  std::optional<Span> span =
      Prepare(ctx, static_cast<uint64_t>(st.st_size), opts);
  if (!span) {
    ::close(fd);
    return OkStatus();
  }
  // From here the descriptor belongs to the FileBody, so this function must not close it; the
  // earlier returns after a successful open close it themselves.
  ctx.response.file_body =
      std::make_shared<FileBody>(fd, span->first, span->length);
  return OkStatus();
}

}  // namespace vek::web
