// Test support: placing the test-suite child program under a chosen name and
// reading what it reports once started. Header-only; for tests alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vek::process::testkit {

// Copies the child program (path given by the build) to `dest`, mode 0755,
// and makes the FIFO through which it reports its pid and arguments.
inline bool InstallTestChild(const std::string& child,
                             const std::string& dest) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (!fs::copy_file(child, dest, fs::copy_options::overwrite_existing, ec))
    return false;
  fs::permissions(dest, fs::perms(0755), ec);
  fs::remove(dest + ".report", ec);
  return ::mkfifo((dest + ".report").c_str(), 0600) == 0;
}

// The "<pid> <args...>" line the child installed at `dest` writes once it
// runs; nullopt when none arrives within `timeout` (an event wait, not a
// sleep: the FIFO is polled).
inline std::optional<std::string> ReadReport(
    const std::string& dest, std::chrono::milliseconds timeout) {
  int fd = ::open((dest + ".report").c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.back() == '\n') break;
      continue;
    }
    if (n == 0 && !out.empty()) break;
    if (n == 0) {
      // No writer has opened the FIFO yet: poll reports HUP at once, so
      // wait on a fresh blocking-free descriptor instead of spinning.
      ::close(fd);
      fd = ::open((dest + ".report").c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) return std::nullopt;
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, static_cast<int>(left.count())) <= 0) break;
    }
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  if (out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vek::process::testkit
