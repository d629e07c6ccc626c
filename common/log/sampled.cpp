/*
 * Decides by a random draw whether one sampled line is written.
 */
#include "common/log/sampled.h"

#include <random>

namespace vek::log {

bool SampleHit(float p) {
  if (p >= 1) return true;
  // Written as a negation so that NaN also returns false.
  if (!(p > 0)) return false;
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<float> draw(0.0f, 1.0f);
  return p > draw(rng);
}

}  // namespace vek::log
