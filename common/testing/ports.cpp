#include "common/testing/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace vek::testing {

namespace {

// The lowest port handed out; the highest is the one below the ephemeral
// range.
constexpr int kLowest = 10000;
// Fewer free ports than this below the ephemeral range: not worth it.
constexpr int kMinimumSpan = 1000;

int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 0;
  return low;
}

// Whether a server could bind `port` on every address now (one dual-stack
// socket, no address reuse: a port that still has connections in TIME_WAIT
// is left alone too).
bool Bindable(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

uint16_t KernelPickedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Fallback: a port the kernel picked whose next count-1 ports are free too.
uint16_t KernelPickedPorts(int count) {
  for (int i = 0; i < 50; ++i) {
    const int p = KernelPickedPort();
    if (p == 0) return 0;
    bool ok = p + count - 1 <= 65535;
    for (int k = 1; ok && k < count; ++k) ok = Bindable(p + k);
    if (ok) return static_cast<uint16_t>(p);
  }
  return 0;
}

class Reservations {
 public:
  uint16_t Reserve(int count) {
    std::lock_guard lock(mu_);
    if (!Open() || count < 1) return 0;
    const int span = high_ - kLowest;
    // Start somewhere of this process's own so that processes starting
    // together do not all try the same ports first.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u +
                          static_cast<unsigned>(now.tv_nsec);
    for (int i = 0; i < span; ++i) {
      const int first = kLowest + static_cast<int>((seed + i) % span);
      if (first + count > high_) continue;
      if (TakeAll(first, count)) return static_cast<uint16_t>(first);
    }
    return 0;
  }

  bool Usable() {
    std::lock_guard lock(mu_);
    return Open();
  }

 private:
  // Opens the shared file once; false when reservations cannot be made.
  bool Open() {
    if (tried_) return fd_ >= 0;
    tried_ = true;
    high_ = EphemeralLow();
    if (high_ - kLowest < kMinimumSpan) return false;
    std::error_code ec;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path(ec) / "vek-test-ports.lock";
    if (ec) return false;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Another user's file may only be readable: read locks cannot keep
    // two processes apart, so no reservations then. The creator opens it
    // to every user whatever its umask (failing only for others' files).
    if (fd_ >= 0) (void)::fchmod(fd_, 0666);
    return fd_ >= 0;
  }

  // Locks the ports first..first+count-1 and checks that each is free; on
  // any failure every lock taken here is given back.
  bool TakeAll(int first, int count) {
    for (int p = first; p < first + count; ++p) {
      if (mine_.contains(p)) return false;
    }
    int locked = 0;
    for (; locked < count; ++locked) {
      const int p = first + locked;
      if (!Lock(p, F_WRLCK)) break;
      if (!Bindable(p)) {
        Lock(p, F_UNLCK);
        break;
      }
    }
    if (locked == count) {
      for (int p = first; p < first + count; ++p) mine_.insert(p);
      return true;
    }
    for (int p = first; p < first + locked; ++p) Lock(p, F_UNLCK);
    return false;
  }

  // An open-file-description lock of one byte: another process's lock on
  // the same byte refuses it; it ends with the process.
  bool Lock(int port, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = port;
    fl.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }

  std::mutex mu_;
  bool tried_ = false;  // guarded by mu_
  int fd_ = -1;         // guarded by mu_; never closed
  int high_ = 0;        // guarded by mu_
  std::set<int> mine_;  // guarded by mu_
};

Reservations& TheReservations() {
  static auto* r = new Reservations();  // lives as long as the process
  return *r;
}

}  // namespace

uint16_t ReservedPorts(int count) {
  Reservations& r = TheReservations();
  if (count < 1) return 0;
  if (!r.Usable()) return KernelPickedPorts(count);
  return r.Reserve(count);
}

uint16_t FreeLoopbackPort() { return ReservedPorts(1); }

}  // namespace vek::testing
