/*
 * Turns single result rows into the row records of the device tables, one function for each
 * record. Each function sets up a Reader on the rows and the index, has Meta fill the id and the
 * two time columns, then copies the other columns through the table's column-name record. Lookup
 * is by name, so a query may read its columns in any order or only some of them. Nothing is kept
 * between calls.
 */
#include "internal/iot/dao/dao.h"

namespace vek::iot::dao {

namespace {

// Reads column `col` of row `i`; absent columns and NULL give zero values.
struct Reader {
  // A reference, not a copy: a Reader lives only inside one Read call, while the caller's rows do.
  const db::Rows& rows;
  size_t i;
  std::string Text(Col col) const { return db::AsText(rows.At(i, col)); }
  int64_t Int(Col col) const { return db::AsInt(rows.At(i, col)); }
  // Booleans are read as integers, so 1 gives true and both 0 and NULL give false.
  bool Bool(Col col) const { return Int(col) != 0; }
  // Keeps NULL apart from 0, which Int cannot: a stored 0 gives 0, a NULL gives no value.
  std::optional<int64_t> OptInt(Col col) const {
    const db::Value& v = rows.At(i, col);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return db::AsInt(v);
  }
  // A template because the column records share no base class; it needs only members named Id,
  // CreateAt and UpdateAt. The row records do share ddl::RowMeta.
  template <typename C>
  void Meta(const C& c, ddl::RowMeta& m) const {
    m.id = Int(c.Id);
    m.create_at = Text(c.CreateAt);
    m.update_at = Text(c.UpdateAt);
  }
};

}  // namespace

ddl::Device ReadDevice(const db::Rows& rows, size_t i) {
  static constexpr DeviceColumns c;
  Reader r{rows, i};
  ddl::Device d;
  r.Meta(c, d);
  d.uid = r.Text(c.Uid);
  d.decimal_uid = r.Text(c.DecimalUid);
  d.name = r.Text(c.Name);
  d.type = r.Int(c.Type);
  d.protocol = r.Text(c.Protocol);
  d.online = r.Bool(c.Online);
  d.online_time = r.Int(c.OnlineTime);
  d.series = r.Text(c.Series);
  d.version = r.Text(c.Version);
  d.product = r.Text(c.Product);
  d.extent_product = r.Text(c.ExtentProduct);
  // The one optional column: a power of 0 is a real value and must not look like one that was not
  // set.
  d.power = r.OptInt(c.Power);
  d.manufacture_date = r.Text(c.ManufactureDate);
  d.number = r.Int(c.Number);
  d.number_group = r.Text(c.NumberGroup);
  d.sid_group = r.Text(c.SidGroup);
  d.sid = r.Int(c.Sid);
  d.need_restart = r.Bool(c.NeedRestart);
  d.user_data = r.Text(c.UserData);
  return d;
}

ddl::DeviceShadow ReadDeviceShadow(const db::Rows& rows, size_t i) {
  static constexpr DeviceShadowColumns c;
  Reader r{rows, i};
  ddl::DeviceShadow s;
  r.Meta(c, s);
  s.uid = r.Text(c.Uid);
  s.name = r.Text(c.Name);
  s.reported = r.Text(c.Reported);
  s.desired = r.Text(c.Desired);
  s.reported_time = r.Int(c.ReportedTime);
  return s;
}

ddl::DeviceParam ReadDeviceParam(const db::Rows& rows, size_t i) {
  static constexpr DeviceParamColumns c;
  Reader r{rows, i};
  ddl::DeviceParam p;
  r.Meta(c, p);
  p.uid = r.Text(c.Uid);
  p.name = r.Text(c.Name);
  p.param = r.Text(c.Param);
  return p;
}

ddl::DeviceStatus ReadDeviceStatus(const db::Rows& rows, size_t i) {
  static constexpr DeviceStatusColumns c;
  Reader r{rows, i};
  ddl::DeviceStatus s;
  r.Meta(c, s);
  s.uid = r.Text(c.Uid);
  s.source = r.Text(c.Source);
  s.reported = r.Text(c.Reported);
  s.reported_time = r.Int(c.ReportedTime);
  return s;
}

ddl::DeviceLog ReadDeviceLog(const db::Rows& rows, size_t i) {
  static constexpr DeviceLogColumns c;
  Reader r{rows, i};
  ddl::DeviceLog l;
  r.Meta(c, l);
  l.type = r.Int(c.Type);
  l.uid = r.Text(c.Uid);
  l.log_type = r.Text(c.LogType);
  l.content = r.Text(c.Content);
  l.time = r.Int(c.Time);
  return l;
}

ddl::DeviceLink ReadDeviceLink(const db::Rows& rows, size_t i) {
  static constexpr DeviceLinkColumns c;
  Reader r{rows, i};
  ddl::DeviceLink l;
  r.Meta(c, l);
  l.from_uid = r.Text(c.FromUid);
  l.to_uid = r.Text(c.ToUid);
  l.param = r.Text(c.Param);
  l.properties = r.Text(c.Properties);
  return l;
}

ddl::DeviceFirmware ReadDeviceFirmware(const db::Rows& rows, size_t i) {
  static constexpr DeviceFirmwareColumns c;
  Reader r{rows, i};
  ddl::DeviceFirmware f;
  r.Meta(c, f);
  f.device_type = r.Int(c.DeviceType);
  f.series = r.Text(c.Series);
  f.version = r.Text(c.Version);
  // The content may come back as a blob or as text, and both give the same bytes. With any other
  // value, such as NULL, data stays empty.
  const db::Value& data = rows.At(i, c.Data);
  if (const auto* b = std::get_if<db::Blob>(&data)) {
    f.data = b->bytes;
  } else if (const auto* s = std::get_if<std::string>(&data)) {
    f.data.assign(s->begin(), s->end());
  }
  f.checksum = r.Text(c.Checksum);
  return f;
}

}  // namespace vek::iot::dao
