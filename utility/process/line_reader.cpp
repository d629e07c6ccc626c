#include "utility/process/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vek::process {
namespace {

void Deliver(std::string_view line,
             const std::function<void(std::string_view)>& on_line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  on_line(line);
}

}  // namespace

void DrainLines(int fd, size_t max_line,
                const std::function<void(std::string_view)>& on_line,
                const std::function<void(const Error&)>& on_error) {
  std::string pending;
  bool failed = false;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!failed) {
        on_error(
            Error(Code::kOperationFailed, "read failed", std::strerror(errno)));
      }
      break;
    }
    if (n == 0) break;
    if (failed) continue;  // discard the rest of the stream
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      if (nl - start > max_line) break;
      Deliver(std::string_view(pending).substr(start, nl - start), on_line);
    }
    pending.erase(0, start);
    // What is left holds no complete line within the limit; either it is
    // still growing, or it already holds a line that is too long.
    size_t first_nl = pending.find('\n');
    size_t line_len = first_nl == std::string::npos ? pending.size() : first_nl;
    if (line_len > max_line) {
      failed = true;
      pending.clear();
      on_error(Error(Code::kOperationFailed,
                     fmt::format("line longer than {} bytes", max_line)));
    }
  }
  if (!failed && !pending.empty() && pending.size() <= max_line)
    Deliver(pending, on_line);
  ::close(fd);
}

}  // namespace vek::process
