/*
 * Fills a Protocol Buffers message from a JSON object through reflection. GenericCopy starts
 * CopyMessage at depth 0, which pairs member names with fields through the table of FieldsOf and
 * hands each pair to CopyField. CopyField tells map, repeated and singular fields apart, and Put
 * picks a converter by the field's C++ type. A converter returns nothing for a shape it does not
 * take, and the target then stays as it was. Sub-messages lead from Put back into CopyMessage. The
 * name tables are the only shared state, guarded by a mutex.
 */
#include "internal/iot/protocol/kx/mqtt/database_param/generic_copy.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "utility/device/uid.h"

namespace vek::iot::kx::database_param {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Message types nest only as deep as the schema; this bounds a schema that
// refers to itself.
constexpr int kMaxDepth = 32;

// Both sides of the match pass through here, so "ANTENNA_delay" and antenna_delay meet as
// "antennadelay".
std::string Normalise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_') continue;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes.
    out.push_back(
        static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

using FieldTable = std::unordered_map<std::string, const FieldDescriptor*>;

// The fields of `d` by normalised name, built on first use. Tables are never
// removed, so the reference stays valid.
const FieldTable& FieldsOf(const Descriptor* d) {
  static std::mutex mu;
  static auto* tables =
      new std::unordered_map<const Descriptor*, std::unique_ptr<FieldTable>>();
  // The lock covers the lookup and the build but not the caller's reads. Those need no lock
  // because a filled table is not changed again, and the unique_ptr keeps its address when the
  // outer map rehashes.
  std::lock_guard lock(mu);
  std::unique_ptr<FieldTable>& t = (*tables)[d];
  if (!t) {
    t = std::make_unique<FieldTable>();
    for (int i = 0; i < d->field_count(); ++i) {
      // emplace keeps an existing entry, so of two fields with the same normalised name the one
      // declared first is found.
      t->emplace(Normalise(d->field(i)->name()), d->field(i));
    }
  }
  return *t;
}

// A float clamped into [lo, hi] and truncated; NaN gives 0.
template <typename T>
T ClampFloat(double d) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The maximum of a 64-bit type is not a double: compare against 2^N.
  constexpr double hi_excl =
      2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
  if (d <= lo) return std::numeric_limits<T>::min();
  // For int32_t the bound is 2 * 2^30 = 2^31, so 2147483647.5 still truncates to 2147483647 while
  // 2^31 itself is clamped.
  if (d >= hi_excl) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// An integer of JSON (signed or unsigned) clamped into T.
template <typename T>
T ClampInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<T>::max())
               ? std::numeric_limits<T>::max()
               : static_cast<T>(u);
  }
  // A signed JSON integer may still be positive, for instance one built from a C++ int, so the
  // upper bound is checked here too.
  const int64_t s = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    // This must come before the cast to uint64_t, where -5 would become a huge number and clamp to
    // the maximum instead of 0.
    if (s < 0) return 0;
    return static_cast<uint64_t>(s) >
                   static_cast<uint64_t>(std::numeric_limits<T>::max())
               ? std::numeric_limits<T>::max()
               : static_cast<T>(s);
  } else {
    return static_cast<T>(std::clamp<int64_t>(s, std::numeric_limits<T>::min(),
                                              std::numeric_limits<T>::max()));
  }
}

// A number, a numeric text or a boolean as an integer of type T.
template <typename T>
std::optional<T> ToInteger(const Json& v) {
  // Integers are taken before floats so that they never pass through double, which is inexact
  // above 2^53.
  if (v.is_number_integer()) return ClampInteger<T>(v);
  if (v.is_number_float()) return ClampFloat<T>(v.get<double>());
  if (v.is_boolean()) return static_cast<T>(v.get<bool>() ? 1 : 0);
  if (v.is_string()) {
    // Wrapping the parsed number in Json reuses the clamping: "-5" for a uint32_t gives 0.
    return ClampInteger<T>(
        Json(ParseLenientInt64(v.get_ref<const std::string&>())));
  }
  return std::nullopt;
}

std::optional<double> ToDouble(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    return ParseLenientFloat64(v.get_ref<const std::string&>());
  }
  return std::nullopt;
}

// A device id: a uid text, or a number as it is.
std::optional<uint64_t> ToId(const Json& v) {
  // Texts are caught first, since ToInteger would read them as plain numbers.
  if (v.is_string()) {
    return utility::ParseUid(v.get_ref<const std::string&>());
  }
  return ToInteger<uint64_t>(v);
}

std::optional<bool> ToBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return ParseLenientBool(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Booleans are not accepted here, unlike in the numeric converters, so a text field keeps its
// value when given true.
std::optional<std::string> ToText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return FormatNumber(v.get<double>());
  return std::nullopt;
}

std::optional<std::string> ToBytes(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
  }
  return std::nullopt;
}

// An integer is not checked against the declared values of the enum; only a text has to name one.
std::optional<int> ToEnum(const FieldDescriptor* f, const Json& v) {
  if (v.is_number_integer()) return ClampInteger<int32_t>(v);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A fraction is refused, not truncated: 2.0 passes, 1.5 does not. NaN differs from itself and
    // is refused here as well.
    if (d != std::trunc(d)) return std::nullopt;
    return ClampFloat<int32_t>(d);
  }
  if (v.is_string()) {
    const auto* value = f->enum_type()->FindValueByName(v.get<std::string>());
    if (value != nullptr) return value->number();
  }
  return std::nullopt;
}

