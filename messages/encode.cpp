/*
 * Guards the device messages on their way to and from wire bytes. EncodeChecked runs
 * FindInvalidUtf8 first and serialises only when that finds nothing; FindInvalidUtf8 starts the
 * recursive Walk with an empty path, and Walk hands the text values it meets to IsValidUtf8 until
 * one is refused. DecodeInto leaves the text check to the parser and turns a failed parse into a
 * coded error. Separately, InstallProtobufLogHandler registers LogFromProtobuf, which maps the
 * runtime's log levels to those of spdlog.
 */
#include "messages/encode.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <vector>

namespace vek {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Checks one message's set fields, then descends into its sub-messages.
// `prefix` is the path of `msg` itself ("" at the top, else "a.b.").
std::optional<std::string> Walk(const Message& msg, const std::string& prefix) {
  const Reflection* refl = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(
      msg, &fields);  // set fields only, the chosen oneof member included
  // Reflection may return a reference to the stored string or fill this buffer and return that, so
  // each reference is used up before the next call.
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    const std::string name = prefix + f->name();
    // Tests type() and not cpp_type(), because bytes fields share the C++ string type with text
    // and must pass unchecked.
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (!f->is_repeated()) {
        if (!IsValidUtf8(refl->GetStringReference(msg, f, &scratch)))
          return name;
        continue;
      }
      const int n = refl->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        if (!IsValidUtf8(
                refl->GetRepeatedStringReference(msg, f, i, &scratch))) {
          return fmt::format("{}[{}]", name, i);
        }
      }
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      if (auto bad = Walk(refl->GetMessage(msg, f), name + ".")) return bad;
      continue;
    }
    // Map fields are seen here as repeated entry messages (key 1, value 2).
    const int n = refl->FieldSize(msg, f);
    // The index is the entry's position in the repeated view, not its map key: a map holding only
    // key 3 is reported as "tags[0]".
    for (int i = 0; i < n; ++i) {
      if (auto bad = Walk(refl->GetRepeatedMessage(msg, f, i),
                          fmt::format("{}[{}].", name, i))) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

void LogFromProtobuf(google::protobuf::LogLevel level, const char* filename,
                     int line, const std::string& message) {
  spdlog::level::level_enum lvl = spdlog::level::err;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      lvl = spdlog::level::info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      lvl = spdlog::level::warn;
      break;
    default:
      break;
  }
  // The text goes in as an argument, so braces inside it are not taken for format fields.
  spdlog::default_logger_raw()->log(spdlog::source_loc{filename, line, ""}, lvl,
                                    "protobuf: {}", message);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong below U+10000
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // stray continuation byte, C0/C1 overlong lead, or F5..FF
    }
    // Since i < n holds here, the subtraction cannot wrap. The bytes E2 82 alone give len 3 with 2
    // bytes left and are refused before p[i + 2] is read.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (!IsContinuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> FindInvalidUtf8(const Message& msg) {
  return Walk(msg, "");
}

Result<std::string> EncodeChecked(const Message& msg) {
  if (auto bad = FindInvalidUtf8(msg)) {
    return Errorf(Code::kInvalidParameter, "{} field {} is not valid UTF-8",
                  msg.GetTypeName(), *bad);
  }
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return Error(
        Code::kInternalError,
        fmt::format("cannot encode {}", msg.GetTypeName()),
        fmt::format("serialisation failed, size {}", msg.ByteSizeLong()));
  }
  return out;
}

Status DecodeInto(std::string_view payload, Message* msg) {
  // ParseFromArray takes an int length, so a larger payload is refused before the cast could
  // change its size.
  if (payload.size() > static_cast<size_t>(INT_MAX) ||
      !msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Error(Code::kInvalidParameter,
                 fmt::format("payload is not a valid {}", msg->GetTypeName()),
                 fmt::format("{} bytes", payload.size()));
  }
  return OkStatus();
}

void InstallProtobufLogHandler() {
  google::protobuf::SetLogHandler(&LogFromProtobuf);
}

}  // namespace vek
