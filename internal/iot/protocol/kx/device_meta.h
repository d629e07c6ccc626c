// The device metadata of the web interface ("h5.device.meta"): per device
// kind, the actions it offers, the shadows it shows and the batch forms it
// builds. Written over at every start: the program owns it entirely.
#pragma once

#include "common/core/var.h"

namespace vek::iot::kx {

// Three entries: the software gateway (kind 6) with its two UWB radio
// profiles, anchors (kind 4) and tags (kind 5) with their shadows, actions
// and batch groups. Each call builds a fresh document; thread-safe.
Json DeviceMeta();

}  // namespace vek::iot::kx
