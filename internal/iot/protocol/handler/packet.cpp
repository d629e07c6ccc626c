/*
 * Reads fields out of JSON documents by finding the member first and converting it second, so a
 * missing key, an unsuitable type or a document that is not an object ends in a default value. The
 * three typed readers share PacketMember and treat texts apart from other scalars. The two data
 * readers share ParsedText, which lets only objects through.
 */
#include "internal/iot/protocol/handler/packet.h"

#include <charconv>

#include "common/utils/json/parse.h"

namespace vek::iot::handler {

const Json* PacketMember(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  // The pointer refers into `doc`, so it is good only while `doc` lives and keeps this member.
  return it == doc.end() ? nullptr : &*it;
}

int64_t PacketInt(const Json& doc, std::string_view key) {
  const Json* v = PacketMember(doc, key);
  if (!v) return 0;
  if (v->is_string()) {
    return ParseLenientInt64(v->get_ref<const std::string&>());
  }
  if (v->is_structured()) return 0;
  return Var(*v).Int64();
}

std::string PacketText(const Json& doc, std::string_view key) {
  const Json* v = PacketMember(doc, key);
  if (!v || v->is_structured()) return {};
  if (v->is_string()) return v->get<std::string>();
  return Var(*v).String();
}

bool PacketBool(const Json& doc, std::string_view key) {
  const Json* v = PacketMember(doc, key);
  if (!v) return false;
  if (v->is_string()) return ParseLenientBool(v->get_ref<const std::string&>());
  if (v->is_structured()) return true;
  return Var(*v).Bool();
}

namespace {

// Mutable twin of PacketMember: TakeData needs it to move the member out.
Json* DataOf(Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("data");
  return it == message.end() ? nullptr : &*it;
}

Json ParsedText(const std::string& text) {
  auto parsed = utils::ParseJson(text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json();
}

}  // namespace

Json TakeData(Json& message) {
  Json* d = DataOf(message);
  if (!d) return Json();
  if (d->is_string()) return ParsedText(d->get_ref<const std::string&>());
  return d->is_object() ? std::move(*d) : Json();
}

Json PeekData(const Json& message) {
  const Json* d = PacketMember(message, "data");
  if (!d) return Json();
  if (d->is_string()) return ParsedText(d->get_ref<const std::string&>());
  return d->is_object() ? *d : Json();
}

bool IsPositiveNumberName(std::string_view name) {
  // from_chars accepts a minus but no plus, so one plus is dropped first; "+3" is then read as
  // "3".
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // The digits must fill the whole name: "12a" stops at the "a". A value beyond int64_t sets ec.
  return ec == std::errc() && end == name.data() + name.size() && v > 0;
}

}  // namespace vek::iot::handler
