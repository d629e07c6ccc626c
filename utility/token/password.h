// bcrypt password hashing ("$2b$" hashes) and the random texts used as
// signing secrets.
//
// bcrypt reads at most the first 72 bytes of a password; longer passwords
// are accepted and compared on that prefix. Passwords holding a NUL byte
// cannot be hashed (the C interface would cut them short).
//
// Thread-safe: every call uses its own work area.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek::token {

// The work factor of stored password hashes.
inline constexpr int kBcryptCost = 10;

// A new "$2b$" hash of `password` with a fresh random salt at `cost`
// (4..31). kInvalidParameter for a password with a NUL byte or a cost out
// of range; kInternalError when the system cannot hash (cause: errno text).
Result<std::string> HashPassword(std::string_view password,
                                 int cost = kBcryptCost);

// True when `password` matches the bcrypt hash `hash` ("$2a$", "$2b$" or
// "$2y$"). Any other or malformed hash never matches. The final comparison
// takes constant time.
bool VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace vek::token
