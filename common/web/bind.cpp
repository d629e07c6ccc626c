/*
 * Binds named JSON parameters to typed variables and keeps the first validation failure. Each
 * Binder method finds a value, converts it, writes it to the caller's variable and returns a
 * Field, whose Required, Min and Max test that variable and report to the same Binder. A failure
 * does not interrupt the chain, so callers bind everything and then ask status() once. An absent
 * or null parameter leaves the variable as it was, so a value set beforehand serves as the
 * default.
 */
#include "common/web/bind.h"

#include <charconv>
#include <cmath>

#include "common/utils/json/parse.h"

namespace vek::web {
namespace {

// Accepts several spellings of a whole number: 7, 7.0, true and "7" bind, while 7.5, "7x", "+7"
// and "" do not.
std::optional<int64_t> ToInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN fails the first comparison. The limit 9e18 lies below 2^63, about 9.22e18, so the cast
    // stays within int64_t, outside of which it would be undefined.
    if (std::trunc(d) == d && std::abs(d) < 9e18)
      return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars reports a number too large for int64_t through ec, and p shows whether the whole
    // text was used.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

std::optional<double> ToDouble(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The end test rejects trailing text such as "1.5x". isfinite rejects "inf", "nan" and
    // "1e999", which strtod turns into infinity.
    if (end == s.c_str() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// An empty text counts as false. Other words, such as "yes", and fractional number types such as
// 1.0 give no value.
std::optional<bool> ToBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0" || s.empty()) return false;
  }
  return std::nullopt;
}

std::optional<std::string> ToText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // dump gives the JSON spelling, so 5 becomes "5" and true becomes "true".
  if (v.is_number() || v.is_boolean()) return v.dump();
  return std::nullopt;
}

// The quantity that Min and Max compare: the value itself for numbers, the byte length for strings
// and the element count for lists.
template <typename T>
int64_t Measure(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_number() ? v.template get<int64_t>()
                         : static_cast<int64_t>(v.size());
  } else {
    return static_cast<int64_t>(v.size());
  }
}

template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    // A number or bool has no empty state, so a given 0 or false satisfies Required.
    return false;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return v.empty();
  }
}

}  // namespace

template <typename T>
Field<T>& Field<T>::Required(std::string message) {
  // Presence alone is not enough: a text given as "" or a list given as [] fails as well.
  if (!present_ || Empty(out_))
    b_.Fail(message.empty() ? fmt::format("{} is required", name_)
                            : std::move(message));
  return *this;
}

template <typename T>
Field<T>& Field<T>::Min(int64_t v, std::string message) {
  // The variable is measured whether or not the parameter was given, so a default is held to the
  // same bound.
  if (Measure(out_) < v)
    b_.Fail(message.empty() ? fmt::format("{} must be at least {}", name_, v)
                            : std::move(message));
  return *this;
}

template <typename T>
Field<T>& Field<T>::Max(int64_t v, std::string message) {
  if (Measure(out_) > v)
    b_.Fail(message.empty() ? fmt::format("{} must be at most {}", name_, v)
                            : std::move(message));
  return *this;
}

// The member templates are defined in this source file, so a Field type used from elsewhere needs
// its instantiation here or linking fails.
template class Field<int64_t>;
template class Field<double>;
template class Field<bool>;
template class Field<std::string>;
template class Field<std::vector<std::string>>;
template class Field<std::vector<int64_t>>;
template class Field<nlohmann::json>;

// An explicit null counts as absent, and so does every name when the parameters are not an object.
// The result points into params_ and is valid only while that stays unchanged.
const nlohmann::json* Binder::Find(const std::string& name) const {
  if (!params_.is_object()) return nullptr;
  auto it = params_.find(name);
  if (it == params_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Binder::Fail(std::string message) {
  // Only the first failure is kept, so a Min that follows a failed conversion cannot replace the
  // more precise message.
  if (!error_) error_ = Error(Code::kValidationFailed, std::move(message));
}

Status Binder::status() const {
  if (error_) return *error_;
  return OkStatus();
}

namespace {

// A single value given as a one-element list (a repeated query key) binds too.
const nlohmann::json& Scalar(const nlohmann::json& v) {
  // ["5"] binds like "5", while ["5", "6"] stays a list, which the scalar converters refuse.
  return v.is_array() && v.size() == 1 ? v[0] : v;
}

}  // namespace

// Generates one binding method per scalar type. What is joined to the format text at compile time
// and so must be a string literal. A failed conversion leaves out unchanged, yet the field still
// counts as present.
#define VEK_BIND_SCALAR(Method, Type, Convert, What)               \
  Field<Type> Binder::Method(const std::string& name, Type& out) { \
    const nlohmann::json* v = Find(name);                          \
    if (v) {                                                       \
      if (auto c = Convert(Scalar(*v))) {                          \
        out = *c;                                                  \
      } else {                                                     \
        Fail(fmt::format("{} must be " What, name));               \
      }                                                            \
    }                                                              \
    return Field<Type>(*this, name, out, v != nullptr);            \
  }

VEK_BIND_SCALAR(Int, int64_t, ToInt, "an integer")
VEK_BIND_SCALAR(Double, double, ToDouble, "a number")
VEK_BIND_SCALAR(Bool, bool, ToBool, "true or false")
VEK_BIND_SCALAR(String, std::string, ToText, "a text")
#undef VEK_BIND_SCALAR

Field<std::vector<std::string>> Binder::Strings(const std::string& name,
                                                std::vector<std::string>& out) {
  const nlohmann::json* v = Find(name);
  if (v) {
    // A given list replaces the default instead of extending it.
    out.clear();
    // A single value is wrapped, so "a" binds like ["a"].
    const nlohmann::json list =
        v->is_array() ? *v : nlohmann::json::array({*v});
    for (const auto& item : list) {
      auto t = ToText(item);
      if (!t) {
        Fail(fmt::format("{} must be a list of texts", name));
        // Stops at the first bad item; the items before it stay in out, so the result is usable
        // only if status() is OK.
        break;
      }
      out.push_back(*t);
    }
  }
  return Field<std::vector<std::string>>(*this, name, out, v != nullptr);
}

Field<std::vector<int64_t>> Binder::Ints(const std::string& name,
                                         std::vector<int64_t>& out) {
  const nlohmann::json* v = Find(name);
  if (v) {
    out.clear();
    const nlohmann::json list =
        v->is_array() ? *v : nlohmann::json::array({*v});
    for (const auto& item : list) {
      // Items follow the same rules as a single integer, so [1, "2", 3.0] gives 1, 2, 3.
      auto t = ToInt(item);
      if (!t) {
        Fail(fmt::format("{} must be a list of integers", name));
        break;
      }
      out.push_back(*t);
    }
  }
  return Field<std::vector<int64_t>>(*this, name, out, v != nullptr);
}

Field<nlohmann::json> Binder::Json(const std::string& name,
                                   nlohmann::json& out) {
  const nlohmann::json* v = Find(name);
  if (v) {
    // A string is taken as JSON text and parsed, which lets a plain text parameter carry an object
    // or a list. A value of another type is already structured and is copied as it stands.
    if (v->is_string()) {
      Result<nlohmann::json> parsed =
          utils::ParseJson(v->get_ref<const std::string&>());
      if (!parsed) {
        Fail(fmt::format("{} must be JSON", name));
      } else {
        out = std::move(*parsed);
      }
    } else {
      out = *v;
    }
  }
  return Field<nlohmann::json>(*this, name, out, v != nullptr);
}

}  // namespace vek::web
