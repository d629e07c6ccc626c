// The service interface of the serial nodes and raw-traffic recording. Its
// operations are declared by that module as it is built; implementations are
// registered through services.h.
#pragma once

#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek {

class INodes {
 public:
  virtual ~INodes() = default;

  // Closes the node of `type` described by `config` (JSON text).
  virtual Status Close(const Context& ctx, const std::string& type,
                       const std::string& config) = 0;
  // Opens the node of `type` described by `config` (JSON text).
  virtual Status Open(const Context& ctx, const std::string& type,
                      const std::string& config) = 0;
  // The names of the serial ports of the host.
  virtual Result<std::vector<std::string>> QuerySerialPort(
      const Context& ctx) = 0;
};

}  // namespace vek
