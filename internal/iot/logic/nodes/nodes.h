// sNodes, the INodes of this console: serial nodes are not supported here,
// so opening, closing and listing ports answer kNotSupported (59).
//
// Stateless and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/service/nodes.h"

namespace vek::iot::nodes {

class sNodes final : public INodes {
 public:
  Status Close(const Context& ctx, const std::string& type,
               const std::string& config) override;
  Status Open(const Context& ctx, const std::string& type,
              const std::string& config) override;
  Result<std::vector<std::string>> QuerySerialPort(const Context& ctx) override;
};

// Registers a new sNodes in the service registry.
std::shared_ptr<sNodes> RegisterNodes();

}  // namespace vek::iot::nodes