void CopyMessage(const Json& doc, Message* msg,
                 std::initializer_list<std::string_view> skip, int depth);

// Sets a singular field or appends to a repeated one; false when `v` does not
// convert (nothing changed).
bool Put(Message* msg, const FieldDescriptor* f, const Json& v, int depth) {
  const Reflection* r = msg->GetReflection();
  const bool rep = f->is_repeated();
  // Takes an optional value with the matching setter and adder, and returns before touching the
  // message when the value is empty.
  auto put = [&](auto value, auto set, auto add) {
    if (!value) return false;
    if (rep) {
      (r->*add)(msg, f, *value);
    } else {
      (r->*set)(msg, f, *value);
    }
    return true;
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return put(ToInteger<int32_t>(v), &Reflection::SetInt32,
                 &Reflection::AddInt32);
    case FieldDescriptor::CPPTYPE_INT64:
      return put(ToInteger<int64_t>(v), &Reflection::SetInt64,
                 &Reflection::AddInt64);
    case FieldDescriptor::CPPTYPE_UINT32:
      return put(ToInteger<uint32_t>(v), &Reflection::SetUInt32,
                 &Reflection::AddUInt32);
    case FieldDescriptor::CPPTYPE_UINT64:
      return put(ToId(v), &Reflection::SetUInt64, &Reflection::AddUInt64);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return put(ToDouble(v), &Reflection::SetDouble, &Reflection::AddDouble);
    case FieldDescriptor::CPPTYPE_FLOAT: {
      std::optional<double> d = ToDouble(v);
      std::optional<float> fl;
      if (d) fl = static_cast<float>(*d);
      return put(fl, &Reflection::SetFloat, &Reflection::AddFloat);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return put(ToBool(v), &Reflection::SetBool, &Reflection::AddBool);
    case FieldDescriptor::CPPTYPE_ENUM:
      return put(ToEnum(f, v), &Reflection::SetEnumValue,
                 &Reflection::AddEnumValue);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::optional<std::string> s =
          f->type() == FieldDescriptor::TYPE_BYTES ? ToBytes(v) : ToText(v);
      if (!s) return false;
      if (rep) {
        r->AddString(msg, f, std::move(*s));
      } else {
        r->SetString(msg, f, std::move(*s));
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The shape is tested before AddMessage or MutableMessage, because both create the
      // sub-message and a wrong value would leave an empty one behind.
      if (!v.is_object()) return false;
      Message* sub = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      // The skip list is not passed down, so it applies to the outermost document only.
      CopyMessage(v, sub, {}, depth + 1);
      return true;
    }
  }
  return false;
}

// One entry of a map field from a member name and its value; nothing when
// either does not convert.
void PutMapEntry(Message* msg, const FieldDescriptor* f, const std::string& key,
                 const Json& value, int depth) {
  const Reflection* r = msg->GetReflection();
  // Reflection shows a map as a repeated list of entry messages. The entry is added first, then
  // filled, and taken off again if its key or value fails.
  Message* entry = r->AddMessage(msg, f);
  const FieldDescriptor* key_field = f->message_type()->map_key();
  const FieldDescriptor* value_field = f->message_type()->map_value();
  // Member names are texts: numeric keys read them as numeric texts, 64-bit
  // keys as uid texts.
  if (!Put(entry, key_field, Json(key), depth) ||
      !Put(entry, value_field, value, depth)) {
    r->RemoveLast(msg, f);
  }
}

void CopyField(const Json& v, Message* msg, const FieldDescriptor* f,
               int depth) {
  const Reflection* r = msg->GetReflection();
  if (f->is_map()) {
    if (!v.is_object()) return;
    // Clearing after the shape check makes a matching document replace the old entries, while a
    // value of another shape leaves them alone.
    r->ClearField(msg, f);
    for (const auto& [key, value] : v.items()) {
      PutMapEntry(msg, f, key, value, depth);
    }
    return;
  }
  if (f->is_repeated()) {
    if (!v.is_array()) return;
    r->ClearField(msg, f);
    // The result is ignored, so a failed element leaves no gap: [1, {}, 4.5] gives two numbers.
    for (const Json& element : v) Put(msg, f, element, depth);
    return;
  }
  Put(msg, f, v, depth);
}

void CopyMessage(const Json& doc, Message* msg,
                 std::initializer_list<std::string_view> skip, int depth) {
  // The outermost document has depth 0, so levels 0 to 32 are read and a deeper sub-message stays
  // empty.
  if (!doc.is_object() || depth > kMaxDepth) return;
  const FieldTable& fields = FieldsOf(msg->GetDescriptor());
  for (const auto& [key, value] : doc.items()) {
    // The raw member name is compared, before normalising: skipping "pos" does not skip "Pos".
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    auto it = fields.find(Normalise(key));
    if (it == fields.end()) continue;
    CopyField(value, msg, it->second, depth);
  }
}

}  // namespace

void GenericCopy(const Json& doc, google::protobuf::Message* msg,
                 std::initializer_list<std::string_view> skip) {
  CopyMessage(doc, msg, skip, 0);
}

}  // namespace vek::iot::kx::database_param
