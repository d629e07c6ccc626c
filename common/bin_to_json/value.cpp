/*
 * Reads a Value as a number, truth value, text, bytes or JSON, and handles nested maps by path.
 * The number, truth and text readers visit the variant with a set of lambdas, the last of which is
 * generic and takes the kinds that have no rule of their own. Floating-point numbers become
 * integers through two range-checking helpers. Text uses ToJson for lists and maps, and AsBytes in
 * turn uses Text. The path functions take the pieces made by SplitPath; PathGet and PathRemove
 * share one walk that creates nothing, while PathSet adds maps on its way.
 */
#include "common/bin_to_json/value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/core/var.h"

namespace vek::bin {
namespace {

// Merges the call operators of several lambdas into one object for std::visit. On an equally good
// match a plain lambda beats the generic one, so const auto& receives only the leftover kinds.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
// Lets Overload{...} deduce its base types from the lambdas given.
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

// Casting NaN or an out-of-range double to an integer is undefined behaviour, so these cases are
// settled before the cast.
int64_t DoubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, so the test
  // must be >= and not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t DoubleToUint64(double d) {
  if (std::isnan(d)) return 0;
  // Negative numbers go through the signed form and wrap: -1.0 becomes -1 and then UINT64_MAX.
  if (d < 0) return static_cast<uint64_t>(DoubleToInt64(d));
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

}  // namespace

// A uint64_t above INT64_MAX keeps its bits and so turns negative: 2^63 reads as INT64_MIN.
int64_t Value::Int() const {
  return std::visit(
      Overload{
          [](std::monostate) -> int64_t { return 0; },
          [](bool b) -> int64_t { return b ? 1 : 0; },
          [](int64_t v) -> int64_t { return v; },
          [](uint64_t v) -> int64_t { return static_cast<int64_t>(v); },
          [](float v) -> int64_t { return DoubleToInt64(v); },
          [](double v) -> int64_t { return DoubleToInt64(v); },
          [](const std::string& s) -> int64_t { return ParseLenientInt64(s); },
          [](const auto&) -> int64_t { return 0; }},
      v_);
}

// A negative int64_t wraps as a negative double does, so -1 reads as UINT64_MAX either way.
uint64_t Value::Uint() const {
  return std::visit(
      Overload{[](std::monostate) -> uint64_t { return 0; },
               [](bool b) -> uint64_t { return b ? 1 : 0; },
               [](int64_t v) -> uint64_t { return static_cast<uint64_t>(v); },
               [](uint64_t v) -> uint64_t { return v; },
               [](float v) -> uint64_t { return DoubleToUint64(v); },
               [](double v) -> uint64_t { return DoubleToUint64(v); },
               [](const std::string& s) -> uint64_t {
                 return ParseLenientUint64(s);
               },
               [](const auto&) -> uint64_t { return 0; }},
      v_);
}

// Integers beyond 2^53 may be rounded, as a double cannot hold them all.
double Value::Number() const {
  return std::visit(
      Overload{[](std::monostate) { return 0.0; },
               [](bool b) { return b ? 1.0 : 0.0; },
               [](int64_t v) { return static_cast<double>(v); },
               [](uint64_t v) { return static_cast<double>(v); },
               [](float v) { return static_cast<double>(v); },
               [](double v) { return v; },
               [](const std::string& s) { return ParseLenientFloat64(s); },
               [](const auto&) { return 0.0; }},
      v_);
}

// NaN differs from 0 and so reads as true; bytes, lists and maps read as false, even when they
// have content.
bool Value::Bool() const {
  return std::visit(
      Overload{[](std::monostate) { return false; }, [](bool b) { return b; },
               [](int64_t v) { return v != 0; },
               [](uint64_t v) { return v != 0; },
               [](float v) { return v != 0; }, [](double v) { return v != 0; },
               [](const std::string& s) { return ParseLenientBool(s); },
               [](const auto&) { return false; }},
      v_);
}

std::string Value::Text() const {
  return std::visit(
      Overload{[](std::monostate) { return std::string(); },
               [](bool b) { return std::string(b ? "true" : "false"); },
               [](int64_t v) { return fmt::format("{}", v); },
               [](uint64_t v) { return fmt::format("{}", v); },
               // fmt prints a float in the shortest form that reads back as
               // the same float, so 0.1f is "0.1" rather than its double.
               [](float v) {
                 // Whole floats below 1e15 are printed as integers, so 2.0f gives "2". The finite
                 // test and the limit also keep the cast within the int64_t range.
                 if (std::isfinite(v) && v == std::trunc(v) &&
                     std::fabs(v) < 1e15f) {
                   return fmt::format("{}", static_cast<int64_t>(v));
                 }
                 return fmt::format("{}", v);
               },
               [](double v) { return FormatNumber(v); },
               [](const std::string& s) { return s; },
               [](const Bytes& b) { return std::string(b.begin(), b.end()); },
               // Raw text inside may be any bytes: replace what is not UTF-8
               // rather than let the JSON library throw.
               [this](const auto&) {
                 return ToJson(*this).dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace);
               }},
      v_);
}

