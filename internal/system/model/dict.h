// Records of the dictionaries: named lists of value/label pairs for the user
// interface, in the tables "system_dict" and "system_dict_item".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/map/hmap.h"

namespace vek::system {

inline constexpr char kDictTable[] = "system_dict";
inline constexpr char kDictItemTable[] = "system_dict_item";

struct Dict {
  std::string code;
  std::string name;
  std::string describe;
  bool operator==(const Dict&) const = default;
};

struct DictItem {
  std::string code;
  std::string value;
  std::string label;
  int64_t order = 0;
  bool operator==(const DictItem&) const = default;
};

// An item as a dictionary lists it.
struct Item {
  std::string value;
  std::string label;
  bool operator==(const Item&) const = default;
};

using AddDictInput = Dict;
using UpdateDictInput = Dict;
using AddDictItemInput = DictItem;
using UpdateDictItemInput = DictItem;

struct LoadDictInput {
  std::string code;
};
struct DeleteDictInput {
  std::string code;
};
// The dictionary (empty fields when the code has no row) and its items in
// ascending order.
struct LoadDictOutput {
  Dict dict;
  std::vector<Item> records;
};
struct DeleteDictItemInput {
  std::string code;
  std::string value;
};
struct LoadDictLabelInput {
  std::string code;
  std::string value;
};
struct LoadDictLabelOutput {
  std::string label;
};
struct QueryDictLabelInput {
  std::string code;
  std::vector<std::string> value;  // not consulted: every item is labelled
};
// Value to label; no map at all when the code has no item.
struct QueryDictLabelOutput {
  std::optional<HMap<std::string, std::string>> labels;
};

}  // namespace vek::system
