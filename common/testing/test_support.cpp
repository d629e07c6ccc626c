/*
 * Builds pack blobs, turns the output of a curl run into a CurlResult, and counts this process's
 * threads through the entries of /proc/self/task.
 */
#include "common/testing/test_support.h"

#include <sched.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/testing/command.h"

namespace vek::testing {

std::string MakePack(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "VEKPACK1";
  // Appends the low n bytes of v, lowest first. A file "a" holding "hi" adds 4 + 1 + 8 + 2 = 15
  // bytes after the 8-byte magic.
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (const auto& [p, d] : files) {
    le(p.size(), 4);
    out += p;
    le(d.size(), 8);
    out += d;
  }
  return out;
}

CurlResult Curl(const std::string& args) {
  std::string out =
      RunCommand("curl -s -i -g --path-as-is --max-time 20 " + args).out;
  CurlResult r;
  while (out.starts_with("HTTP/1.1 100"))
    out.erase(0, out.find("\r\n\r\n") + 4);
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.raw_headers = out.substr(0, end);
  r.headers = r.raw_headers;
  for (char& c : r.headers)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.body = out.substr(end + 4);
  // The code starts at offset 9, after "http/1.1 "; atoi stops at the first character that is not
  // a digit.
  if (r.headers.size() > 12) r.status = std::atoi(r.headers.c_str() + 9);
  return r;
}

std::string CurlResult::Header(const std::string& name) const {
  const size_t at = headers.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 3 counts the newline, colon and space around the name. The value comes from the
  // lower-cased copy, so its original case is lost.
  const size_t start = at + name.size() + 3;
  return headers.substr(start, headers.find('\r', start) - start);
}

int ProcessThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int BatchThreadCount() {
  int n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const int tid = std::atoi(task.path().filename().c_str());
    // Id 0 would mean the calling thread; a thread that has ended yields -1 and is not counted.
    if (tid > 0 && sched_getscheduler(tid) == SCHED_BATCH) ++n;
  }
  return n;
}

}  // namespace vek::testing