// Numbers go through their text, not their memory: 258 gives the three characters "258".
Bytes Value::AsBytes() const {
  if (const auto* b = std::get_if<Bytes>(&v_)) return *b;
  if (IsNull()) return {};
  std::string t = Text();
  return Bytes(t.begin(), t.end());
}

nlohmann::json ToJson(const Value& v) {
  return std::visit(
      Overload{[](std::monostate) { return nlohmann::json(); },
               [](bool b) { return nlohmann::json(b); },
               [](int64_t x) { return nlohmann::json(x); },
               [](uint64_t x) { return nlohmann::json(x); },
               [](float f) {
                 if (!std::isfinite(f))
                   return nlohmann::json(static_cast<double>(f));
                 // Widening 0.1f directly would give 0.10000000149011612; reading its shortest
                 // text "0.1" back gives the double 0.1.
                 return nlohmann::json(std::stod(fmt::format("{}", f)));
               },
               [](double d) { return nlohmann::json(d); },
               [](const std::string& s) { return nlohmann::json(s); },
               [](const Bytes& b) { return nlohmann::json::binary(b); },
               [](const List& l) {
                 // Starts as an explicit array because a default json is null, which is what an
                 // empty list would otherwise become; the object below is made for the same
                 // reason.
                 nlohmann::json j = nlohmann::json::array();
                 for (const auto& e : l) j.push_back(ToJson(e));
                 return j;
               },
               [](const Map& m) {
                 nlohmann::json j = nlohmann::json::object();
                 for (const auto& [k, e] : m) j[k] = ToJson(e);
                 return j;
               }},
      v.storage());
}

// Undoes ToJson except for some number types: a float comes back as a double, and a uint64_t that
// fits in int64_t comes back signed.
Value FromJson(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<int64_t>());
    // nlohmann parses non-negative integers as unsigned. Those that fit are made signed, because a
    // variant holding int64_t never equals one holding uint64_t, even for the same number.
    case T::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<int64_t>(u));
      }
      return Value(u);
    }
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get<std::string>());
    case T::binary: {
      const auto& b = j.get_binary();
      return Value(Bytes(b.begin(), b.end()));
    }
    case T::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case T::object: {
      Map m;
      for (const auto& [k, e] : j.items()) m.emplace(k, FromJson(e));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

// "a..b" gives "a", "", "b", and "a." gives "a", "".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

void PathSet(Map& m, const std::vector<std::string>& path, Value v) {
  if (path.empty()) return;
  Map* cur = &m;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) it = cur->emplace(path[i], Value(Map{})).first;
    cur = it->second.map();
    // Giving up leaves the map as it was: after a first missing key every later one is missing
    // too, so a non-map can only be met before anything is created.
    if (cur == nullptr) return;
  }
  (*cur)[path.back()] = std::move(v);
}

namespace {
// The map that holds the last key of `path`, by PathGet's walking rules.
const Map* WalkToParent(const Map& m, const std::vector<std::string>& path) {
  // A path of one piece skips the loop and yields m itself, even if m is empty.
  const Map* cur = &m;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) return nullptr;
    cur = it->second.map();
    if (cur == nullptr || cur->empty()) return nullptr;
  }
  return cur;
}
}  // namespace

// Returns a copy. A stored null and a missing key look the same to the caller.
Value PathGet(const Map& m, const std::vector<std::string>& path) {
  if (path.empty()) return Value();
  const Map* parent = WalkToParent(m, path);
  if (parent == nullptr) return Value();
  auto it = parent->find(path.back());
  return it == parent->end() ? Value() : it->second;
}

void PathRemove(Map& m, const std::vector<std::string>& path) {
  if (path.empty()) return;
  // The cast only takes back the const added by the shared walk; m itself is mutable here.
  Map* parent = const_cast<Map*>(WalkToParent(m, path));
  // Only the last key goes; a parent left empty stays in place.
  if (parent != nullptr) parent->erase(path.back());
}

// With {"a":{"b":1}} in m and {"a":{"b":2,"c":3}} in other, the result is {"a":{"b":1,"c":3}}.
void Combine(Map& m, const Map& other) {
  for (const auto& [k, v] : other) {
    auto it = m.find(k);
    if (it == m.end()) {
      m.emplace(k, v);
    } else if (it->second.IsMap() && v.IsMap()) {
      Combine(*it->second.map(), *v.map());
    }
  }
}

}  // namespace vek::bin
