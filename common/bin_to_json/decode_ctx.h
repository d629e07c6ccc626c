// Decode state shared by the decoder and the encoder (which decodes the later
// members of a union from the bytes it just wrote). One per call; not
// thread-safe.
#pragma once

#include <map>

#include "common/bin_to_json/cursor.h"
#include "common/bin_to_json/layout.h"
#include "common/bin_to_json/value.h"

namespace vek::bin {

// Nesting of fields (composites and named-field references) deeper than
// this reads as null / writes nothing, so no layout can exhaust the stack.
inline constexpr int kMaxDepth = 64;

struct DecodeCtx {
  ReadCursor* buf = nullptr;
  Map* depends = nullptr;          // remembered values
  bool encode_union = false;       // decoding on the encoder's behalf
  const RefTable* refs = nullptr;  // named fields in scope
  std::map<int64_t, Map> outs;     // output messages by number
  int depth = 0;

  Value GetDepend(const std::string& name) const;
  const FieldMeta* GetRef(const std::string& name) const;
  // The output messages: null, one map, or a list.
  Value GetOuts() const;
};

// Decodes one field at the context's cursor.
Value DecodeField(const FieldMeta& f, DecodeCtx& c);
// Fills the context's messages from a list of fields (map layout rules) and
// returns GetOuts().
Value DecodeMapFields(const FieldList& metas, DecodeCtx& c);
bool IsDecodeMap(const FieldMeta& f, const DecodeCtx& c, int depth = 0);

}  // namespace vek::bin
