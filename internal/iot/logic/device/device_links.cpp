/*
 * Forwards each link operation to the rdbms function of the same name, handing it the daos of the
 * shared Rdbms. Pair ordering and transactions are left to those functions; what this layer
 * decides is whether an error leaves as it came or under another code.
 */
#include "internal/iot/logic/device/device_links.h"

#include "internal/iot/logic/rdbms/links.h"

namespace vek::iot::device {

Result<model::QueryLinksOutput> DeviceLinks::QueryLinks(
    const Context& ctx, const model::QueryLinksInput& in) {
  ASSIGN_OR_RETURN(std::vector<model::Link> links,
                   rdbms::QueryLinks(rdbms_->daos(), ctx, in.Uids));
  return model::QueryLinksOutput{std::move(links)};
}

Status DeviceLinks::UpsetLinks(const Context& ctx,
                               const model::UpsetLinksInput& in) {
  return rdbms::UpsetLinks(rdbms_->daos(), ctx, in.Links);
}

Status DeviceLinks::UpdateLinksForDevice(
    const Context& ctx, const model::UpdateLinksForDeviceInput& in) {
  // A database failure that QueryLinks would report as kDbOperationError leaves here as
  // kInternalError.
  RETURN_IF_ERROR_AS(rdbms::UpdateLinksForDevice(rdbms_->daos(), ctx, in.Links),
                     Code::kInternalError);
  return OkStatus();
}

Status DeviceLinks::DeleteAndAddLinks(const Context& ctx,
                                      const model::DeleteAndAddLinksInput& in) {
  RETURN_IF_ERROR_AS(
      rdbms::DeleteAndAddLinks(rdbms_->daos(), ctx, in.Uids, in.Links),
      Code::kInternalError);
  return OkStatus();
}

Status DeviceLinks::DeleteLinks(const Context& ctx,
                                const model::DeleteLinksInput& in) {
  // An empty list is not filtered out here; its refusal comes from the persistence function.
  RETURN_IF_ERROR_AS(rdbms::DeleteLinks(rdbms_->daos(), ctx, in.Links),
                     Code::kInternalError);
  return OkStatus();
}

}  // namespace vek::iot::device
