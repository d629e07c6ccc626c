// Lenient reads of device packets and their messages: every key is optional
// and a member of another type never fails the read.
//   PacketInt   an integer, a float truncated toward zero, a numeric text
//               (decimal, "0x" hexadecimal or a truncated fraction), true 1;
//               anything else 0
//   PacketText  a text as it is, numbers and truth values in their text
//               form; anything else ""
//   PacketBool  false for a missing member, false, 0 and the texts "", "0",
//               "no", "off", "false" (any case); true otherwise
// A document that is not an object reads as empty. Pure functions,
// thread-safe; no read copies a nested document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/var.h"

namespace vek::iot::handler {

// The member `key` of `doc`, or nullptr.
const Json* PacketMember(const Json& doc, std::string_view key);

int64_t PacketInt(const Json& doc, std::string_view key);
std::string PacketText(const Json& doc, std::string_view key);
bool PacketBool(const Json& doc, std::string_view key);

// The message's "data" as a document: itself when it is one; a text holding
// JSON is parsed (once, by the bounded parser); anything else, and a text that
// is not JSON, is null. The member is moved out of `message`.
Json TakeData(Json& message);
// The same as a copy, leaving `message` as it is.
Json PeekData(const Json& message);

// True when `name` reads as a base-10 integer greater than 0 ("12", "+3";
// not "0", "-5", "Pos" or "1.5").
bool IsPositiveNumberName(std::string_view name);

}  // namespace vek::iot::handler
