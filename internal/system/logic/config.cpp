/*
 * Settings go to and from the table through the DAO: values are encoded to text on the way in and
 * decoded on the way out. QueryCacheConfig asks the memory store first and goes to QueryConfig
 * only for the keys it lacks, then fills the store from the answer. UpsetConfig is the one write
 * that also touches a cached entry. A write raises the generation counter only once the DAO has
 * succeeded, so a failed write leaves it as it was.
 */
#include "internal/system/logic/config.h"

#include <map>
#include <set>

namespace vek::system {

namespace {

Config FromRow(const dao::ConfigRow& r) {
  return {r.key, DecodeConfigValue(r.value),
          DecodeConfigProperties(r.properties)};
}

// The value registration writes for a stored object: exactly the default's
// members, each keeping the stored value when the stored object has it.
Json MergeOneLevel(const Json& def, const Json& stored) {
  // With defaults {"port":8080,"host":"h"} and stored {"port":9090,"extra":1} the result is
  // {"port":9090,"host":"h"}. A nested object is taken whole from the stored side, not merged
  // further.
  Json out = Json::object();
  for (auto it = def.begin(); it != def.end(); ++it) {
    auto s = stored.find(it.key());
    out[it.key()] = s != stored.end() ? *s : it.value();
  }
  return out;
}

}  // namespace

Status sConfig::Add(const Context& ctx, const AddConfigInput& in) {
  std::vector<std::string> keys;
  keys.reserve(in.configs.size());
  for (const auto& c : in.configs) keys.push_back(c.key);
  QueryConfigInput q;
  q.keys = keys;
  // This must come before the query: with no keys and no prefix QueryConfig reads the whole table.
  if (keys.empty()) return OkStatus();
  ASSIGN_OR_RETURN(QueryConfigOutput stored_out, QueryConfig(ctx, q));
  std::map<std::string, Json> stored;
  for (auto& r : stored_out.records) stored[r.key] = std::move(r.value);

  std::vector<dao::ConfigRow> rows;
  for (const auto& c : in.configs) {
    Json value;
    auto it = stored.find(c.key);
    if (it == stored.end()) {
      value = c.value;
    } else if (it->second.is_object() && c.value.is_object()) {
      value = MergeOneLevel(c.value, it->second);
    } else {
      // A stored scalar or list is the user's choice: keep it as it is.
      continue;
    }
    ASSIGN_OR_RETURN(std::string text, EncodeConfigValue(value));
    rows.push_back(
        {c.key, std::move(text), EncodeConfigProperties(c.properties)});
  }
  // One call writes all rows, so a failing row undoes the others. The list may be empty here when
  // each entry was skipped.
  RETURN_IF_ERROR(dao_->UpsertAll(ctx, rows));
  ++generation_;
  return OkStatus();
}

Status sConfig::DeleteConfig(const Context& ctx, const DeleteConfigInput& in) {
  Status s = dao_->Delete(ctx, in.keys);
  if (!s) return Error(Code::kInternalError, "", s.error().ToString());
  ++generation_;
  return OkStatus();
}

Result<LoadConfigOutput> sConfig::LoadConfig(const Context& ctx,
                                             const LoadConfigInput& in) {
  ASSIGN_OR_RETURN(std::optional<std::string> text,
                   dao_->LoadValue(ctx, in.key));
  LoadConfigOutput out;
  // An absent key is a success with the value left at its default, and properties are not loaded
  // for any key.
  if (text) out.value = DecodeConfigValue(*text);
  return out;
}

Status sConfig::QueryCacheConfig(const Context& ctx, const QueryConfigInput& in,
                                 QueryConfigOutput& out) {
  out.records.clear();
  std::vector<std::string> keys;
  std::vector<std::string> cache_keys;
  std::set<std::string> seen;
  for (const auto& k : in.keys) {
    // A repeated key keeps its first place: a, b, a is read as a, b and gives one record each.
    if (!seen.insert(k).second) continue;
    keys.push_back(k);
    cache_keys.push_back(ConfigCacheKey(k));
  }
  if (keys.empty()) return OkStatus();

  auto cached = cache_->MGet(ctx, cache_keys);
  if (!cached)
    return Error(Code::kInternalError, "", cached.error().ToString());
  std::vector<std::string> missing;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = cached->find(cache_keys[i]);
    if (it == cached->end()) {
      missing.push_back(keys[i]);
      continue;
    }
    // A placeholder also yields a record, with a null value. Hits carry null properties, as only
    // the value is cached.
    out.records.push_back({keys[i], it->second.json(), nullptr});
  }
  if (missing.empty()) return OkStatus();

  QueryConfigInput q;
  q.keys = missing;
  auto rows = QueryConfig(ctx, q);
  if (!rows) return Error(Code::kInternalError, "", rows.error().ToString());
  // Placeholders are written only when none of the missing keys has a row. If some do, the absent
  // ones stay uncached and are looked up again next time.
  if (rows->records.empty()) {
    // Known absent: later reads answer from the cache instead of the table.
    for (const auto& k : missing)
      RETURN_IF_ERROR(cache_->Set(ctx, ConfigCacheKey(k), Var(), {}));
    return OkStatus();
  }
  for (auto& r : rows->records) {
    RETURN_IF_ERROR(cache_->Set(ctx, ConfigCacheKey(r.key), Var(r.value), {}));
    out.records.push_back(std::move(r));
  }
  return OkStatus();
}

Result<QueryConfigOutput> sConfig::QueryConfig(const Context& ctx,
                                               const QueryConfigInput& in) {
  std::vector<dao::ConfigRow> rows;
  // Keys win over the prefix; a request with neither gets the whole table.
  if (!in.keys.empty()) {
    ASSIGN_OR_RETURN(rows, dao_->ByKeys(ctx, in.keys));
  } else if (!in.prefix.empty()) {
    ASSIGN_OR_RETURN(rows, dao_->ByPrefix(ctx, in.prefix));
  } else {
    ASSIGN_OR_RETURN(rows, dao_->All(ctx));
  }
  QueryConfigOutput out;
  out.records.reserve(rows.size());
  for (const auto& r : rows) out.records.push_back(FromRow(r));
  return out;
}

Status sConfig::UpsetConfig(const Context& ctx, const UpsetConfigInput& in) {
  ASSIGN_OR_RETURN(std::string text, EncodeConfigValue(in.value));
  RETURN_IF_ERROR(dao_->UpsertValue(ctx, in.key, text));
  // Only an existing entry (value or placeholder) is refreshed, and with the
  // value as given: a later cached read sees what the writer wrote.
  auto updated = cache_->Update(ctx, ConfigCacheKey(in.key), Var(in.value));
  // The row is already written, so the counter rises even when the cache update failed.
  ++generation_;
  if (!updated) return updated.error();
  return OkStatus();
}

}  // namespace vek::system
