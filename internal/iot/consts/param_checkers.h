// The validators of device documents by document name: parameters
// ("GatewayUwbParam", "TagUwbParam", "AnchorParam", "TagParam") and desired
// shadows ("GatewayAddress", "NetParam", "TagDeviceParam"). The table does
// not tell parameters and shadows apart: a document of either kind with one
// of these names meets the same validator.
//
// Callers (the device routes and the network-parameter import) look the
// validator up by the document's name, apply it to the whole document or to
// the partial fields submitted on their own, and store the result in place
// of what they were given. Names without a validator, and fields a validator
// does not name, pass unchecked.
//
// The table is built on first use and never changes; lookups and the
// checkers are safe from any number of threads.
#pragma once

#include <string_view>

#include "internal/iot/consts/checker.h"

namespace vek::iot::consts {

// Document name -> validator (seven entries).
const CheckerTable& ParamCheckers();

// The validator of document `name`, or nullptr when it has none.
const Checker* FindParamChecker(std::string_view name);

// `value` (a whole document or fields of one) through the validator of
// document `name`: its normalised value or its error; the value unchanged
// when `name` has no validator.
Result<Json> CheckDocument(std::string_view name, const Json& value);

}  // namespace vek::iot::consts
