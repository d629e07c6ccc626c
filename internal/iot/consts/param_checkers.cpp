/*
 * Assembles the table that ties each device document's name to one composed checker, and answers
 * lookups in it. Set, Range and OneOf shorten the rows. BuildTable runs once, inside
 * ParamCheckers, through which FindParamChecker and CheckDocument reach the table.
 */
#include "internal/iot/consts/param_checkers.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace vek::iot::consts {
namespace {

HMap<int64_t, bool> Set(std::initializer_list<int64_t> members) {
  HMap<int64_t, bool> set;
  for (int64_t m : members) set.Set(m, true);
  return set;
}

Checker Range(int64_t min, int64_t max) { return int64ScopeChecker(min, max); }

Checker OneOf(std::initializer_list<int64_t> members) {
  return enumScopeChecker(Set(members));
}

Checker UwbChecker() {
  return mapChecker({
      {"chan", OneOf({5, 9})},
      {"dataRate", Range(0, 2)},
      {"pdoaMode", OneOf({0, 1, 3})},
      {"phrMode", Range(0, 1)},
      {"phrRate", Range(0, 1)},
      {"rxCode", OneOf({9, 10, 11, 12})},
      {"txCode", OneOf({9, 10, 11, 12})},
      {"rxPac", Range(0, 3)},
      {"sfdType", Range(0, 3)},
      {"stsLen", Range(0, 6)},
      {"stsMode", OneOf({0, 1, 3, 8})},
      {"txPlen", OneOf({1, 2, 3, 4, 5, 6, 7, 9, 10, 13})},
  });
}

Checker TxPowerChecker() { return mapChecker({{"txPower", Range(0, 66)}}); }

CheckerTable BuildTable() {
  CheckerTable t;
  t.emplace("GatewayUwbParam", UwbChecker());
  t.emplace("TagUwbParam", UwbChecker());
  t.emplace("AnchorParam", TxPowerChecker());
  t.emplace("TagParam", TxPowerChecker());
  // Length comes first, so an overlong address gets the length error whatever its form.
  t.emplace("GatewayAddress",
            mapChecker({{"address", chainChecker({stringLenChecker(63),
                                                  addressChecker()})}}));
  // The first stage normalises mac and dns on their own, and the second is fed its result. With
  // the switch on, staticIpChecker does not look at dns, so without the first stage it would pass
  // unchecked.
  t.emplace("NetParam",
            chainChecker({mapChecker({{"mac", hexFixedLenChecker(6)},
                                      {"dns", ipChecker()}}),
                          staticIpChecker("enableStaticIp")}));
  t.emplace("TagDeviceParam", mapChecker({{"quietSleepDelay", Range(0, 7)},
                                          {"wakeupSendCount", Range(0, 3)},
                                          {"wakeupSendIntervalMs", Range(0, 3)},
                                          {"revOpenInterval", Range(0, 255)}}));
  return t;
}

}  // namespace

const CheckerTable& ParamCheckers() {
  // A function-local static is initialised once, even when threads race to the first call.
  static const CheckerTable table = BuildTable();
  return table;
}

const Checker* FindParamChecker(std::string_view name) {
  const CheckerTable& t = ParamCheckers();
  auto it = t.find(name);
  // The pointer leads into the static table, so callers do not own it and it stays valid until the
  // program's exit.
  return it == t.end() ? nullptr : &it->second;
}

Result<Json> CheckDocument(std::string_view name, const Json& value) {
  const Checker* c = FindParamChecker(name);
  if (c == nullptr) return value;
  return (*c)(name, value);
}

}  // namespace vek::iot::consts
