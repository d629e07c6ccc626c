// LocationBase: an ILocation whose map-feature, map-device, configuration,
// debugging, self-calibration and recording operations answer kNotImplemented
// (58), for implementations that serve only part of the interface (stand-ins,
// fakes). Header-only; stateless, thread-safe.
#pragma once

#include "internal/service/location.h"

namespace vek::location {

// Answers the listed and hand-written operations with Code::kNotImplemented, whatever the input.
// Operations with the plain input and Result shape come from the interface's own list macro; those
// with another signature, such as an output parameter or no input, are overridden by hand.
// ProcessDeviceOffline and ProcessPosEvent are not overridden here, so they stay as ILocation
// declares them. A derived class overrides just the operations it serves and inherits the refusal
// for the rest.
class LocationBase : public ILocation {
 public:
// The operation list expands this once per entry, so an operation added to the list gets its
// refusal here without a further edit. The parameters stay unnamed because none of them is read.
#define VEK_LOCATION_NOT_BUILT(Op, In, Out)            \
  Result<Out> Op(const Context&, const In&) override { \
    return Error(Code::kNotImplemented);               \
  }
  VEK_ILOCATION_OPERATIONS(VEK_LOCATION_NOT_BUILT)
#undef VEK_LOCATION_NOT_BUILT

  // Clears `out` and answers 58.
  Status SearchFeature(const Context&, const SearchMapFeatureInput&,
                       SearchMapFeatureOutput& out) override {
    // The output belongs to the caller and the Status cannot replace it, so results left from an
    // earlier call are wiped before the refusal.
    out = {};
    return Error(Code::kNotImplemented);
  }

  Status LoadGroupTags(const Context&, const LoadLocationGroupTagsInput&,
                       LoadLocationGroupTagsOutput& out) override {
    // Cleared for the same reason as in SearchFeature.
    out = {};
    return Error(Code::kNotImplemented);
  }
  Status CheckBackup(const Context&) override {
    return Error(Code::kNotImplemented);
  }
  Status Migrate(const Context&) override {
    return Error(Code::kNotImplemented);
  }
  Status ValidAllMapWall(const Context&) override {
    return Error(Code::kNotImplemented);
  }

  Status Debug(const Context&, const DebugLocationInput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<DebugLocationStatusOutput> DebugStatus(
      const Context&, const DebugLocationStatusInput&) override {
    return Error(Code::kNotImplemented);
  }
  Status DebugMultiMap(const Context&, const DebugMultiMapInput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<DebugMultiMapStatusOutput> DebugMultiMapStatus(
      const Context&) override {
    return Error(Code::kNotImplemented);
  }
  Result<LoadLocationAreaOutput> LoadLocationArea(
      const Context&, const LoadLocationAreaInput&) override {
    return Error(Code::kNotImplemented);
  }
  Status UpdateLocationAreaFrequency(
      const Context&, const UpdateLocationAreaFrequencyInput&) override {
    return Error(Code::kNotImplemented);
  }
  // The two Show operations return void, so they have no way to refuse: the call does nothing and
  // the caller is not told.
  void ShowAnchorDiag(const Context&) override {}
  void ShowTagDiag(const Context&) override {}
  Status AutoDeploy(const Context&, const AutoDeployDeviceInput&) override {
    return Error(Code::kNotImplemented);
  }
  Result<AutoDeployDeviceProgressOutput> AutoDeployProgress(
      const Context&, const AutoDeployDeviceProgressInput&) override {
    return Error(Code::kNotImplemented);
  }
  Status StartRecord(const Context&, const StartDeviceRecordInput&) override {
    return Error(Code::kNotImplemented);
  }
  Status StopRecord(const Context&) override {
    return Error(Code::kNotImplemented);
  }
  Result<LoadDeviceRecordStatusOutput> RecordStatus(const Context&) override {
    return Error(Code::kNotImplemented);
  }
  Result<DownloadDeviceRecordOutput> DownloadRecordFile(
      const Context&) override {
    return Error(Code::kNotImplemented);
  }
};

}  // namespace vek::location
