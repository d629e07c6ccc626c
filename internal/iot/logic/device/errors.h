// How the device operations report a failure of the layer below them: with
// the mapping form of common/core/error.h (InternalError, ErrorAs and the
// *_AS macros). This header only forwards to it; new code includes
// common/core/error.h itself.
#pragma once

#include "common/core/error.h"
