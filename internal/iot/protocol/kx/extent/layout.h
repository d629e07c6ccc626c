// The layout of the extent packets: the binary records that tags with an
// extension product exchange inside their user data (calls, vital signs, the
// time request and answer, formatted and sliced transmit data). One document
// serves both directions: the tag position intake decodes uplinks with it,
// the tag downlink encoder encodes downlinks.
//
// Thread-safe: the layout is parsed once and then only read.
#pragma once

#include "common/bin_to_json/layout.h"

namespace vek::iot::kx {

// The resource that holds the layout document.
inline constexpr char kExtentLayoutPath[] =
    "manifest/metas/extent_packet_metas.json";

// The extent layout, parsed from the program's embedded resource on first use
// and shared read-only afterwards. The document is part of the program, so a
// resource tree without it (the packs not added yet) or a document that does
// not parse is a programming error: Panic, and the next call tries again.
const bin::Layout& ExtentLayout();

}  // namespace vek::iot::kx
