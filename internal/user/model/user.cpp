/*
 * Supplies the login lock setting's default and turns a stored value back into a LoginLock.
 */
#include "internal/user/model/user.h"

#include "common/core/var.h"

namespace vek::user {

nlohmann::json DefaultLoginLockJson() {
  return {{"enableVerifyFailLock", false},
          {"lockDurationMinutes", 10},
          {"lockTimes", 5}};
}

LoginLock LoginLockFromJson(const nlohmann::json& value) {
  LoginLock lock;
  if (!value.is_object()) return lock;
  // A missing member becomes an empty Var, read as false or 0; with the lock enabled, a missing
  // lockTimes refuses logins at once.
  auto member = [&](const char* name) {
    auto it = value.find(name);
    return it == value.end() ? Var() : Var(*it);
  };
  lock.enabled = member("enableVerifyFailLock").Bool();
  lock.lock_times = member("lockTimes").Int64();
  lock.lock_duration_minutes = member("lockDurationMinutes").Int64();
  return lock;
}

}  // namespace vek::user
