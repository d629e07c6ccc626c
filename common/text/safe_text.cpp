/*
 * Scans text byte by byte for control characters and replaces or escapes them, and bounds lists
 * and values for messages. Replacing in a document walks it recursively and rebuilds an object
 * only when a member name changes. The functions that shorten text move the cut back over UTF-8
 * continuation bytes, so no character is split.
 */
#include "common/text/safe_text.h"

#include <fmt/format.h>

namespace vek::text {

namespace {

// The length of the control character at `s[i]`, 0 when there is none.
size_t ControlAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // C1 controls take two bytes in UTF-8, C2 and then 80 to 9F; C2 A0, the no-break space, is
  // therefore kept.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool HasControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (ControlAt(s, i) > 0) return true;
  }
  return false;
}

std::string ReplaceControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = ControlAt(s, i); n > 0) {
      out += kReplacement;
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

void ReplaceControlsIn(Json& doc) {
  if (doc.is_string()) {
    const std::string& s = doc.get_ref<const std::string&>();
    if (HasControls(s)) doc = ReplaceControls(s);
    return;
  }
  if (doc.is_array()) {
    for (Json& item : doc) ReplaceControlsIn(item);
    return;
  }
  if (!doc.is_object()) return;
  bool renamed = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    ReplaceControlsIn(it.value());
    renamed = renamed || HasControls(it.key());
  }
  if (!renamed) return;
  // Keys cannot be changed in place, so the members move into a new object; assigning by key lets
  // a later equal name win.
  Json clean = Json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    clean[ReplaceControls(it.key())] = std::move(it.value());
  }
  doc = std::move(clean);
}

std::string JoinBounded(const std::vector<std::string>& items,
                        std::string_view sep, size_t max) {
  std::string out;
  size_t i = 0;
  for (; i < items.size(); ++i) {
    // The separator counts too: "a", "b", "c" with a one-byte separator and max 4 stop after
    // "a|b", as "|c" would make 5.
    const size_t need = (i > 0 ? sep.size() : 0) + items[i].size();
    if (out.size() + need > max) break;
    if (i > 0) out += sep;
    out += items[i];
  }
  if (i == 0 && !items.empty()) {
    // The first item alone exceeded max here, so items[0][keep] is a valid index.
    size_t keep = max;
    while (keep > 0 && IsContinuation(items[0][keep])) --keep;
    out = items[0].substr(0, keep) + "...";
    ++i;
  }
  if (i < items.size()) {
    out += sep;
    out += fmt::format("... {} more", items.size() - i);
  }
  return out;
}

std::string LogValue(std::string_view s, size_t max) {
  size_t keep = std::min(s.size(), max);
  while (keep > 0 && keep < s.size() && IsContinuation(s[keep])) --keep;
  std::string out;
  out.reserve(keep + 24);
  for (size_t i = 0; i < keep; ++i) {
    // Where char is signed, UTF-8 bytes would be negative and pass for controls without this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += s[i];
    }
  }
  if (keep < s.size()) out += fmt::format("...({} bytes)", s.size());
  return out;
}

}  // namespace vek::text
