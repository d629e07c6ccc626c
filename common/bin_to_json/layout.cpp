/*
 * Turns a JSON description of packed fields into a Layout, or refuses it with
 * kInvalidConfiguration and a message that tells where the fault lies. ParseLayout parses the text
 * and ParseLayoutJson reads the tree: ParseField takes the common settings and ParseKinds the kind
 * objects, and both come back to ParseField for nested fields. Once a top-level field list is
 * complete, CheckRefCycles walks it and refuses named fields that refer to each other in a circle.
 * The first fault ends the work, and no partial layout is returned.
 */
#include "common/bin_to_json/layout.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "common/utils/json/parse.h"

namespace vek::bin {
namespace {

using nlohmann::json;

// Widths beyond these cannot describe a tag record and would only make the
// size arithmetic overflow.
constexpr int64_t kMaxBits = int64_t{1} << 32;
// At this limit a byte count times 8 is exactly kMaxBits, so the product in FixedBits cannot
// overflow.
constexpr int64_t kMaxBytes = kMaxBits / 8;

// A ByLen beyond the limit in a first field with Path a reads "layout: Metas.Metas[0](a): ByLen
// out of range".
Error Bad(const std::string& where, std::string_view what) {
  return Error(
      Code::kInvalidConfiguration,
      fmt::format("layout: {}: {}", where.empty() ? "field" : where, what));
}

// An absent or null key succeeds and leaves *out alone, so the default in FieldMeta stands. The
// other Get functions that fill an out parameter keep the same rule.
Status GetText(const json& o, const char* key, std::string* out,
               const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return Bad(where, fmt::format("{} must be text", key));
  *out = it->get<std::string>();
  return OkStatus();
}

// Both limits are inclusive. A fraction is accepted and cut toward zero, so 2.9 is stored as 2.
Status GetInt(const json& o, const char* key, int64_t* out,
              const std::string& where, int64_t min, int64_t max) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return OkStatus();
  if (!it->is_number())
    return Bad(where, fmt::format("{} must be a number", key));
  double d = it->get<double>();
  // The range is tested on the double before any conversion, because casting a double that does
  // not fit int64_t is undefined. The upper limits passed in this code are small enough to be
  // exact as doubles.
  if (d < static_cast<double>(min) || d > static_cast<double>(max)) {
    return Bad(where, fmt::format("{} out of range", key));
  }
  *out = it->is_number_float() ? static_cast<int64_t>(d) : it->get<int64_t>();
  return OkStatus();
}

Status GetDouble(const json& o, const char* key, double* out,
                 const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return OkStatus();
  if (!it->is_number())
    return Bad(where, fmt::format("{} must be a number", key));
  *out = it->get<double>();
  return OkStatus();
}

Status GetBool(const json& o, const char* key, bool* out,
               const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return OkStatus();
  if (!it->is_boolean())
    return Bad(where, fmt::format("{} must be true or false", key));
  *out = it->get<bool>();
  return OkStatus();
}

// Keys are text while values keep their JSON type, so one table can hold both directions, as in
// {"2":"Call","Call":2}.
Status GetTrans(const json& o, const char* key, TransTable* out,
                const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return OkStatus();
  if (!it->is_object())
    return Bad(where, fmt::format("{} must be an object", key));
  for (const auto& [k, v] : it->items()) out->emplace(k, FromJson(v));
  return OkStatus();
}

// The kind object under `key`, or null when the key is absent.
Result<const json*> GetKind(const json& o, const char* key,
                            const std::string& where) {
  auto it = o.find(key);
  if (it == o.end()) return static_cast<const json*>(nullptr);
  // An explicit null is refused here, unlike in the Get functions: a kind counts as present by its
  // key, so it must be at least an empty object.
  if (!it->is_object())
    return Bad(where, fmt::format("kind {} must be an object", key));
  // Points into the caller's document and is valid only as long as that document is unchanged.
  return &*it;
}

// Declared early because lists, single members and kinds all lead back to ParseField.
Result<FieldMeta> ParseField(const json& o, const std::string& where);

Result<FieldList> ParseList(const json& o, const char* key,
                            const std::string& where) {
  FieldList out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) return Bad(where, fmt::format("{} must be a list", key));
  for (size_t i = 0; i < it->size(); ++i) {
    // The index goes into the location, so a fault deep in a nested list can be traced to its
    // entry.
    ASSIGN_OR_RETURN(
        FieldMeta f,
        ParseField((*it)[i], fmt::format("{}.{}[{}]", where, key, i)));
    out.push_back(std::move(f));
  }
  return out;
}

