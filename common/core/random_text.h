// Random texts from the operating system's cryptographic source, for secrets
// and for names that must not be guessed.
//
// Thread-safe: every call reads the source on its own.
#pragma once

#include <cstddef>
#include <string>

#include "common/core/error.h"

namespace vek {

// `n` characters drawn uniformly from lower-case letters and digits
// ([a-z0-9]). kInternalError (the source's failure in the cause) when the
// source fails.
Result<std::string> RandomLowerAlnum(size_t n);

}  // namespace vek
