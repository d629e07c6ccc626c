/*
 * Turns batches of kernel random bytes into characters by rejection sampling, drawing again until
 * the text has the asked length.
 */
#include "common/core/random_text.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vek {

Result<std::string> RandomLowerAlnum(size_t n) {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    const ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      // A signal interrupted the call before it gave any bytes; that is no failure of the source,
      // so draw again.
      if (errno == EINTR) continue;
      return Error(Code::kInternalError, "",
                   fmt::format("getrandom: {}", std::strerror(errno)));
    }
    for (ssize_t i = 0; i < got && out.size() < n; ++i) {
      // 252 = 7 * 36: rejecting the top bytes keeps every character equally
      // likely.
      if (buf[i] < 252) out.push_back(kChars[buf[i] % 36]);
    }
  }
  return out;
}

}  // namespace vek
