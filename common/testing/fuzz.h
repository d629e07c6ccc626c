// Building blocks of the mutation drivers (vek_web_fuzz,
// vek_mqtt_broker_fuzz, vek_fence_outline_fuzz): the edits every format
// shares and one exchange over a fresh loopback connection. Header-only; for
// those drivers only.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace vek::testing::fuzz {

// The command line of a driver, `<driver> [seconds] [seed]` (60 s and seed
// 1 by default), its random source seeded with it and its clock, started on
// construction. Logging is cut to errors: the refusals that a driver provokes
// are logged at WARN by design, and the driver reports on its own.
struct Run {
  using Clock = std::chrono::steady_clock;

  Run(int argc, char** argv)
      : seconds(argc > 1 ? std::atof(argv[1]) : 60),
        seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1),
        rng(seed),
        start(Clock::now()) {
    spdlog::set_level(spdlog::level::err);
  }

  // The moment when `fraction` of the run has passed.
  Clock::time_point At(double fraction) const {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(seconds * fraction));
  }

  double seconds;
  uint64_t seed;
  std::mt19937_64 rng;
  Clock::time_point start;
};

// Reports a failure of iteration `iter` with the first 300 bytes of its
// textual input; false, for `return Fail(...)`.
inline bool Fail(uint64_t iter, const char* what, const std::string& input) {
  std::fprintf(stderr, "iteration %llu: %s\ninput (%zu bytes): %.300s\n",
               static_cast<unsigned long long>(iter), what, input.size(),
               input.c_str());
  return false;
}

struct MutateLimits {
  size_t max_erase = 8;         // bytes one erase removes at most
  size_t max_copy = 32;         // bytes one copied slice holds at most
  size_t max_size = 64 * 1024;  // no slice is copied into a longer input
};

// Applies one to four random edits to `d`: a flipped bit, an inserted byte,
// an erased run, one of the format's own two edits (`own(d, at, which)` with
// `which` 0 or 1, at a random position `at`), a truncation, or a copy of a
// slice of the input to another place.
template <typename OwnEdit>
std::string Mutate(std::string d, std::mt19937_64& rng,
                   const MutateLimits& limits, OwnEdit&& own) {
  const int ops = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < ops; ++i) {
    const size_t at = d.empty() ? 0 : rng() % (d.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!d.empty())
          d[rng() % d.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        d.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:
        if (!d.empty()) d.erase(rng() % d.size(), 1 + rng() % limits.max_erase);
        break;
      case 3:
        own(d, at, 0);
        break;
      case 4:
        own(d, at, 1);
        break;
      case 5:
        if (d.size() > 1) d.resize(rng() % d.size());
        break;
      default:
        if (!d.empty() && d.size() < limits.max_size) {
          const size_t from = rng() % d.size();
          d.insert(at, d.substr(from, 1 + rng() % limits.max_copy));
        }
        break;
    }
  }
  return d;
}

// Sends `bytes` to 127.0.0.1:`port` on a fresh connection, half-closes it
// and reads until the peer closes or is silent for 2 s, keeping at most
// 1 MiB of the answer in `*out` (when given). False when the connection is
// refused.
inline bool Exchange(uint16_t port, const std::string& bytes,
                     std::string* out = nullptr) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  timeval tv{2, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(bytes), ec);
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (out != nullptr) out->clear();
  char buf[4096];
  size_t total = 0;
  while (total < (1u << 20)) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
    if (out != nullptr) out->append(buf, n);
  }
  return true;
}

}  // namespace vek::testing::fuzz
