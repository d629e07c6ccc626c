// Thread entry helpers: an exception escaping a thread must never end the
// process, so every thread entry runs its body through RunGuarded.
#pragma once

#include <functional>
#include <string_view>
#include <thread>
#include <utility>

namespace vek {

// Runs `fn`, catching and logging anything it throws (PanicError included).
// Returns false when `fn` threw.
bool RunGuarded(std::string_view what, const std::function<void()>& fn);

// Starts a detached thread that runs `fn` guarded.
void GoGuarded(std::string what, std::function<void()> fn);

}  // namespace vek
