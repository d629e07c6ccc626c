/*
 * Draws random identifiers one character at a time from a generator kept per thread.
 */
#include "common/utils/unique_id/unique_id.h"

#include <random>

namespace vek::utils {

std::string NewUniqueId() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  // Both bounds are inclusive: 0 to 35 covers the 36 characters and leaves out the terminating
  // null.
  std::uniform_int_distribution<int> pick(0, 35);
  std::string out(kUniqueIdLength, '0');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

}  // namespace vek::utils
