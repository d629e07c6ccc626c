#include "internal/iot/logic/nodes/nodes.h"

#include "internal/service/services.h"

namespace vek::iot::nodes {

Status sNodes::Close(const Context&, const std::string&, const std::string&) {
  return Error(Code::kNotSupported);
}

Status sNodes::Open(const Context&, const std::string&, const std::string&) {
  return Error(Code::kNotSupported);
}

Result<std::vector<std::string>> sNodes::QuerySerialPort(const Context&) {
  return Error(Code::kNotSupported);
}

std::shared_ptr<sNodes> RegisterNodes() {
  auto s = std::make_shared<sNodes>();
  service::RegisterNodes(s);
  return s;
}

}  // namespace vek::iot::nodes
