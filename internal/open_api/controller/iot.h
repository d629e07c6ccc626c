// ControllerV1 of the open API's device routes in the "/openapi/v1" group:
// service calls and device edits go to the console's device handlers
// (IIotV1), which bring their uids into the installation's letter case; the
// device list is the open API's own search; the map-device routes act on the
// default map (building 1, map 1) through the location service, with their
// uids brought into the installation's letter case here. Errors of the
// handlers and services pass through unchanged.
//
// Stateless apart from its injected handlers; thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "api/iot/v1/iot.h"
#include "common/core/context.h"
#include "common/web/router.h"
#include "openapi/iot/v1/iot.h"

namespace vek::open_api::controller::iot {

class ControllerV1 {
 public:
  explicit ControllerV1(std::shared_ptr<const api::iot::v1::IIotV1> proxy)
      : proxy_(std::move(proxy)) {}

  // Adds the ten routes to `g`.
  void Bind(web::Group& g) const;

  Status BatchInvokeService(
      const Context& ctx,
      const openapi::iot::v1::BatchInvokeServiceReq& req) const;
  Status BroadcastService(
      const Context& ctx,
      const openapi::iot::v1::BroadcastServiceReq& req) const;
  Status InvokeService(const Context& ctx,
                       const openapi::iot::v1::InvokeServiceReq& req) const;
  Status UpdateDevice(const Context& ctx,
                      const openapi::iot::v1::UpdateDeviceReq& req) const;
  // No data when the page holds no device; a failed search (a failed
  // placement lookup of anchors and beacons included) fails as a whole.
  Result<std::optional<openapi::iot::v1::SearchDevicesRes>> SearchDevices(
      const Context& ctx, const openapi::iot::v1::SearchDevicesReq& req) const;

  // Every device of the default map with its links.
  Result<openapi::iot::v1::QueryMapDevicesRes> QueryMapDevices(
      const Context& ctx) const;
  // kInvalidParameter "empty uid".
  Status RemoveMapDevice(const Context& ctx,
                         const openapi::iot::v1::RemoveMapDeviceReq& req) const;
  // kInvalidParameter "empty coordinates" when none is given, "invalid
  // coordinates" when any "coords" is not exactly three numbers (nothing is
  // changed then). Devices new on the map lose their links; unknown uids
  // are not registered.
  Status UpdateCoordinate(
      const Context& ctx,
      const openapi::iot::v1::UpdateCoordinateReq& req) const;
  // kInvalidParameter "empty links". Each link is stored as a location link.
  Status UpsetLinks(const Context& ctx,
                    const openapi::iot::v1::UpsetLinksReq& req) const;
  // kInvalidParameter "empty links".
  Status DeleteLinks(const Context& ctx,
                     const openapi::iot::v1::DeleteLinksReq& req) const;

 private:
  std::shared_ptr<const api::iot::v1::IIotV1> proxy_;  // never null
};

}  // namespace vek::open_api::controller::iot
