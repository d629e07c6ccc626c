// The start-up data migration of sDevice.
#include <spdlog/spdlog.h>

#include <map>
#include <utility>

#include "internal/iot/dao/columns.h"
#include "internal/iot/logic/device/device_service.h"

namespace vek::iot::device {

namespace {

constexpr dao::DeviceColumns kDev;
constexpr dao::DeviceLinkColumns kLink;

std::string S(dao::Col c) { return std::string(c); }

// Links are stored with from_uid < to_uid; rows of an older layout (or
// written twice) are removed.
Status DeleteReversedLinks(const Context& ctx, const rdbms::Daos& daos) {
  const std::string cond =
      fmt::format("\"{}\" >= \"{}\"", kLink.FromUid, kLink.ToUid);
  ASSIGN_OR_RETURN(db::Rows rows, daos.link.Ctx(ctx)
                                      .Fields({S(kLink.Id)})
                                      .Where(dao::Cond::Expr(cond))
                                      .All());
  if (rows.rows.empty()) return OkStatus();
  std::vector<db::Value> ids;
  ids.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    // Built in place: moving a temporary value in makes g++ 12 at -O1 warn
    // about the blob alternative's fields (maybe-uninitialized, a false
    // report).
    ids.emplace_back(std::in_place_type<int64_t>,
                     dao::ReadDeviceLink(rows, i).id);
  }
  if (auto r = daos.link.Ctx(ctx).Where(dao::Cond::In(kLink.Id, ids)).Delete();
      !r) {
    spdlog::warn("delete of reversed device links failed: {}", r.error());
  }
  return OkStatus();
}

// A device's last short id becomes its number, unless another device of its
// kind and number group already holds that number: then it keeps its own.
// Every short id returns to 0.
Status MoveSidsToNumbers(const Context& ctx, const rdbms::Daos& daos) {
  return daos.device.conn().Transaction(ctx, [&](const Context& tx) -> Status {
    ASSIGN_OR_RETURN(
        db::Rows rows,
        daos.device.Ctx(tx)
            .Fields({S(kDev.Id), S(kDev.Uid), S(kDev.Type), S(kDev.NumberGroup),
                     S(kDev.Number), S(kDev.Sid)})
            .OrderBy(kDev.Id)
            .All());
    std::vector<ddl::Device> devices;
    // (kind, number group) → number → how many devices hold it.
    std::map<std::pair<int64_t, std::string>, std::map<int64_t, int>> held;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      devices.push_back(dao::ReadDevice(rows, i));
      const ddl::Device& d = devices.back();
      if (d.number > 0) ++held[{d.type, d.number_group}][d.number];
    }
    for (const ddl::Device& d : devices) {
      if (d.sid <= 0) continue;
      auto& numbers = held[{d.type, d.number_group}];
      const int others = numbers[d.sid] - (d.number == d.sid ? 1 : 0);
      db::Fields fields = {{S(kDev.Sid), int64_t{0}}};
      if (others > 0) {
        spdlog::warn(
            "device {} keeps number {}: number {} is taken in its kind", d.uid,
            d.number, d.sid);
      } else {
        if (d.number > 0) --numbers[d.number];
        ++numbers[d.sid];
        fields.push_back({S(kDev.Number), d.sid});
      }
      RETURN_IF_ERROR(daos.device.Ctx(tx)
                          .Where(dao::Cond::Eq(kDev.Id, d.id))
                          .Update(fields));
    }
    return OkStatus();
  });
}

}  // namespace

Status sDevice::InitData(const Context& ctx) {
  const rdbms::Daos& daos = rdbms_->daos();
  RETURN_IF_ERROR(DeleteReversedLinks(ctx, daos));
  RETURN_IF_ERROR(MoveSidsToNumbers(ctx, daos));
  RETURN_IF_ERROR(daos.device.Ctx(ctx)
                      .Where(dao::Cond::Eq(kDev.Product, std::string("Q51")))
                      .Update({{S(kDev.Product), std::string("Q52")}}));
  return OkStatus();
}

}  // namespace vek::iot::device
