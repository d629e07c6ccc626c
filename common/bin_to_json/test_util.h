// Helpers for the codec's tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/bin_to_json/layout.h"
#include "common/bin_to_json/value.h"

namespace vek::bin::testing {

inline Layout MustLayout(std::string_view text) {
  Result<Layout> l = ParseLayout(text);
  if (!l) {
    // ADD_FAILURE records the failure without returning, since gtest's fatal assertions need a
    // void function; the test goes on with an empty layout.
    ADD_FAILURE() << l.error().ToString() << " in " << text;
    return {};
  }
  return *std::move(l);
}

// Malformed text makes nlohmann's parse throw.
inline Value J(std::string_view text) {
  return FromJson(nlohmann::json::parse(text));
}

// Map keeps its keys sorted, so equal values give equal text.
inline std::string Dump(const Value& v) { return ToJson(v).dump(); }

}  // namespace vek::bin::testing
