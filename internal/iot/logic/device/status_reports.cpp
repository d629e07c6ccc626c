#include "internal/iot/logic/device/status_reports.h"

namespace vek::iot::device {

Status RdbmsStatusTables::UpdateDeviceStatus(const Context& ctx,
                                             const std::string& uid,
                                             const std::string& source,
                                             const Json& reported) {
  return rdbms_->UpdateDeviceStatus(ctx, uid, source, reported);
}
Status RdbmsStatusTables::UpdateDevice(const Context& ctx,
                                       const std::string& uid,
                                       const rdbms::DeviceUpdate& update) {
  return rdbms_->UpdateDevice(ctx, uid, update);
}
Result<std::vector<model::DeviceStatus>>
RdbmsStatusTables::LoadDeviceSomeStatus(
    const Context& ctx, const std::string& uid,
    const std::vector<std::string>& sources) {
  return rdbms_->LoadDeviceSomeStatus(ctx, uid, sources);
}
Result<model::SearchDeviceSomeStatusOutput>
RdbmsStatusTables::SearchDeviceSomeStatus(
    const Context& ctx, const model::SearchDeviceSomeStatusInput& in) {
  return rdbms_->SearchDeviceSomeStatus(ctx, {}, in);
}
Result<model::SearchDevicesOutput> RdbmsStatusTables::SearchDevice(
    const Context& ctx, const std::vector<std::string>& fields,
    const model::SearchDevicesInput& in) {
  return rdbms_->SearchDevice(ctx, fields, in);
}

StatusReports::StatusReports(cache::Cache cache, const Clock& clock,
                             std::shared_ptr<StatusTables> tables,
                             TaskRunner run)
    : cache_(std::move(cache)),
      clock_(clock),
      tables_(std::move(tables)),
      run_(std::move(run)) {}

StatusReports::StatusReports(cache::Cache cache, const Clock& clock,
                             std::shared_ptr<rdbms::Rdbms> rdbms,
                             TaskRunner run)
    : StatusReports(std::move(cache), clock,
                    std::make_shared<RdbmsStatusTables>(std::move(rdbms)),
                    std::move(run)) {}

Status StatusReports::UpdateStatus(const Context&,
                                   const model::UpdateStatusInput&) {
  return Error(Code::kNotImplemented);
}
Result<model::LoadCacheSomeStatusOutput> StatusReports::LoadCacheSomeStatus(
    const Context&, const model::LoadCacheSomeStatusInput&) {
  return Error(Code::kNotImplemented);
}
Result<model::LoadSomeStatusOutput> StatusReports::LoadSomeStatus(
    const Context&, const model::LoadSomeStatusInput&) {
  return Error(Code::kNotImplemented);
}
Result<model::SearchSomeStatusOutput> StatusReports::SearchSomeStatus(
    const Context&, const model::SearchSomeStatusInput&) {
  return Error(Code::kNotImplemented);
}
Result<model::QueryProductOutput> StatusReports::QueryProduct(
    const Context&, const model::QueryProductInput&) {
  return Error(Code::kNotImplemented);
}

}  // namespace vek::iot::device
