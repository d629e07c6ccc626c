// New unique identifiers for names that must not repeat (style layer ids,
// tile layer names, new map-source uids). They need uniqueness, not secrecy:
// use a cryptographic source for keys and tokens.
#pragma once

#include <string>

namespace vek::utils {

inline constexpr size_t kUniqueIdLength = 32;

// 32 characters of [0-9a-z] (about 165 random bits). Thread-safe: each thread
// draws from its own generator, seeded once from the system's random source.
std::string NewUniqueId();

}  // namespace vek::utils
