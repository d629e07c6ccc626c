/*
 * Raises the panic for an empty slot, outside the header's accessor templates, which need only its
 * declaration.
 */
#include "internal/service/registry.h"

namespace vek::service::detail {

void NotFound(std::string_view interface_name) {
  Panicf("implement not found for interface {}, forgot register?",
         interface_name);
}

}  // namespace vek::service::detail
