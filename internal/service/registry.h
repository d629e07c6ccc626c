// The service registry: one typed slot per service interface.
//
// Each logic module implements its interface once; the composition root
// registers every implementation explicitly at start-up, before any thread
// starts, and callers fetch it through the interface's accessor. Registering
// again replaces the earlier implementation. An accessor of an empty slot is a
// programming error: it panics with
//   "implement not found for interface I<Name>, forgot register?".
//
// Adding an interface is one VEK_SERVICE_SLOT line in services.h.
//
// Thread safety: slots are written only during start-up (and by
// ScopedOverride in single-threaded test set-up) and read afterwards from
// every thread without a lock; thread creation orders the writes before the
// reads.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "common/core/error.h"

namespace vek::service {

// The interface's name, given by VEK_SERVICE_SLOT.
template <typename I>
struct SlotName;

namespace detail {
// Panics with the "implement not found" message naming `interface_name`.
[[noreturn]] void NotFound(std::string_view interface_name);

template <typename I>
std::shared_ptr<I>& Slot() {
  static std::shared_ptr<I>* slot =
      new std::shared_ptr<I>();  // never destroyed
  return *slot;
}
}  // namespace detail

// Stores `impl` in the slot of I, replacing any earlier implementation.
template <typename I>
void Register(std::shared_ptr<I> impl) {
  detail::Slot<I>() = std::move(impl);
}

// The registered implementation of I; panics when the slot is empty.
template <typename I>
I& Get() {
  const auto& slot = detail::Slot<I>();
  if (!slot) detail::NotFound(SlotName<I>::value);
  return *slot;
}

// True when I has an implementation.
template <typename I>
bool Registered() {
  return detail::Slot<I>() != nullptr;
}

// Installs `fake` in the slot of I for one scope and restores the previous
// implementation (or the empty slot) on exit. For tests.
template <typename I>
class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<I> fake) : prev_(detail::Slot<I>()) {
    detail::Slot<I>() = std::move(fake);
  }
  ~ScopedOverride() { detail::Slot<I>() = std::move(prev_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<I> prev_;
};

}  // namespace vek::service

// Declares the slot of interface `I` (in namespace vek) with its accessor
// `vek::service::Accessor()` and registration
// `vek::service::RegisterAccessor()`. Use at global scope.
#define VEK_SERVICE_SLOT(I, Accessor)                              \
  namespace vek::service {                                         \
  template <>                                                      \
  struct SlotName<::vek::I> {                                      \
    static constexpr std::string_view value = #I;                  \
  };                                                               \
  inline ::vek::I& Accessor() { return Get<::vek::I>(); }          \
  inline void Register##Accessor(std::shared_ptr<::vek::I> impl) { \
    Register<::vek::I>(std::move(impl));                           \
  }                                                                \
  }
