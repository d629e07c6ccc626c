// The batch groups of anchors and tags that the web interface turns into
// forms writing the same fields to many devices at once (published in the
// device metadata setting at every start). Fixed data: nothing depends on
// the installation. Each call builds fresh values; thread-safe.
#pragma once

#include <vector>

#include "internal/iot/consts/batch_meta.h"

namespace vek::iot::kx {

// Server address, anchor switch, antenna and network groups, in that order.
std::vector<consts::BatchMeta> AnchorBatches();
// Location, radio communication, antenna (a debug group) and motion groups,
// in that order.
std::vector<consts::BatchMeta> TagBatches();

// The groups built on their own (the others exist only inside the lists).
consts::BatchMeta anchorAntennaParam();
consts::BatchMeta netParamBatchMeta();
consts::BatchMeta tagLocationParamBatchMeta();
consts::BatchMeta tagAntennaParam();
consts::BatchMeta tagMotionParamBatchMeta();

}  // namespace vek::iot::kx
