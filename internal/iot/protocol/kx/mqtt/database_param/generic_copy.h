// The generic copy of a parameter document onto a Protocol Buffers message:
// each member of the document fills the field of the same name, names
// compared after lower-casing and removing "_" ("txPower" fills tx_power).
//
// Values are converted leniently, as submitted device documents are read:
//  - numeric fields take numbers (floats truncated toward zero and clamped to
//    the field's range; NaN gives 0), numeric texts and booleans (1 or 0);
//  - 64-bit unsigned fields (uint64, fixed64) hold device ids: a text is read
//    as a uid text (an invalid one gives 0), a number as it is;
//  - bool fields take booleans, numbers (not 0) and texts (the lenient truth
//    rule); text fields take texts and numbers (as their decimal text); bytes
//    fields take texts (their bytes) and binary values;
//  - enum fields take an integer or the exact name of one of their values;
//  - message fields take a document (copied recursively), repeated fields a
//    list (element by element), map fields a document (its member names read
//    as the key type, 64-bit keys as uid texts).
// Members that match no field, and values of another shape (a list for a
// message field, a document for a number...), are ignored: the field keeps
// what it held. Elements of a list or document that do not convert are left
// out.
//
// Thread-safe: the name tables are built once per message type and shared.
#pragma once

#include <google/protobuf/message.h>

#include <initializer_list>
#include <string_view>

#include "common/core/var.h"

namespace vek::iot::kx::database_param {

// Copies the members of `doc` (nothing when it is not a document) onto `msg`,
// leaving out the members named in `skip` (exact names).
void GenericCopy(const Json& doc, google::protobuf::Message* msg,
                 std::initializer_list<std::string_view> skip = {});

}  // namespace vek::iot::kx::database_param
