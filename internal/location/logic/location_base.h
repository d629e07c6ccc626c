// LocationBase: an ILocation whose map-feature and map-device operations
// answer kNotImplemented (58), for implementations that serve only part of
// the interface (stand-ins, fakes). Header-only; stateless, thread-safe.
#pragma once

#include "internal/service/location.h"

namespace vek::location {

class LocationBase : public ILocation {
 public:
#define VEK_LOCATION_NOT_BUILT(Op, In, Out)            \
  Result<Out> Op(const Context&, const In&) override { \
    return Error(Code::kNotImplemented);               \
  }
  VEK_ILOCATION_OPERATIONS(VEK_LOCATION_NOT_BUILT)
#undef VEK_LOCATION_NOT_BUILT

  // Clears `out` and answers 58.
  Status SearchFeature(const Context&, const SearchMapFeatureInput&,
                       SearchMapFeatureOutput& out) override {
    out = {};
    return Error(Code::kNotImplemented);
  }
};

}  // namespace vek::location
