// The request context of the web server: the request as read from the wire,
// the response being built, and the request's own context values.
//
// One Ctx belongs to one request and is used by one task at a time (the
// worker running the handler chain); it is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek::web {

struct Upgrade;  // see common/web/upgrade.h

// One file of a multipart form.
struct UploadedFile {
  std::string field;     // the form field name
  std::string filename;  // as sent by the client; never used as a path by us
  std::string content_type;
  std::string data;
};

// Header names compare case-insensitively.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // raw request target, query included
  std::string path;    // the canonical path (percent-decoded once)
  std::string query;   // raw query string without "?"
  Headers headers;
  std::string body;
  std::string remote;  // peer address, for logs
  // Parsed parameters: query keys (repeated keys and "k[]" become arrays),
  // url-encoded or multipart form fields, JSON body members and path
  // parameters merged by the router (precedence path > body > query).
  nlohmann::json params = nlohmann::json::object();
  std::map<std::string, std::string> path_params;
  std::vector<UploadedFile> files;
  // The route pattern that matched ("/configs/{key}"), empty when none.
  std::string route;

  // The first value of header `name`, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Part of an open file sent as a response body (ServeFile): read while the
// answer is written, a bounded buffer at a time. Owns the descriptor and
// closes it when the last holder lets go.
struct FileBody {
  FileBody(int fd, uint64_t offset, uint64_t length)
      : fd(fd), offset(offset), length(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  const int fd;
  const uint64_t offset;  // the first byte sent
  const uint64_t length;  // the number of bytes sent
};

struct Response {
  int status = 0;  // 0: none set (answered as 200)
  Headers headers;
  std::string body;
  // A body that lives as long as the process (a file of the resource pack):
  // written from where it lies, without a copy. Used when `body` is empty.
  std::string_view lasting_body;
  // A body read from a file while it is written; used when `body` is empty.
  std::shared_ptr<const FileBody> file_body;
  // True once a handler or hook wrote a body of its own: the envelope then
  // adds nothing.
  bool wrote_body = false;
  nlohmann::json data;         // the handler's result; null when nothing
  std::optional<Error> error;  // the request's error, if any

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
  // Writes a whole body with its content type and marks it written.
  void Write(int status_code, std::string content_type, std::string content);
};

class Ctx {
 public:
  Request request;
  Response response;
  vek::Context context;

  // Set by a hook or middleware to stop the chain (the response stands).
  void Exit() { exited_ = true; }
  bool exited() const { return exited_; }

  // Asks the server to hand the connection over after the handler returns
  // (websocket upgrade). `fn` receives the connection and the raw request and
  // runs on the connection's strand; the response of this Ctx is not written.
  void HijackConnection(std::function<void(std::unique_ptr<Upgrade>)> fn) {
    hijack_ = std::move(fn);
  }
  std::function<void(std::unique_ptr<Upgrade>)>& hijack() { return hijack_; }

 private:
  bool exited_ = false;
  std::function<void(std::unique_ptr<Upgrade>)> hijack_;
};

}  // namespace vek::web
