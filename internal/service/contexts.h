// The logged-in user's id on the request context (bound under "userId").
#pragma once

#include <cstdint>

#include "common/core/context.h"

namespace vek::contexts {

// A new context carrying `user_id`. Set by the token check.
inline Context SetUserId(const Context& ctx, int64_t user_id) {
  return ctx.WithUserId(user_id);
}

// The user id converted to an unsigned 32-bit number (the high bits are
// dropped); 0 when the context carries none.
inline uint32_t GetUserId(const Context& ctx) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ctx.UserId().value_or(0)));
}

}  // namespace vek::contexts
