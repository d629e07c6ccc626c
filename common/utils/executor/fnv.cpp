/*
 * Hashes bytes with 32-bit FNV-1a; the multiplication wraps modulo 2^32.
 */
#include "common/utils/executor/executor.h"

namespace vek {

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace vek
