// How the device operations report a failure of the layer below them.
#pragma once

#include "common/core/error.h"

namespace vek::iot::device {

// kInternalError (50) with the code's text for the client and `cause` for
// the log.
inline Error InternalError(const Error& cause) {
  return Error(Code::kInternalError, "", cause.ToString());
}

// The status unchanged, or its error as InternalError.
inline Status AsInternal(Status s) {
  if (!s) return InternalError(s.error());
  return s;
}

}  // namespace vek::iot::device
