// Encoding values into packed tag data with a layout.
//
// Input that does not fit the layout never fails: missing values encode as
// null (0, false or empty text once converted), bad hexadecimal or base64
// keeps the bytes decoded before the fault, and a OneOf or Ref without a
// matching member writes nothing. The only refusals are three layout faults
// of a Join without Split, reported as kInvalidConfiguration with the
// messages "join only support string", "join only support codec hex" and
// "join string ByLen > 0 or LenD != \"\" ".
// Thread safety: the layout is only read; each call has its own state.
#pragma once

#include "common/bin_to_json/layout.h"
#include "common/bin_to_json/value.h"
#include "common/core/error.h"

namespace vek::bin {

// Map layout: fields that take messages get the whole input, others the
// value at their path (null when the input is not a map).
Result<Bytes> EncodeMap(const Layout& layout, const Value& input);
// Struct layout: each member gets the value at its path, or null.
Result<Bytes> EncodeStruct(const Layout& layout, const Value& input);

}  // namespace vek::bin
