// Answers a request with the content of a file (static files, uploads,
// exports, tiles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "common/web/ctx.h"

namespace vek::web {

struct ContentOptions {
  std::string name{};  // file name: picks the content type, names the download
  // Set: the content type written, whatever the name says.
  std::string content_type{};
  int64_t mtime_sec =
      0;  // modification time (Unix seconds); 0: no Last-Modified
  // Empty: no Content-Disposition; else "inline" or "attachment".
  std::string disposition{};
  // How the name is written in Content-Disposition: quoted ASCII with an
  // RFC 5987 UTF-8 form (`kQuoted`), or `kQueryEscaped`:
  // "<disposition>;filename=" and the name escaped as a URL query component
  // (QueryEscape of path.h), the form that some download clients expect.
  enum class NameForm { kQuoted, kQueryEscaped };
  NameForm name_form = NameForm::kQuoted;
  // Sends "X-Content-Type-Options: nosniff" (files that users uploaded).
  bool nosniff = false;
};

// Writes `content` to ctx.response with its content type (the given one, else
// from the name's extension, application/octet-stream when unknown) and
// Last-Modified.
// If-Modified-Since not older than the mtime gives 304; one "bytes=a-b",
// "a-" or "-n" range gives 206 with Content-Range; an unsatisfiable one 416;
// several ranges the whole content. Marks the body written.
void ServeContent(Ctx& ctx, std::string_view content,
                  const ContentOptions& opts);
// The same for content that lives as long as the process (a file of the
// resource pack): the answer refers to it instead of copying it.
void ServeLastingContent(Ctx& ctx, std::string_view content,
                         const ContentOptions& opts);

// The same for the regular file at `path`, sent from the file while the
// answer is written (Response::file_body), so that its size costs no memory;
// size and ranges are those of the file when it is opened. The file may be
// removed once this returns. Fails with kInternalError (the cause names the
// path and the system error) when it cannot be opened or is not a regular
// file; the response is then left as it was.
Status ServeFile(Ctx& ctx, const std::string& path, const ContentOptions& opts);

// The content type for a file name's extension.
std::string ContentTypeFor(std::string_view name);
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds, and back
// (nullopt when `s` is not one).
std::string HttpDate(int64_t unix_sec);
std::optional<int64_t> ParseHttpDate(std::string_view s);

}  // namespace vek::web
