// Decoding packed tag data with a layout.
//
// Decoding never fails: data that ends early or does not match the layout
// gives shorter, zero, empty or default values (the layout's DeDft). Bad data
// never hangs: an uncounted array stops when an element cannot move the
// cursor, and nesting deeper than an internal cap reads as null.
// Thread safety: the layout is only read, so any number of threads may decode
// with one layout at once; each call has its own state.
#pragma once

#include <cstdint>
#include <span>

#include "common/bin_to_json/layout.h"
#include "common/bin_to_json/value.h"

namespace vek::bin {

struct DecodeResult {
  // Map layout: null, one message map, or a list of message maps in message
  // number order (numbers never filled are skipped). Struct layout: a map.
  Value value;
  // Every value remembered under DpN/DeDpN while decoding.
  Map remembered;
};

// Reads `layout` as a map layout: fields fill output messages numbered by DeN.
DecodeResult DecodeMap(const Layout& layout, std::span<const uint8_t> data);
// Reads `layout` as a struct layout: one map; DeN is ignored.
DecodeResult DecodeStruct(const Layout& layout, std::span<const uint8_t> data);

}  // namespace vek::bin
