/*
 * Turns the text of a request URL into values that can be compared and merged, and turns plain
 * text back into an escaped query component. Percent decoding is the shared step: the path keeps
 * "+" as it is, the query reads it as a space. Escaped separators are dealt with before decoding:
 * the path refuses "%2F", and the query is split at its raw "&" and "=". No function keeps state
 * between calls.
 */
#include "common/web/path.h"

#include <cctype>

namespace vek::web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist before they are read. For "%41", i + 2 is 2 and the size 3, so
      // decoding goes on to 4 * 16 + 1 = 65, "A"; "%4" is refused here.
      if (i + 2 >= in.size())
        return Error(Code::kInvalidRequest, "malformed percent escape");
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0)
        return Error(Code::kInvalidRequest, "malformed percent escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> CanonicalPath(std::string_view raw) {
  const Error not_found(Code::kNotFound);
  if (raw.empty() || raw.front() != '/') return not_found;
  // Has to look at the raw text, because once decoded an escaped slash cannot be told from a
  // separator. "%252F" passes: one decoding leaves the literal text "%2F" inside a segment.
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] == '%' && raw[i + 1] == '2' &&
        (raw[i + 2] == 'f' || raw[i + 2] == 'F')) {
      return not_found;
    }
  }
  auto decoded = PercentDecode(raw, false);
  if (!decoded) return not_found;
  const std::string& p = *decoded;
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos)
    return not_found;
  // Checks the decoded segments, so "%2e%2e" is refused like "..". Empty segments, as in "/a//b"
  // or after a trailing slash, are kept.
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg == "." || seg == "..") return not_found;
    start = end + 1;
  }
  return p;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2. n counts the
    // continuation bytes still to come.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms: E0 80 80 yields 0, below 0x800, and is
    // refused, while E2 82 AC yields 0x20AC and passes.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

Result<nlohmann::json> ParseQuery(std::string_view query) {
  nlohmann::json out = nlohmann::json::object();
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=", eq is npos, so the whole pair is the key and the value stays empty.
    ASSIGN_OR_RETURN(std::string key, PercentDecode(pair.substr(0, eq), true));
    std::string value;
    if (eq != std::string_view::npos) {
      ASSIGN_OR_RETURN(value, PercentDecode(pair.substr(eq + 1), true));
    }
    bool list = false;
    // Tested after decoding, so "b%5B%5D" is a list too. A bare "[]" is too short and stays an
    // ordinary key.
    if (key.size() > 2 && key.ends_with("[]")) {
      key.resize(key.size() - 2);
      list = true;
    }
    if (key.empty()) continue;
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = list ? nlohmann::json::array({value}) : nlohmann::json(value);
    } else if (it->is_array()) {
      it->push_back(value);
    } else {
      *it = nlohmann::json::array({*it, value});
    }
  }
  return out;
}

// The first writer of a key wins, so callers merge the source of highest precedence first. A JSON
// body that is not an object adds nothing.
void MergeParams(nlohmann::json& into, const nlohmann::json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (!into.contains(it.key())) into[it.key()] = it.value();
  }
}

std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  // The bytes are taken as unsigned: a negative char would be invalid for isalnum and would give a
  // wrong index into kHex.
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vek::web
