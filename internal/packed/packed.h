// Adds the program's embedded resource packs to the resource tree.
#pragma once

#include "common/core/error.h"

namespace vek::packed {

// Call once at program initialisation, before anything reads the tree.
Status AddAll();

}  // namespace vek::packed
