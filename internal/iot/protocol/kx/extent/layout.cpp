/*
 * Turns the embedded layout document into one shared, parsed object.
 */
#include "internal/iot/protocol/kx/extent/layout.h"

#include <optional>
#include <string_view>

#include "common/resource/resource_tree.h"

namespace vek::iot::kx {
namespace {

bin::Layout Load() {
  const std::optional<std::string_view> text = resource::Get(kExtentLayoutPath);
  // Checked before parsing, because the empty optional must not be dereferenced.
  if (!text) Panicf("resource {} not found", kExtentLayoutPath);
  Result<bin::Layout> layout = bin::ParseLayout(*text);
  if (!layout) {
    Panicf("resource {}: {}", kExtentLayoutPath, layout.error().ToString());
  }
  return *std::move(layout);
}

}  // namespace

const bin::Layout& ExtentLayout() {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // parse.
  static const bin::Layout layout = Load();
  return layout;
}

}  // namespace vek::iot::kx
