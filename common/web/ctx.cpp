/*
 * Implements case-insensitive header lookup and replacement, the writing of whole bodies, and the
 * closing of a served file's descriptor.
 */
#include "common/web/ctx.h"

#include <strings.h>
#include <unistd.h>

namespace vek::web {

FileBody::~FileBody() { ::close(fd); }

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  // Compares the common length first and lets the shorter name win a tie, so "Content" sorts
  // before "Content-Type" while "HOST" equals "host".
  const size_t n = std::min(a.size(), b.size());
  const int c = strncasecmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const {
  return headers.find(name) != headers.end();
}

void Response::SetHeader(std::string name, std::string value) {
  // The multimap would keep old values beside the new one, so equivalent names are erased first;
  // name is moved only afterwards.
  auto range = headers.equal_range(name);
  headers.erase(range.first, range.second);
  headers.emplace(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void Response::Write(int status_code, std::string content_type,
                     std::string content) {
  status = status_code;
  SetHeader("Content-Type", std::move(content_type));
  body = std::move(content);
  wrote_body = true;
}

}  // namespace vek::web
