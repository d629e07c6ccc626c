/*
 * Answers the settings interface from the in-memory map, with each operation holding mu_ for its
 * whole run. Add and UpsetConfig send what they store through RoundTrip, so a value takes the type
 * its stored text decodes to before a later read sees it. The failure switches are checked before
 * the map is read or changed, so a failing write leaves the settings as they were.
 */
#include "internal/service/testing/fake_config.h"

#include <set>

namespace vek::testing {

namespace {

using Json = system::Json;

// `value` as the table gives it back, or kInvalidParameter when it has no
// stored form.
Result<Json> RoundTrip(const Json& value) {
  ASSIGN_OR_RETURN(std::string text, system::EncodeConfigValue(value));
  return system::DecodeConfigValue(text);
}

Error FailedRead(Code code) {
  return Error(code, "", "settings table read failed");
}
Error FailedWrite(Code code) {
  return Error(code, "", "settings table write failed");
}

}  // namespace

Status FakeConfig::Add(const Context&, const system::AddConfigInput& in) {
  std::lock_guard lock(mu_);
  if (fail_writes) return FailedWrite(Code::kDbOperationError);
  // Entries are merged into a copy, so a value that cannot be encoded fails the call with nothing
  // stored. A key given twice meets the result of its first entry here.
  std::map<std::string, Json> next = values;
  for (const auto& c : in.configs) {
    auto it = next.find(c.key);
    Json value;
    if (it == next.end()) {
      value = c.value;
    } else if (it->second.is_object() && c.value.is_object()) {
      // Exactly the default's members, each keeping its stored value.
      value = Json::object();
      // Stored {"a":1,"x":2} with default {"a":5,"b":3} becomes {"a":1,"b":3}: a keeps its stored
      // value, b is filled in and x is dropped.
      for (auto d = c.value.begin(); d != c.value.end(); ++d) {
        auto s = it->second.find(d.key());
        value[d.key()] = s != it->second.end() ? *s : d.value();
      }
    } else {
      continue;  // a stored scalar or list stays
    }
    ASSIGN_OR_RETURN(next[c.key], RoundTrip(value));
  }
  values = std::move(next);  // one write for all entries
  return OkStatus();
}

Status FakeConfig::DeleteConfig(const Context&,
                                const system::DeleteConfigInput& in) {
  std::lock_guard lock(mu_);
  if (fail_writes) return FailedWrite(Code::kInternalError);
  for (const auto& k : in.keys) values.erase(k);
  return OkStatus();
}

Result<system::LoadConfigOutput> FakeConfig::LoadConfig(
    const Context&, const system::LoadConfigInput& in) {
  std::lock_guard lock(mu_);
  if (fail_reads) return FailedRead(Code::kDbOperationError);
  auto it = values.find(in.key);
  return system::LoadConfigOutput{it == values.end() ? Json() : it->second,
                                  Json()};
}

Status FakeConfig::QueryCacheConfig(const Context&,
                                    const system::QueryConfigInput& in,
                                    system::QueryConfigOutput& out) {
  std::lock_guard lock(mu_);
  // Cleared before the failure check, so a failed read leaves no records from an earlier call in
  // the caller's output.
  out.records.clear();
  if (fail_reads) return FailedRead(Code::kInternalError);
  std::set<std::string> seen;
  for (const auto& k : in.keys) {
    // Records follow the first appearance of their keys: b, a, b gives b, then a.
    if (!seen.insert(k).second) continue;
    auto it = values.find(k);
    if (it != values.end()) out.records.push_back({k, it->second, Json()});
  }
  return OkStatus();
}

Result<system::QueryConfigOutput> FakeConfig::QueryConfig(
    const Context&, const system::QueryConfigInput& in) {
  std::lock_guard lock(mu_);
  if (fail_reads) return FailedRead(Code::kDbOperationError);
  system::QueryConfigOutput out;
  if (!in.keys.empty()) {
    // The set sorts the keys and drops repeats; when keys are given, the prefix is ignored.
    const std::set<std::string> keys(in.keys.begin(), in.keys.end());
    for (const auto& k : keys) {
      auto it = values.find(k);
      if (it != values.end()) out.records.push_back({k, it->second, Json()});
    }
    return out;
  }
  for (const auto& [k, v] : values) {
    // An empty prefix matches every key, so a query with neither keys nor prefix lists the whole
    // map.
    if (k.starts_with(in.prefix)) out.records.push_back({k, v, Json()});
  }
  return out;
}

Status FakeConfig::UpsetConfig(const Context&,
                               const system::UpsetConfigInput& in) {
  std::lock_guard lock(mu_);
  if (fail_writes) return FailedWrite(Code::kDbOperationError);
  ASSIGN_OR_RETURN(values[in.key], RoundTrip(in.value));
  return OkStatus();
}

}  // namespace vek::testing
