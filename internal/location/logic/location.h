// sLocation: the location service. This file holds the map-feature and
// map-device operations of ILocation; each operation is specified beside its
// declaration in internal/service/location.h.
//
// Features and placement rows are kept in the tables "map_feature" and
// "map_device" through the module's DAOs; devices, links, parameter
// documents and maps are reached through the device and map services of the
// registry (service::Device(), service::SpaceMap()), looked up per call.
// The anchor-range diagnostics come from the injected AnchorDiagStore.
//
// Thread-safe: no state of its own beyond the DAOs (whose connection
// serialises statements) and the concurrent diagnostics store; no lock is
// held while another service is called.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/db/connection.h"
#include "internal/location/dao/map_device_dao.h"
#include "internal/location/dao/map_feature_dao.h"
#include "internal/location/logic/anchor_diag.h"
#include "internal/service/location.h"
#include "internal/space_map/model/space_map.h"

namespace vek::location {

class sLocation : public ILocation {
 public:
  // `clock` must outlive the service; `diag` is shared with the protocol
  // side that fills it.
  sLocation(std::shared_ptr<db::Connection> conn,
            std::shared_ptr<AnchorDiagStore> diag,
            const Clock& clock = DefaultClock());

#define VEK_SLOCATION_DECLARE(Op, In, Out) \
  Result<Out> Op(const Context& ctx, const In& in) override;
  VEK_ILOCATION_OPERATIONS(VEK_SLOCATION_DECLARE)
#undef VEK_SLOCATION_DECLARE
  Status SearchFeature(const Context& ctx, const SearchMapFeatureInput& in,
                       SearchMapFeatureOutput& out) override;

  // The position pipeline and the wall matching are not part of this
  // service yet: kNotImplemented, and nothing.
  Result<ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx, const ProcessDeviceOfflineInput& in) override;
  void ProcessPosEvent(const Context& ctx, const Json& event) override;

  // Places the devices of `uids` that have no row on this building and map
  // (moving those that stood elsewhere; their row properties are cleared)
  // and, with `clear_links`, deletes every link of those new ones. Errors of
  // the read, the placement and the link service as they come.
  Status AddDevicesToMap(const Context& ctx, uint32_t building_id,
                         uint32_t map_id, const std::vector<std::string>& uids,
                         bool clear_links);

  // The distance in metres between two coordinates of one map. A "WGS84"
  // coordinate is first turned into local metres with the map's
  // longitude/latitude-to-local rows; none when those rows are not two rows
  // of three finite numbers. Coordinates need three numbers.
  static std::optional<double> Cal3DDis(const DeviceCoordinate& a,
                                        const DeviceCoordinate& b,
                                        const space_map::Affine& to_local);
  // The coordinate a parameter document holds: "pos" with at least three
  // numbers, and "csr"; none otherwise.
  static std::optional<DeviceCoordinate> ParseCoordinate(const Json& doc);

 private:
  // The link figures of `link` between two devices of the map.
  void FillDiagnostics(DeviceLinkWithName& link,
                       const std::optional<DeviceCoordinate>& one,
                       const std::optional<DeviceCoordinate>& two,
                       const space_map::Affine& to_local, uint32_t map_id,
                       std::vector<std::string>& warned) const;

  std::shared_ptr<db::Connection> conn_;
  std::shared_ptr<AnchorDiagStore> diag_;
  const Clock& clock_;
  dao::MapDeviceDao devices_;
  dao::MapFeatureDao features_;
};

}  // namespace vek::location
