// Layout documents: the JSON description of a packed record.
//
// A layout is {"Metas": [field, ...]}. Each field object carries optional
// attributes and a kind key whose value is an object with the kind's own
// attributes. Every kind key present is kept (decoding and encoding try the
// kinds in different orders); unknown keys are ignored; numbers keep their
// JSON value. Layouts are parsed once and then shared read-only by any number
// of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bin_to_json/value.h"
#include "common/core/error.h"

namespace vek::bin {

struct FieldMeta;
using FieldList = std::vector<FieldMeta>;
using RefTable = std::map<std::string, FieldMeta>;
using TransTable = std::map<std::string, Value>;

struct StringKind {
  std::string codec;       // "hex", "base64", "c", anything else: raw
  std::string code_field;  // remembered name giving the codec when encoding
  bool upper = false;
};

struct ArrayKind {
  std::string lens_dp_n;
  std::string len_d;  // remembered element count (not the field's LenD)
  int64_t len = 0;
  int64_t bytes_len = 0;
  std::string join;
  std::shared_ptr<const FieldMeta> meta;
};

struct LensArrayKind {
  std::string lens_d;
  std::shared_ptr<const FieldMeta> meta;
};

struct FieldMeta {
  // Paths.
  std::string path, de_p, en_p;
  int64_t de_n = 0;
  // Lengths.
  int64_t bi_len = 0, by_len = 0;
  std::string len_d;
  int64_t len_d_limit = 0;
  // Remembering.
  std::string dp_n, de_dp_n, en_dp_n;
  double zoom = 0, scale = 0;
  std::optional<Value> de_dft, en_dft;
  TransTable trans, de_t, en_t;
  RefTable refs;
  std::string de_ref_field, en_ref_field;
  bool debug = false;

  // Kinds: each present flag has its own attributes below.
  bool k_bool = false, k_int = false, k_uint = false, k_f32 = false,
       k_f64 = false, k_string = false, k_bytes = false, k_noncode = false,
       k_struct = false, k_map = false, k_join = false, k_bytes_join = false,
       k_array = false, k_lens_array = false, k_one_of = false, k_union = false,
       k_ref = false;

  StringKind string_kind;
  std::string noncode_ref;
  FieldList struct_metas, map_metas, join_metas, bytes_join_metas, union_metas;
  std::string join_split;
  bool bytes_join_upper = false;
  ArrayKind array;
  LensArrayKind lens_array;
  std::string one_of_type_field;
  std::map<std::string, FieldMeta> one_of_metas;
  std::string ref_key;

  // BiLen when above 0, else 8 x ByLen when above 0, else 0.
  uint64_t FixedBits() const;
  // DpN, else DeDpN / EnDpN.
  const std::string& DeDpN() const { return dp_n.empty() ? de_dp_n : dp_n; }
  const std::string& EnDpN() const { return dp_n.empty() ? en_dp_n : dp_n; }
};

struct Layout {
  FieldList metas;
};

// Parses a layout document.
// Errors: kInvalidConfiguration when the text is not JSON, when an attribute
// has the wrong JSON type (a kind or Refs that is not an object, Metas of the
// wrong shape, a length that is negative or absurdly large, DeN below 0), or
// when named fields refer to each other in a cycle (a Ref that could only
// recurse for ever).
Result<Layout> ParseLayout(std::string_view json_text);
Result<Layout> ParseLayoutJson(const nlohmann::json& doc);

}  // namespace vek::bin
