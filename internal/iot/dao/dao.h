// The data-access objects of the device tables (iot_device_group has none:
// it is created and otherwise unused). Each holds its table's name, the
// database group "default" and its column-name record; Ctx opens a query on
// its table bound to a context. The Read... functions turn one result row
// into a row record: columns the query did not read keep their zero values.
//
// Thread-safe: the connection serialises statements; `clock` stamps the
// time columns and must outlive the DAO.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "internal/iot/dao/columns.h"
#include "internal/iot/dao/query.h"
#include "internal/iot/model/ddl/tables.h"

namespace vek::iot::dao {

inline constexpr std::string_view kDbGroup = "default";

template <typename Columns>
class Dao {
 public:
  Dao(std::shared_ptr<db::Connection> conn, const Clock& clock,
      std::string_view table)
      : conn_(std::move(conn)), clock_(&clock), table_(table) {}

  std::string_view Table() const { return table_; }
  std::string_view Group() const { return kDbGroup; }
  const Columns& C() const { return columns_; }
  Query Ctx(const Context& ctx) const {
    return Query(conn_, clock_, table_, ctx);
  }
  db::Connection& conn() const { return *conn_; }

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock* clock_;
  std::string_view table_;
  Columns columns_;
};

#define VEK_IOT_DAO(Name, Table)                             \
  class Name##Dao : public Dao<Name##Columns> {              \
   public:                                                   \
    explicit Name##Dao(std::shared_ptr<db::Connection> conn, \
                       const Clock& clock = DefaultClock())  \
        : Dao(std::move(conn), clock, ddl::Table) {}         \
  }

VEK_IOT_DAO(Device, kDeviceTable);
VEK_IOT_DAO(DeviceShadow, kDeviceShadowTable);
VEK_IOT_DAO(DeviceParam, kDeviceParamTable);
VEK_IOT_DAO(DeviceStatus, kDeviceStatusTable);
VEK_IOT_DAO(DeviceLog, kDeviceLogTable);
VEK_IOT_DAO(DeviceLink, kDeviceLinkTable);
VEK_IOT_DAO(DeviceFirmware, kDeviceFirmwareTable);

#undef VEK_IOT_DAO

// A list of column names as the texts a query takes.
template <size_t N>
std::vector<std::string> Names(const std::array<Col, N>& cols) {
  return std::vector<std::string>(cols.begin(), cols.end());
}

ddl::Device ReadDevice(const db::Rows& rows, size_t i);
ddl::DeviceShadow ReadDeviceShadow(const db::Rows& rows, size_t i);
ddl::DeviceParam ReadDeviceParam(const db::Rows& rows, size_t i);
ddl::DeviceStatus ReadDeviceStatus(const db::Rows& rows, size_t i);
ddl::DeviceLog ReadDeviceLog(const db::Rows& rows, size_t i);
ddl::DeviceLink ReadDeviceLink(const db::Rows& rows, size_t i);
ddl::DeviceFirmware ReadDeviceFirmware(const db::Rows& rows, size_t i);

// Every row of `rows` through `read`.
template <typename Row>
std::vector<Row> ReadAll(const db::Rows& rows,
                         Row (*read)(const db::Rows&, size_t)) {
  std::vector<Row> out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) out.push_back(read(rows, i));
  return out;
}

}  // namespace vek::iot::dao
