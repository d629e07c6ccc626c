/*
 * Takes in device status reports, keeps the latest document per uid and source in the cache, and
 * decides which of them go on to the database. UpdateStatus is the write path: it claims a
 * short-lived limit key, compares the encoded document with the cached one, hands column changes
 * to the task runner and due rows to the batch writer, then stores the new cache entry.
 * LoadCacheSomeStatus reads that entry back, while the other queries go to the tables and can
 * therefore lag behind the cache. The limit key has to be claimed first, since it keeps two
 * reports of one pair from working on the same entry.
 */
#include "internal/iot/logic/device/status_reports.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "common/core/log.h"
#include "common/utils/json/encode.h"
#include "common/utils/json/json.h"
#include "common/utils/json/parse.h"

namespace vek::iot::device {

Status RdbmsStatusTables::BatchUpdateDeviceStatus(
    const Context& ctx, const std::vector<model::DeviceStatus>& rows) {
  return rdbms_->BatchUpdateDeviceStatus(ctx, rows);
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

// tables_ is declared before writer_, so it is already set when the writer's callback copies it;
// the tables parameter has been moved from by then and must not be used there. The copied pointer
// lets the callback work without referring to this object.
StatusReports::StatusReports(cache::Cache cache, const Clock& clock,
                             std::shared_ptr<StatusTables> tables,
                             TaskRunner run, StatusWriterOptions writer,
                             bool start_writer)
    : cache_(std::move(cache)),
      clock_(clock),
      tables_(std::move(tables)),
      run_(std::move(run)),
      writer_(
          clock,
          [tables = tables_](const Context& ctx,
                             const std::vector<model::DeviceStatus>& rows) {
            return tables->BatchUpdateDeviceStatus(ctx, rows);
          },
          writer) {
  // Started in the body, once every member is built.
  if (start_writer) writer_.Start();
}

// Wraps the persistence in the table adapter and delegates, so both constructors share one setup.
StatusReports::StatusReports(cache::Cache cache, const Clock& clock,
                             std::shared_ptr<rdbms::Rdbms> rdbms,
                             TaskRunner run, StatusWriterOptions writer,
                             bool start_writer)
    : StatusReports(std::move(cache), clock,
                    std::make_shared<RdbmsStatusTables>(std::move(rdbms)),
                    std::move(run), writer, start_writer) {}

namespace {

constexpr std::chrono::seconds kRateLimit{1};
constexpr int64_t kChangedWriteGapMs = 3000;

// "<prefix><uid>_<source>" in one allocation.
std::string PairKey(std::string_view prefix, const std::string& uid,
                    const std::string& source) {
  std::string key;
  // The 1 is for the underscore. For uid "D1" and source "Power" the status key takes 18 + 2 + 1 +
  // 5 = 26 characters.
  key.reserve(prefix.size() + uid.size() + 1 + source.size());
  key.append(prefix).append(uid).append(1, '_').append(source);
  return key;
}

// Runs a background write; a failure raised inside it is logged at WARN with
// `what` ("... expect") and the failure's text.
void RunWarned(const char* what, const std::function<void()>& fn) {
  // Nothing thrown by fn gets past this function, so a failing write cannot disturb the runner.
  // The second handler covers thrown values that are not std::exception and so have no text to
  // log.
  try {
    fn();
  } catch (const std::exception& e) {
    VLOG_WARN("{} {}", what, e.what());
  } catch (...) {
    VLOG_WARN("{} unknown exception", what);
  }
}

using utils::Member;

// The device column a changed document of `source` sets, with the WARN text
// of its task; none for the other sources.
std::optional<std::pair<const char*, rdbms::DeviceUpdate>> ColumnUpdate(
    const std::string& source, const Json& doc, const std::string& text) {
  // Each branch fills a single field of the update and pairs it with its log text.
  rdbms::DeviceUpdate u;
  if (source == "Power") {
    u.Power = Var(Member(doc, "power")).Int64();
    return std::pair{"update power expect", std::move(u)};
  }
  if (source == "Product") {
    u.Product = Var(Member(doc, "product")).String();
    return std::pair{"update product expect", std::move(u)};
  }
  if (source == "ExtentProduct") {
    // The document key is "product" here too; the source alone decides which column is set.
    u.ExtentProduct = Var(Member(doc, "product")).String();
    return std::pair{"update extent product expect", std::move(u)};
  }
  if (source == "Restart") {
    u.NeedRestart = Var(Member(doc, "needRestart")).Bool();
    return std::pair{"update restart expect", std::move(u)};
  }
  if (source == "ManufactureDate") {
    // Takes the whole encoded document rather than one member of it.
    u.ManufactureDate = text;
    return std::pair{"update manufacture date expect", std::move(u)};
  }
  return std::nullopt;
}

}  // namespace

Status StatusReports::UpdateStatus(const Context& ctx,
                                   const model::UpdateStatusInput& in) {
  // Tested before the limit key is claimed, so an empty document does not use up the pair's one
  // report for that second.
  if (model::IsEmptyDocument(in.PartStatus)) return OkStatus();
  // Succeeds with true for the one call that creates the key. Nothing deletes it afterwards; its
  // expiry is what admits the next report.
  Result<bool> taken = cache_->SetIfNotExist(
      ctx, PairKey(kStatusLimitKeyPrefix, in.Uid, in.Source), Var(1),
      kRateLimit);
  if (!taken || !*taken) return OkStatus();

  ASSIGN_OR_RETURN(std::string text, utils::EncodeStandard(in.PartStatus));
  const std::string key = PairKey(kStatusKeyPrefix, in.Uid, in.Source);
  ASSIGN_OR_RETURN(std::optional<Var> cached, cache_->Get(ctx, key));
  // A view into the cached entry, not a copy, so cached must stay alive and unchanged until the
  // comparison below. With no usable entry it stays empty and written stays 0, so a first report
  // counts as changed and is due at once.
  std::string_view data;
  int64_t written = 0;
  if (cached && cached->json().is_object()) {
    const Json& j = cached->json();
    const Json& d = Member(j, "data");
    if (d.is_string()) data = d.get_ref<const std::string&>();
    written = Var(Member(j, "updateTime")).Int64();
  }

  // Read once, so the due checks, the row's time and the cached updateTime agree.
  const int64_t now = clock_.NowMs();
  bool write_table = false;
  if (text == data) {
    // The interval is in seconds and the times in milliseconds. With 60 s and a last write at
    // 100000, the row is due from 160001 on.
    write_table = written + in.SyncInterval.count() * 1000 < now;
  } else {
    // A changed document sets its column even when the table write below has to wait for the gap.
    if (auto column = ColumnUpdate(in.Source, in.PartStatus, text)) {
      // The task owns copies of all it needs and refers to neither this object nor the input,
      // because it may run after the call has returned. For the same reason it uses a fresh
      // Context.
      run_([tables = tables_, uid = in.Uid,
            column = std::move(*column)]() mutable {
        RunWarned(column.first, [&] {
          (void)tables->UpdateDevice(Context(), uid, column.second);
        });
      });
    }
    // With a last write at 10000, a change at 13000 still waits and one at 13001 is written.
    write_table = written + kChangedWriteGapMs < now;
  }
  if (write_table) {
    // The row carries Unix seconds, so 1700000000123 becomes 1700000000, while the cache keeps
    // milliseconds.
    writer_.Put({in.Uid, in.Source, in.PartStatus, now / 1000});
    // Moves only when a row is handed to the writer. Advancing it on each report would let a
    // document that changes every second push its own table write back forever.
    written = now;
  }
  // Stored for every accepted report, written to the table or not, so the next comparison is
  // against the latest report rather than the latest row. text is moved away here and must not be
  // read afterwards.
  Json value = {{"data", std::move(text)}, {"updateTime", written}};
  return cache_->Set(ctx, key, Var(std::move(value)), in.Timeout);
}

Result<model::LoadCacheSomeStatusOutput> StatusReports::LoadCacheSomeStatus(
    const Context& ctx, const model::LoadCacheSomeStatusInput& in) {
  ASSIGN_OR_RETURN(
      std::optional<Var> cached,
      cache_->Get(ctx, PairKey(kStatusKeyPrefix, in.Uid, in.Source)));
  model::LoadCacheSomeStatusOutput out;
  // A missing or unusable entry gives an output without a document; only a failing read is an
  // error.
  if (!cached || !cached->json().is_object() || cached->json().empty()) {
    return out;
  }
  const Json& data = Member(cached->json(), "data");
  if (!data.is_string() || data.get_ref<const std::string&>().empty()) {
    return out;
  }
  // Our own text, but a store shared with other writers is read guarded.
  Result<Json> doc = utils::ParseJson(data.get_ref<const std::string&>());
  // Text that does not parse also leaves the record unset instead of failing the call.
  if (doc) out.Record = std::move(*doc);
  return out;
}

Result<model::LoadSomeStatusOutput> StatusReports::LoadSomeStatus(
    const Context& ctx, const model::LoadSomeStatusInput& in) {
  ASSIGN_OR_RETURN(std::vector<model::DeviceStatus> rows,
                   tables_->LoadDeviceSomeStatus(ctx, in.Uid, in.Sources));
  return model::LoadSomeStatusOutput{std::move(rows)};
}

Result<model::SearchSomeStatusOutput> StatusReports::SearchSomeStatus(
    const Context& ctx, const model::SearchSomeStatusInput& in) {
  return tables_->SearchDeviceSomeStatus(ctx, in);
}

Result<model::QueryProductOutput> StatusReports::QueryProduct(
    const Context& ctx, const model::QueryProductInput& in) {
  constexpr dao::DeviceColumns kDev;
  model::SearchDevicesInput search;
  search.page_size = 0;  // every match
  search.Uids = in.Uids;
  // The uid is read too: it keys the map.
  ASSIGN_OR_RETURN_AS(
      model::SearchDevicesOutput found,
      tables_->SearchDevice(ctx,
                            {std::string(kDev.Uid), std::string(kDev.Product),
                             std::string(kDev.ExtentProduct)},
                            search),
      Code::kInternalError);
  model::QueryProductOutput out;
  // Returns before the map is created, so callers can tell "nothing found" by the missing map.
  if (found.Records.empty()) return out;
  auto& records = out.Records.emplace();
  for (model::Device& d : found.Records) {
    // The uid is copied as the key and the two products are moved out of the row. If a uid came
    // twice, the later row would win.
    records[d.Uid] = {std::move(d.Product), std::move(d.ExtentProduct)};
  }
  return out;
}

}  // namespace vek::iot::device
