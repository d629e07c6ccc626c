// Checked encoding and decoding of the device messages.
//
// The Protocol Buffers C++ runtime serialises a message whose text (`string`)
// field holds bytes that are not UTF-8 and only logs a complaint, although
// the peers refuse such a payload. Every message the console publishes must go
// through EncodeChecked, which refuses it instead, so nothing malformed is
// ever sent. Decoding already refuses invalid text; Decode turns a failed
// parse into a coded error.
//
// Generated message classes are included as "messages/<file>.pb.h" (for
// example "messages/data_sync_msg.pb.h"); their C++ namespaces are the schema
// packages (::common, ::anchor_tag_common, ::gateway, ::location,
// ::data_sync_msg), so code inside namespace vek names them with a leading
// "::" where a vek sub-namespace of the same name could shadow them.
//
// All functions are thread-safe for distinct messages, and for one message
// that no thread modifies meanwhile.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// truncated sequences, no overlong forms, no surrogates (U+D800..U+DFFF) and
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The path of the first text field of `msg`, at any depth (sub-messages,
// oneof members, repeated fields, map keys and values), whose value is not
// valid UTF-8, e.g. "anchor.write_local_addr.mac" or "tags[0].value.name";
// nullopt when every text is valid. `bytes` fields and unknown fields are not
// text and are not checked. Map fields are read through reflection: a
// reference into a map value taken before this call must be fetched again
// (through the mutable_ accessor) before changing the map afterwards, or the
// next check sees the old contents.
std::optional<std::string> FindInvalidUtf8(
    const google::protobuf::Message& msg);

// The wire bytes of `msg` (standard encoding, no framing; may be empty).
// Errors:
//   kInvalidParameter  a text field is not valid UTF-8; the message names the
//                      message type and the field path, never the text.
//   kInternalError     the runtime could not serialise (a message over 2 GiB).
Result<std::string> EncodeChecked(const google::protobuf::Message& msg);

// Replaces the contents of `*msg` with the message encoded in `payload`.
// Fields the schema does not know are kept as unknown fields; enum numbers
// outside the declared values are kept as numbers.
// Errors:
//   kInvalidParameter  `payload` is not a valid encoding of msg's type
//                      (truncated, bad wire type, invalid UTF-8 in a text
//                      field); `*msg` then holds no meaningful content and
//                      must be discarded.
Status DecodeInto(std::string_view payload, google::protobuf::Message* msg);

// Decodes `payload` into a freshly created message of type M; errors as for
// DecodeInto.
template <typename M>
Result<M> Decode(std::string_view payload) {
  M msg;
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  return msg;
}

// Routes the Protocol Buffers runtime's own log lines into the application
// logger, keeping their source file and line. Call once at start-up; calling
// again is harmless.
void InstallProtobufLogHandler();

}  // namespace vek
