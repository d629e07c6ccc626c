// The device protocol's event callbacks as the location module reaches
// them: functions the composition root hands in (the protocol's
// RegisterCallback and RemoveCallback), so that the module needs nothing of
// the device side but these signatures.
#pragma once

#include <functional>
#include <string>

#include "common/core/context.h"
#include "common/core/var.h"

namespace vek::location {

// Called with every device event {"uid", "name", "data"}, on the task that
// processes the incoming packet; must not block.
using EventCallback = std::function<void(const Context&, const Json&)>;
// Stores an event callback under a key, replacing the one there before.
using RegisterEventCallback =
    std::function<void(const Context&, std::string key, EventCallback cb)>;
// Removes the event callback under a key.
using RemoveEventCallback = std::function<void(const std::string& key)>;

}  // namespace vek::location
