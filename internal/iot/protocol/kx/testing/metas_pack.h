// Adds the program's embedded layout pack ("manifest/metas/...") to the
// resource tree, as the program's start-up does, so that a test can use the
// layouts without linking every embedded pack. For tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/resource/resource_tree.h"

namespace vek::packed {
std::string_view metas_pack();  // defined by the pack library
}  // namespace vek::packed

namespace vek::iot::kx::testing {

inline void AddMetasPack() {
  ASSERT_TRUE(resource::AddPack(packed::metas_pack()));
}

}  // namespace vek::iot::kx::testing
