/*
 * Keeps the process's publisher in one mutex-guarded slot; sending works on a pointer copied out
 * under the lock, so a slow send never blocks an installation.
 */
#include "internal/iot/protocol/kx/publisher.h"

#include <mutex>
#include <utility>

namespace vek::iot::kx {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<const Publisher> publisher;  // guarded by mu
};

Slot& TheSlot() {
  static Slot* slot = new Slot();  // never destroyed
  return *slot;
}

std::shared_ptr<const Publisher> Current() {
  Slot& s = TheSlot();
  std::lock_guard lock(s.mu);
  return s.publisher;
}

}  // namespace

std::shared_ptr<const Publisher> InstallPublisher(
    std::shared_ptr<const Publisher> publisher) {
  Slot& s = TheSlot();
  std::lock_guard lock(s.mu);
  // After the swap the parameter holds the previous publisher.
  s.publisher.swap(publisher);
  return publisher;
}

Status Publish(std::string_view topic, std::string_view payload) {
  // This copy keeps the publisher alive if another thread replaces it meanwhile.
  const std::shared_ptr<const Publisher> p = Current();
  if (!p) {
    return Error(Code::kInternalError, "",
                 "no publisher installed for the device protocol");
  }
  return p->Publish(topic, payload);
}

}  // namespace vek::iot::kx
