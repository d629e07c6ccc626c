/*
 * Stores firmware images, lists the versions on offer, and records which version each device runs
 * and which one it is expected to run. Listing and fetching first read a setting that picks the
 * source: the local firmware table or the remote client. Expected versions live in the config
 * service, one setting per device kind and series. Reported versions are written to the device row
 * by a background task, with a short-lived cache entry that holds back repeated reports.
 */
#include "internal/iot/logic/device/firmware.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/core/log.h"
#include "common/core/var.h"
#include "common/utils/version/version.h"
#include "internal/iot/dao/dao.h"
#include "internal/iot/logic/device/errors.h"
#include "internal/service/services.h"

namespace vek::iot::device {

namespace {

// How long an unchanged report is skipped before the device row is written again.
constexpr std::chrono::seconds kReportedVersionTtl{60};
constexpr char kAutoSeries[] = "TDOA";
constexpr char kNoFirmware[] = "固件不存在";

const dao::DeviceFirmwareColumns kFw;
const dao::DeviceColumns kDev;

std::string S(std::string_view col) { return std::string(col); }

int64_t KindNumber(DeviceType kind) { return static_cast<int64_t>(kind); }

// A release build's last dotted part is "0".
bool IsRelease(const std::string& version) {
  // "1.2.0" ends in "0" and is a release, "1.2.10" ends in "10" and is not. Without a dot the
  // whole text is compared.
  const auto dot = version.rfind('.');
  return version.substr(dot == std::string::npos ? 0 : dot + 1) == "0";
}

// The anchor minimum comes first and holds even in debug mode. After that, tags are offered every
// version, and other kinds only releases unless `debug` is set.
bool Offered(DeviceType kind, const std::string& version, bool debug) {
  if (kind == DeviceType::kAnchor &&
      utils::ToIntVersion(version) < kMinAnchorFirmware) {
    return false;
  }
  return debug || kind == DeviceType::kTag || IsRelease(version);
}

// A document that is not an object, a missing member and a member that is not a string all give
// "", so callers need no checks of their own.
std::string TextMember(const Json& doc, const char* name) {
  if (!doc.is_object()) return "";
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The kind number comes straight after the prefix, and QueryExpectFirmware relies on that order to
// select one kind. Change the two together.
std::string ExpectFirmwareKey(DeviceType kind, const std::string& series) {
  return fmt::format("{}{}.{}", kExpectFirmwarePrefix, KindNumber(kind),
                     series);
}

// `debug_mode` may be empty and then counts as off; `run` is called without such a check.
FirmwareStore::FirmwareStore(std::shared_ptr<rdbms::Rdbms> rdbms,
                             cache::Cache cache,
                             std::shared_ptr<FirmwareClient> client,
                             std::function<bool()> debug_mode, TaskRunner run)
    : rdbms_(std::move(rdbms)),
      cache_(std::move(cache)),
      client_(std::move(client)),
      debug_mode_(std::move(debug_mode)),
      run_(std::move(run)) {}

// Without the setting, or when it is not an object or lacks "useLocal", the remote client is the
// source. A failed config query is returned as an error rather than taken as false.
Result<bool> FirmwareStore::UseLocal(const Context& ctx) {
  system::QueryConfigOutput out;
  RETURN_IF_ERROR(
      service::Config().QueryCacheConfig(ctx, {{kFirmwareSourceKey}, ""}, out));
  for (const auto& rec : out.records) {
    if (rec.key != kFirmwareSourceKey || !rec.value.is_object()) continue;
    auto it = rec.value.find("useLocal");
    if (it != rec.value.end()) return Var(*it).Bool();
  }
  return false;
}

Status FirmwareStore::AddFirmware(const Context& ctx,
                                  const model::AddDeviceFirmwareInput& in) {
  // Copied into a blob of bytes, the form that GetFirmware looks for first when it reads the
  // column back.
  db::Blob data{std::vector<uint8_t>(in.Data.begin(), in.Data.end())};
  // Series and version identify the row, so adding the same pair again replaces its kind, data and
  // checksum instead of creating a second row.
  RETURN_IF_ERROR(rdbms_->daos().firmware.Ctx(ctx).Upsert(
      {{S(kFw.DeviceType), KindNumber(in.DeviceType)},
       {S(kFw.Series), in.Series},
       {S(kFw.Version), in.Version},
       {S(kFw.Data), std::move(data)},
       {S(kFw.Checksum), in.CheckSum}},
      {S(kFw.Series), S(kFw.Version)},
      {S(kFw.DeviceType), S(kFw.Data), S(kFw.Checksum)}));
  return OkStatus();
}

Result<model::QueryDeviceFirmwareOutput> FirmwareStore::QueryFirmware(
    const Context& ctx, const model::QueryFirmwareInput& in) {
  // The series come from the devices on record, so firmware for a series that no device of this
  // kind has is not listed.
  ASSIGN_OR_RETURN(
      auto devices,
      rdbms_->daos()
          .device.Ctx(ctx)
          .Where(dao::Cond::Eq(kDev.Type, KindNumber(in.DeviceType))
                     .And(dao::Cond::Ne(kDev.Series, "")))
          .Fields({S(kDev.Series)})
          .All());
  std::vector<std::string> series;
  std::set<std::string> seen;
  for (size_t i = 0; i < devices.rows.size(); ++i) {
    std::string s = db::AsText(devices.At(i, kDev.Series));
    // Keeps the first occurrence of each series: rows A, B, A give A, B.
    if (!s.empty() && seen.insert(s).second) series.push_back(std::move(s));
  }
  model::QueryDeviceFirmwareOutput out;
  // With no series to ask about, neither the setting nor a source is consulted.
  if (series.empty()) return out;

  ASSIGN_OR_RETURN(const bool local, UseLocal(ctx));
  // The local table is listed in full: the Offered filter does not apply here, and the notices
  // stay empty.
  if (local) {
    auto rows =
        rdbms_->daos()
            .firmware.Ctx(ctx)
            .Where(dao::Cond::Eq(kFw.DeviceType, KindNumber(in.DeviceType))
                       .And(dao::Cond::In(kFw.Series, series)))
            .Fields({S(kFw.Series), S(kFw.Version)})
            .OrderBy(kFw.Id)
            .All();
    if (!rows) return InternalError(rows.error());
    // The map puts the series in alphabetical order, while the versions within each keep the row
    // order by id.
    std::map<std::string, std::vector<std::string>> by_series;
    for (size_t i = 0; i < rows->rows.size(); ++i) {
      by_series[db::AsText(rows->At(i, kFw.Series))].push_back(
          db::AsText(rows->At(i, kFw.Version)));
    }
    for (auto& [s, versions] : by_series) {
      out.Records.push_back({s, std::move(versions), {}, s == kAutoSeries});
    }
    return out;
  }

  ASSIGN_OR_RETURN(auto answer, client_->List(ctx, in.DeviceType, series));
  // Read once, so that the whole answer is filtered under the same mode.
  const bool debug = debug_mode_ && debug_mode_();
  for (auto& rec : answer.Records) {
    model::FirmwareSeries kept{rec.Series, {}, {}, rec.Series == kAutoSeries};
    for (size_t i = 0; i < rec.Versions.size(); ++i) {
      // Outside debug mode, a gateway series with 1.2.0 and 1.2.3 keeps only 1.2.0, because 1.2.3
      // does not end in "0".
      if (!Offered(in.DeviceType, rec.Versions[i], debug)) continue;
      kept.Versions.push_back(rec.Versions[i]);
      // Pushed together with the version so that both lists keep matching indexes; a version
      // beyond the end of the notices gets "".
      kept.Notices.push_back(i < rec.Notices.size() ? rec.Notices[i] : "");
    }
    // A series whose versions were all filtered out is left out rather than listed empty.
    if (!kept.Versions.empty()) out.Records.push_back(std::move(kept));
  }
  return out;
}

Status FirmwareStore::UpdateFirmware(
    const Context& ctx, const model::UpdateDeviceFirmwareInput& in) {
  const std::string key = kFirmwareVersionKeyPrefix + in.Uid;
  const std::string value = in.Series + "-" + in.Version;
  auto stored = cache_->Get(ctx, key);
  // The cache holds the last written "series-version". An equal report within 60 s ends here
  // without touching the database; a different one, or one after the expiry, goes on.
  if (stored && *stored && (*stored)->String() == value) return OkStatus();
  // The task may run after this call has returned, so it captures copies and uses its own Context
  // instead of the caller's references.
  run_([rdbms = rdbms_, cache = cache_, key, value, uid = in.Uid,
        series = in.Series, version = in.Version]() mutable {
    try {
      rdbms::DeviceUpdate update;
      update.Series = series;
      update.Version = version;
      Context bg;
      // The cache entry is set only after the row is written. After a failed write it is left
      // alone, so the next report tries again.
      if (auto s = rdbms->UpdateDevice(bg, uid, update); !s) {
        VLOG_WARN("update firmware expect {}", s.error().ToString());
        return;
      }
      (void)cache->Set(bg, key, Var(value), kReportedVersionTtl);
    } catch (const std::exception& e) {
      // Caught and logged here because the caller has no way to receive an exception from the
      // task.
      VLOG_WARN("update firmware expect {}", e.what());
    } catch (...) {
      VLOG_WARN("update firmware expect unknown exception");
    }
  });
  // A failed cache read does not hold back the update: the task is already handed over by the time
  // the error is returned.
  if (!stored) return stored.error();
  return OkStatus();
}

Status FirmwareStore::UpdateExpectFirmware(
    const Context& ctx, const model::UpdateExpectFirmwareInput& in) {
  // Kind and series are stored in the value as well as in the key, so QueryExpectFirmware can read
  // them without taking the key apart.
  Json value = {{"version", in.Version},
                {"series", in.Series},
                {"deviceType", KindNumber(in.DeviceType)}};
  return service::Config().UpsetConfig(
      ctx, {ExpectFirmwareKey(in.DeviceType, in.Series), std::move(value)});
}

Result<model::QueryExpectFirmwareOutput> FirmwareStore::QueryExpectFirmware(
    const Context& ctx, const model::QueryExpectFirmwareInput& in) {
  std::string prefix = kExpectFirmwarePrefix;
  // A kind number of 0 or less adds nothing to the prefix, so the expected versions of all kinds
  // are returned.
  if (KindNumber(in.DeviceType) > 0) {
    prefix += std::to_string(KindNumber(in.DeviceType));
  }
  ASSIGN_OR_RETURN(auto settings,
                   service::Config().QueryConfig(ctx, {{}, prefix}));
  model::QueryExpectFirmwareOutput out;
  for (const auto& rec : settings.records) {
    const Json& v = rec.value;
    // Settings without content are skipped; one that merely lacks a version is still listed, with
    // "" as its version.
    if (!v.is_object() || v.empty()) continue;
    model::FirmwareVersion fv;
    fv.Version = TextMember(v, "version");
    fv.Series = TextMember(v, "series");
    auto kind = v.find("deviceType");
    if (kind != v.end())
      fv.DeviceType = static_cast<DeviceType>(Var(*kind).Int());
    out.Versions.push_back(std::move(fv));
  }
  return out;
}

Result<model::LoadExpectFirmwareOutput> FirmwareStore::LoadExpectFirmware(
    const Context& ctx, const model::LoadExpectFirmwareInput& in) {
  ASSIGN_OR_RETURN(auto setting,
                   service::Config().LoadConfig(
                       ctx, {ExpectFirmwareKey(in.DeviceType, in.Series)}));
  // A setting without a text "version" gives an empty version, not an error.
  return model::LoadExpectFirmwareOutput{TextMember(setting.value, "version")};
}

Result<FirmwareImage> FirmwareStore::GetFirmware(const Context& ctx,
                                                 DeviceType kind,
                                                 const std::string& series,
                                                 const std::string& version) {
  ASSIGN_OR_RETURN(const bool local, UseLocal(ctx));
  // The client's answer, including its error, is passed on as it is.
  if (!local) return client_->Image(ctx, kind, series, version);
  auto rows = rdbms_->daos()
                  .firmware.Ctx(ctx)
                  .Where(dao::Cond::Eq(kFw.DeviceType, KindNumber(kind))
                             .And(dao::Cond::Eq(kFw.Series, series))
                             .And(dao::Cond::Eq(kFw.Version, version)))
                  .Fields({S(kFw.Data), S(kFw.Checksum)})
                  .Page(1, 0)
                  .All();
  if (!rows) return InternalError(rows.error());
  // A missing image is reported as the caller's invalid parameter, while a failed query above is
  // an internal error.
  if (rows->rows.empty()) return Error(Code::kInvalidParameter, kNoFirmware);
  FirmwareImage image;
  const db::Value& data = rows->At(0, kFw.Data);
  // The column may come back as a blob or as another value type; a blob is copied byte for byte,
  // anything else is taken as text.
  if (const auto* blob = std::get_if<db::Blob>(&data)) {
    image.Data.assign(blob->bytes.begin(), blob->bytes.end());
  } else {
    image.Data = db::AsText(data);
  }
  image.CheckSum = db::AsText(rows->At(0, kFw.Checksum));
  return image;
}

}  // namespace vek::iot::device
