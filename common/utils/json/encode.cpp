/*
 * Turns Json values into text in two forms that share the escaping of <, >, & and the separators
 * U+2028 and U+2029. The canonical form walks the tree itself to control how numbers are written,
 * and yields an empty string on failure. The standard form lets the library dump the whole value
 * and reports failure as an error, which ToJsonEncoded logs and turns into an empty string.
 */
#include "common/utils/json/encode.h"

#include <cmath>

#include "common/log/console_logger.h"
#include "common/text/float_text.h"
#include "common/utils/json/escape.h"

namespace vek::utils {

bool HasNonFinite(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_float:
      return !std::isfinite(j.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : j) {
        if (HasNonFinite(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

void AppendStandardEscaped(std::string& out, std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

namespace {

std::string EscapeHtmlAndSeparators(const std::string& in) {
  std::string out;
  // An escaped '<' grows from 1 byte to 6, so the 16 spare bytes cover three of them without a
  // reallocation.
  out.reserve(in.size() + 16);
  AppendStandardEscaped(out, in);
  return out;
}

// Appends the canonical form of `j`; false on a non-finite number.
bool AppendCanonical(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a Json lets dump add the quotes and escapes; the replace handler
        // substitutes invalid UTF-8 instead of throwing. Keys keep the container's iteration
        // order.
        out += EscapeHtmlAndSeparators(
            Json(k).dump(-1, ' ', false, Json::error_handler_t::replace));
        out += ':';
        // A failure leaves `out` half written; EncodeCanonical then discards it.
        if (!AppendCanonical(v, out)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        if (!AppendCanonical(j[i], out)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string:
      out += EscapeHtmlAndSeparators(
          j.dump(-1, ' ', false, Json::error_handler_t::replace));
      return true;
    case Json::value_t::number_float: {
      double d = j.get<double>();
      if (!std::isfinite(d)) return false;
      // Also true for -0.0, so both zeros are written as 0.
      if (d == 0) {
        out += '0';
      } else {
        text::AppendFloatText(out, d, text::kJsonRange);
      }
      return true;
    }
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case: 18446744073709551615 read as int64_t would come out as
      // -1.
      out += std::to_string(j.get<uint64_t>());
      return true;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::string EncodeCanonical(const Json& j) {
  // Only a top-level null gives an empty string; a nested one is written out, as in {"a":null}. An
  // empty result can thus mean null or failure.
  if (j.is_null() || j.is_discarded()) return std::string();
  std::string out;
  if (!AppendCanonical(j, out)) return std::string();
  return out;
}

Result<std::string> EncodeStandard(const Json& j) {
  // Checked beforehand because dump would silently write NaN and infinity as null.
  if (HasNonFinite(j)) {
    return Error(Code::kInvalidParameter,
                 "json: unsupported value: NaN or infinity");
  }
  // The replace handler only fails on bugs of its own; keep the adapter
  // exception-free all the same.
  try {
    return EscapeHtmlAndSeparators(
        j.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Error(Code::kInvalidParameter, std::string("json: ") + e.what());
  }
}

std::string JsonMustEncodeString(const Json& j) {
  return MustValue(EncodeStandard(j));
}

std::vector<uint8_t> JsonFastestMustEncode(const Json& j) {
  std::string s = JsonMustEncodeString(j);
  return std::vector<uint8_t>(s.begin(), s.end());
}

namespace internal {
std::string ToJsonEncoded(const Json& j) {
  Result<std::string> r = EncodeStandard(j);
  if (r) return std::move(*r);
  // The replace handler matters here too: invalid UTF-8 in the value must not throw while the
  // error is being logged.
  log::Warnf("toJson error, name {}, err {}",
             j.dump(-1, ' ', false, Json::error_handler_t::replace),
             r.error().message);
  return std::string();
}
}  // namespace internal

}  // namespace vek::utils
