/*
 * Appends values to a string in their default text form, choosing the notation by the JSON type or
 * the C++ overload. Arrays and objects recurse into the same function for their elements, so
 * nesting needs no separate handling. Everything goes to the end of the caller's string, and no
 * intermediate strings are built for nested values.
 */
#include "common/text/value_text.h"

#include <charconv>

namespace vek::text {

namespace detail {
void AppendInt(std::string& out, int64_t v) {
  // Enough for the longest case, the 20 characters of the smallest int64_t; to_chars adds no
  // terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

void AppendValueText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      detail::AppendInt(out, v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      detail::AppendUint(out, v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloatText(out, v.get<double>(), kValueTextRange);
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::binary:
      // Bytes go to the header's range template and read as a list of numbers, such as [1 255].
      AppendValueText(out, v.get_binary());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // nlohmann objects iterate in key order already.
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
  }
}

void AppendValueText(std::string& out, const Var& v) {
  AppendValueText(out, v.json());
}

void AppendValueText(std::string& out, std::string_view s) { out += s; }

void AppendValueText(std::string& out, const std::string& s) { out += s; }

// Without this overload a pointer would convert to bool in preference to string_view, and a
// literal would print "true".
void AppendValueText(std::string& out, const char* s) {
  if (s == nullptr) {
    out += "<nil>";
  } else {
    out += s;
  }
}

void AppendValueText(std::string& out, bool b) { out += b ? "true" : "false"; }

void AppendValueText(std::string& out, double v) {
  AppendFloatText(out, v, kValueTextRange);
}

// Keeps the value at 32 bits; promoted to double, 0.1f would read "0.10000000149011612".
void AppendValueText(std::string& out, float v) {
  AppendFloatText(out, v, kValueTextRange);
}

void AppendValueText(std::string& out, std::nullptr_t) { out += "<nil>"; }

}  // namespace vek::text
