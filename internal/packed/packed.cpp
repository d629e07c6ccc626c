#include "internal/packed/packed.h"

#include <string_view>

#include "common/resource/resource_tree.h"

namespace vek::packed {

std::string_view config_pack();

Status AddAll() {
  RETURN_IF_ERROR(resource::AddPack(config_pack()));
  return OkStatus();
}

}  // namespace vek::packed