// An absent or null member gives an empty pointer and no error, so users of the result must test
// it before following it.
Result<std::shared_ptr<const FieldMeta>> ParseOne(const json& o,
                                                  const char* key,
                                                  const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::shared_ptr<const FieldMeta>();
  ASSIGN_OR_RETURN(FieldMeta f, ParseField(*it, where + "." + key));
  return std::make_shared<const FieldMeta>(std::move(f));
}

// Sets each kind flag from the presence of its key and reads the kind's own settings only then,
// since k is null otherwise. The kinds do not exclude each other here: a field that has two of
// them gets both flags.
Status ParseKinds(const json& o, FieldMeta& f, const std::string& w) {
  const json* k = nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "Bool", w));
  f.k_bool = k != nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "Int", w));
  f.k_int = k != nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "Uint", w));
  f.k_uint = k != nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "Float32", w));
  f.k_f32 = k != nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "Float64", w));
  f.k_f64 = k != nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "Bytes", w));
  f.k_bytes = k != nullptr;
  ASSIGN_OR_RETURN(k, GetKind(o, "String", w));
  if ((f.k_string = k != nullptr)) {
    RETURN_IF_ERROR(GetText(*k, "Codec", &f.string_kind.codec, w));
    RETURN_IF_ERROR(GetText(*k, "CodeField", &f.string_kind.code_field, w));
    RETURN_IF_ERROR(GetBool(*k, "Upper", &f.string_kind.upper, w));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "NonCode", w));
  if ((f.k_noncode = k != nullptr))
    RETURN_IF_ERROR(GetText(*k, "Ref", &f.noncode_ref, w));
  ASSIGN_OR_RETURN(k, GetKind(o, "Struct", w));
  if ((f.k_struct = k != nullptr)) {
    ASSIGN_OR_RETURN(f.struct_metas, ParseList(*k, "Metas", w + ".Struct"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "Map", w));
  if ((f.k_map = k != nullptr)) {
    ASSIGN_OR_RETURN(f.map_metas, ParseList(*k, "Metas", w + ".Map"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "Join", w));
  if ((f.k_join = k != nullptr)) {
    RETURN_IF_ERROR(GetText(*k, "Split", &f.join_split, w));
    ASSIGN_OR_RETURN(f.join_metas, ParseList(*k, "Metas", w + ".Join"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "BytesJoin", w));
  if ((f.k_bytes_join = k != nullptr)) {
    RETURN_IF_ERROR(GetBool(*k, "Upper", &f.bytes_join_upper, w));
    ASSIGN_OR_RETURN(f.bytes_join_metas,
                     ParseList(*k, "Metas", w + ".BytesJoin"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "Union", w));
  if ((f.k_union = k != nullptr)) {
    ASSIGN_OR_RETURN(f.union_metas, ParseList(*k, "Metas", w + ".Union"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "Array", w));
  if ((f.k_array = k != nullptr)) {
    RETURN_IF_ERROR(GetText(*k, "LensDpN", &f.array.lens_dp_n, w));
    RETURN_IF_ERROR(GetText(*k, "LenD", &f.array.len_d, w));
    // Negative counts pass the check; only the upper end is limited, here and for BytesLen.
    RETURN_IF_ERROR(GetInt(*k, "Len", &f.array.len, w, INT64_MIN, kMaxBits));
    RETURN_IF_ERROR(
        GetInt(*k, "BytesLen", &f.array.bytes_len, w, INT64_MIN, kMaxBytes));
    RETURN_IF_ERROR(GetText(*k, "Join", &f.array.join, w));
    ASSIGN_OR_RETURN(f.array.meta, ParseOne(*k, "Meta", w + ".Array"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "LensArray", w));
  if ((f.k_lens_array = k != nullptr)) {
    RETURN_IF_ERROR(GetText(*k, "LensD", &f.lens_array.lens_d, w));
    ASSIGN_OR_RETURN(f.lens_array.meta, ParseOne(*k, "Meta", w + ".LensArray"));
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "OneOf", w));
  if ((f.k_one_of = k != nullptr)) {
    RETURN_IF_ERROR(GetText(*k, "TypeField", &f.one_of_type_field, w));
    auto it = k->find("Metas");
    if (it != k->end() && !it->is_null()) {
      // Metas is an object here, not a list as in the other kinds, because members are picked by
      // the text of the type value; "2" and "Call" are separate members even if they stand for one
      // type.
      if (!it->is_object()) return Bad(w, "OneOf Metas must be an object");
      for (const auto& [key, v] : it->items()) {
        ASSIGN_OR_RETURN(FieldMeta m,
                         ParseField(v, fmt::format("{}.OneOf.{}", w, key)));
        f.one_of_metas.emplace(key, std::move(m));
      }
    }
  }
  ASSIGN_OR_RETURN(k, GetKind(o, "Ref", w));
  if ((f.k_ref = k != nullptr))
    RETURN_IF_ERROR(GetText(*k, "Key", &f.ref_key, w));
  return OkStatus();
}

// Reads one field with everything nested in it. Unknown keys are ignored, and a field without any
// kind is accepted.
Result<FieldMeta> ParseField(const json& o, const std::string& where) {
  if (!o.is_object()) return Bad(where, "a field must be an object");
  FieldMeta f;
  RETURN_IF_ERROR(GetText(o, "Path", &f.path, where));
  // Faults from here on also show the Path, which is easier to find in a layout than an index
  // alone.
  const std::string w = f.path.empty() ? where : where + "(" + f.path + ")";
  RETURN_IF_ERROR(GetText(o, "DeP", &f.de_p, w));
  RETURN_IF_ERROR(GetText(o, "EnP", &f.en_p, w));
  // A negative DeN is refused, while BiLen and ByLen accept one and FixedBits then treats it as no
  // fixed width.
  RETURN_IF_ERROR(GetInt(o, "DeN", &f.de_n, w, 0, INT32_MAX));
  RETURN_IF_ERROR(GetInt(o, "BiLen", &f.bi_len, w, INT64_MIN, kMaxBits));
  RETURN_IF_ERROR(GetInt(o, "ByLen", &f.by_len, w, INT64_MIN, kMaxBytes));
  RETURN_IF_ERROR(GetText(o, "LenD", &f.len_d, w));
  RETURN_IF_ERROR(
      GetInt(o, "LenDLimit", &f.len_d_limit, w, INT64_MIN, kMaxBytes));
  RETURN_IF_ERROR(GetText(o, "DpN", &f.dp_n, w));
  RETURN_IF_ERROR(GetText(o, "DeDpN", &f.de_dp_n, w));
  RETURN_IF_ERROR(GetText(o, "EnDpN", &f.en_dp_n, w));
  RETURN_IF_ERROR(GetDouble(o, "Zoom", &f.zoom, w));
  RETURN_IF_ERROR(GetDouble(o, "Scale", &f.scale, w));
  // A null default counts as absent, so a layout cannot ask for null as its default value.
  if (auto it = o.find("DeDft"); it != o.end() && !it->is_null())
    f.de_dft = FromJson(*it);
  if (auto it = o.find("EnDft"); it != o.end() && !it->is_null())
    f.en_dft = FromJson(*it);
  RETURN_IF_ERROR(GetTrans(o, "Trans", &f.trans, w));
  RETURN_IF_ERROR(GetTrans(o, "DeT", &f.de_t, w));
  RETURN_IF_ERROR(GetTrans(o, "EnT", &f.en_t, w));
  RETURN_IF_ERROR(GetText(o, "DeRefField", &f.de_ref_field, w));
  RETURN_IF_ERROR(GetText(o, "EnRefField", &f.en_ref_field, w));
  RETURN_IF_ERROR(GetBool(o, "Debug", &f.debug, w));
  if (auto it = o.find("Refs"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return Bad(w, "Refs must be an object");
    for (const auto& [name, v] : it->items()) {
      ASSIGN_OR_RETURN(FieldMeta r,
                       ParseField(v, fmt::format("{}.Refs.{}", w, name)));
      f.refs.emplace(name, std::move(r));
    }
  }
  RETURN_IF_ERROR(ParseKinds(o, f, w));
  return f;
}

// Visits the fields reachable from `f` that share its scope of named fields:
// a field with Refs of its own opens a new scope and is not entered.
void CollectRefKeys(const FieldMeta& f, bool top, std::set<std::string>& keys) {
  if (!top && !f.refs.empty()) return;
  // The key is collected even if no table defines it; CheckTable decides which names matter.
  if (f.k_ref) keys.insert(f.ref_key);
  auto all = [&](const FieldList& l) {
    for (const auto& m : l) CollectRefKeys(m, false, keys);
  };
  all(f.struct_metas);
  all(f.map_metas);
  all(f.join_metas);
  all(f.bytes_join_metas);
  all(f.union_metas);
  for (const auto& [k, m] : f.one_of_metas) CollectRefKeys(m, false, keys);
  if (f.array.meta) CollectRefKeys(*f.array.meta, false, keys);
  if (f.lens_array.meta) CollectRefKeys(*f.lens_array.meta, false, keys);
}

// Refuses a table of named fields whose entries refer to each other in a
// cycle; nested tables are checked on their own.
Status CheckRefCycles(const FieldMeta& f, const std::string& where);

// Builds a graph with an edge from each entry to the names it refers to, then searches it depth
// first. With a referring to b and b to a, the walk marks a and b as visiting, meets a again and
// reports a cycle.
Status CheckTable(const RefTable& table, const std::string& where) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [name, body] : table) {
    // An entry with Refs of its own resolves its Refs against that table.
    if (body.refs.empty()) CollectRefKeys(body, true, edges[name]);
  }
  std::map<std::string, int> state;  // 1 visiting, 2 done
  // A std::function gives the lambda a name that it can call itself by.
  std::function<bool(const std::string&)> cyclic = [&](const std::string& n) {
    int& s = state[n];
    if (s == 1) return true;
    if (s == 2) return false;
    s = 1;
    for (const auto& next : edges[n]) {
      // A name missing from this table has no body to follow, so it cannot close a cycle and is
      // not refused here.
      if (table.count(next) && cyclic(next)) return true;
    }
    // Marking the entry as done lets two entries share a target: if a leads to b and c and both
    // lead to d, the second visit to d ends at once and is no cycle.
    state[n] = 2;
    return false;
  };
  // Starting from every entry covers groups that are not connected. The first cycle ends the
  // check, so visiting marks left behind by that walk are not read again.
  for (const auto& [name, body] : table) {
    if (cyclic(name))
      return Bad(where, fmt::format("named field {} refers to itself", name));
  }
  return OkStatus();
}

// Checks the field's own table first, then the entries in it and all nested members. It follows
// only the parsed tree and never a Ref by name, so it ends even when the names form a cycle.
Status CheckRefCycles(const FieldMeta& f, const std::string& where) {
  if (!f.refs.empty()) RETURN_IF_ERROR(CheckTable(f.refs, where));
  for (const auto& [n, r] : f.refs)
    RETURN_IF_ERROR(CheckRefCycles(r, where + ".Refs." + n));
  for (const FieldList* l : {&f.struct_metas, &f.map_metas, &f.join_metas,
                             &f.bytes_join_metas, &f.union_metas}) {
    for (const auto& m : *l) RETURN_IF_ERROR(CheckRefCycles(m, where));
  }
  for (const auto& [k, m] : f.one_of_metas)
    RETURN_IF_ERROR(CheckRefCycles(m, where));
  if (f.array.meta) RETURN_IF_ERROR(CheckRefCycles(*f.array.meta, where));
  if (f.lens_array.meta)
    RETURN_IF_ERROR(CheckRefCycles(*f.lens_array.meta, where));
  return OkStatus();
}

}  // namespace

// BiLen wins over ByLen: BiLen 12 with ByLen 4 gives 12, and ByLen 2 alone gives 16. The result 0
// means that neither is positive, so the width is not fixed by the layout.
uint64_t FieldMeta::FixedBits() const {
  if (bi_len > 0) return static_cast<uint64_t>(bi_len);
  if (by_len > 0) return static_cast<uint64_t>(by_len) * 8;
  return 0;
}

// A document without Metas gives an empty layout, not an error.
Result<Layout> ParseLayoutJson(const json& doc) {
  if (!doc.is_object()) return Bad("layout", "must be an object");
  Layout out;
  ASSIGN_OR_RETURN(out.metas, ParseList(doc, "Metas", "Metas"));
  // Runs after parsing because an entry may refer to a name that comes later in its table.
  for (const auto& f : out.metas) RETURN_IF_ERROR(CheckRefCycles(f, "Metas"));
  return out;
}

Result<Layout> ParseLayout(std::string_view json_text) {
  Result<json> doc = utils::ParseJson(json_text);
  if (!doc) {
    // Broken JSON gets the same code as a bad layout, with the parser's own message kept as the
    // detail.
    return Error(Code::kInvalidConfiguration, "layout: not valid JSON",
                 doc.error().ToString());
  }
  return ParseLayoutJson(*doc);
}

}  // namespace vek::bin
