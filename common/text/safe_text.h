// Texts that came from outside (devices, requests, files), made safe to
// store, to show and to write into a log line.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/var.h"

namespace vek::text {

// What a control character becomes in a stored or shown text: U+FFFD, the
// replacement character, visible where the character was.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when `s` holds a control character: C0 (U+0000 to U+001F, NUL, tab
// and line ends included), DEL (U+007F) or C1 (U+0080 to U+009F, as UTF-8).
bool HasControls(std::string_view s);

// `s` with every control character (as HasControls) replaced by
// kReplacement; every other byte is kept as it is.
std::string ReplaceControls(std::string_view s);

// Every text of `doc` passed through ReplaceControls: string values and
// member names at any depth. Two member names that become equal keep the
// later member.
void ReplaceControlsIn(Json& doc);

// The most bytes of a list that an answer echoes back to its caller.
inline constexpr size_t kEchoMax = 1024;

// `items` joined by `sep` as far as whole items fit `max` bytes, then
// `sep` and "... <n> more" for the items left out; a first item longer than
// `max` alone is cut at a character boundary and followed by "...". For
// messages that list what a request named (a 20 MB request never gets a
// 40 MB answer).
std::string JoinBounded(const std::vector<std::string>& items,
                        std::string_view sep, size_t max = kEchoMax);

// The most bytes of one outside value that a log line shows.
inline constexpr size_t kLogValueMax = 256;

// `s` as a log line shows a value from outside: control bytes written as
// "\xNN" (a value can neither end the line nor forge the next one), at most
// `max` bytes of it, cut at a character boundary, and when it was longer
// "...(<n> bytes)" with its full length.
std::string LogValue(std::string_view s, size_t max = kLogValueMax);

}  // namespace vek::text
