// Column-name records of the device tables: every query of the device
// persistence names its columns through these, never by literals. Each
// record lists its table's columns in declaration order, the shared columns
// first; All() gives them as a list.
#pragma once

#include <array>
#include <string_view>

namespace vek::iot::dao {

using Col = std::string_view;

// The names are default member initialisers, so a plain DeviceColumns{} is complete and can be
// constexpr, as ReadDevice uses it.
struct DeviceColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at", Uid = "uid",
      DecimalUid = "decimal_uid", Name = "name", Type = "type",
      Protocol = "protocol", Online = "online", OnlineTime = "online_time",
      Series = "series", Version = "version", Product = "product",
      ExtentProduct = "extent_product", Power = "power",
      ManufactureDate = "manufacture_date", Number = "number",
      NumberGroup = "number_group", SidGroup = "sid_group", Sid = "sid",
      NeedRestart = "need_restart", UserData = "user_data";
  // The order must be the migrated table's, since the DAO test compares this list with the live
  // schema position by position. The array size has to follow the members: a list longer than 22
  // does not compile, while a shorter one would leave empty names at the end.
  constexpr std::array<Col, 22> All() const {
    return {Id,          CreateAt,      UpdateAt, Uid,
            DecimalUid,  Name,          Type,     Protocol,
            Online,      OnlineTime,    Series,   Version,
            Product,     ExtentProduct, Power,    ManufactureDate,
            Number,      NumberGroup,   SidGroup, Sid,
            NeedRestart, UserData};
  }
};

// A row is named by Uid and Name together, and Reported and Desired are separate columns read as
// plain text.
struct DeviceShadowColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at", Uid = "uid",
      Name = "name", Reported = "reported", Desired = "desired",
      ReportedTime = "reported_time";
  constexpr std::array<Col, 8> All() const {
    return {Id, CreateAt, UpdateAt, Uid, Name, Reported, Desired, ReportedTime};
  }
};

struct DeviceParamColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at", Uid = "uid",
      Name = "name", Param = "param";
  constexpr std::array<Col, 6> All() const {
    return {Id, CreateAt, UpdateAt, Uid, Name, Param};
  }
};

// Source stands where the shadow and param records have Name.
struct DeviceStatusColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at", Uid = "uid",
      Source = "source", Reported = "reported", ReportedTime = "reported_time";
  constexpr std::array<Col, 7> All() const {
    return {Id, CreateAt, UpdateAt, Uid, Source, Reported, ReportedTime};
  }
};

struct DeviceGroupColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at", Uid = "uid",
      Sid = "sid", SidGroup = "sid_group";
  constexpr std::array<Col, 6> All() const {
    return {Id, CreateAt, UpdateAt, Uid, Sid, SidGroup};
  }
};

// Type comes before Uid here, unlike in DeviceColumns; both the members and All() keep that order.
struct DeviceLogColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at", Type = "type",
      Uid = "uid", LogType = "log_type", Content = "content", Time = "time";
  constexpr std::array<Col, 8> All() const {
    return {Id, CreateAt, UpdateAt, Type, Uid, LogType, Content, Time};
  }
};

// A link has two ends and so no Uid member: a condition must choose FromUid or ToUid, and one
// written with Uid does not compile.
struct DeviceLinkColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at",
      FromUid = "from_uid", ToUid = "to_uid", Param = "param",
      Properties = "properties";
  constexpr std::array<Col, 7> All() const {
    return {Id, CreateAt, UpdateAt, FromUid, ToUid, Param, Properties};
  }
};

// There is no Uid here either, as a firmware row belongs to a type, series and version rather than
// to one device. The type column is "device_type", not "type" as in the device and log tables.
struct DeviceFirmwareColumns {
  Col Id = "id", CreateAt = "create_at", UpdateAt = "update_at",
      DeviceType = "device_type", Series = "series", Version = "version",
      Data = "data", Checksum = "checksum";
  constexpr std::array<Col, 8> All() const {
    return {Id,     CreateAt, UpdateAt, DeviceType,
            Series, Version,  Data,     Checksum};
  }
};

}  // namespace vek::iot::dao
