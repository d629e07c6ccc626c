#include "internal/packed/packed.h"

#include <string_view>

#include "common/resource/resource_tree.h"

namespace vek::packed {

std::string_view bin_pack();
std::string_view config_pack();
std::string_view metas_pack();
std::string_view public_pack();

Status AddAll() {
  // Companion programs, configuration, layout and update log, user interface.
  RETURN_IF_ERROR(resource::AddPack(bin_pack()));
  RETURN_IF_ERROR(resource::AddPack(config_pack()));
  RETURN_IF_ERROR(resource::AddPack(metas_pack()));
  RETURN_IF_ERROR(resource::AddPack(public_pack()));
  return OkStatus();
}

}  // namespace vek::packed
