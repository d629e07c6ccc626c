/*
 * Leases IPv4 addresses from one contiguous range to hardware addresses. Two maps hold each lease
 * in both directions and change together under the mutex, so a hardware address has at most one
 * address at a time. A lapsed lease still blocks its address for other clients until the expiry
 * pass removes it.
 */
#include "internal/system/dhcp/dhcp_pool.h"

namespace vek::dhcp {

// The two checks carry the rest of the class: size() is at least 1, and 0 is never inside the
// range.
Result<std::unique_ptr<Pool>> Pool::New(std::chrono::seconds lease,
                                        uint32_t first, uint32_t last,
                                        const Clock& clock,
                                        std::set<uint32_t> reserved) {
  if (first == 0 || last == 0) {
    return Error(Code::kInvalidConfiguration,
                 "start ip or end ip is wrong/nil, please check your config, "
                 "note only ipv4 is "
                 "supported");
  }
  if (first > last)
    return Error(Code::kInvalidConfiguration, "start ip larger than end ip");
  return std::unique_ptr<Pool>(
      new Pool(lease, first, last, clock, std::move(reserved)));
}

Pool::Pool(std::chrono::seconds lease, uint32_t first, uint32_t last,
           const Clock& clock, std::set<uint32_t> reserved)
    : lease_(lease),
      first_(first),
      last_(last),
      clock_(clock),
      reserved_(std::move(reserved)) {
  pick_ =
      [rng = std::mt19937_64(std::random_device{}())](uint64_t count) mutable {
        // The upper bound is inclusive, hence count - 1, which cannot wrap because count is at
        // least 1.
        return std::uniform_int_distribution<uint64_t>(0, count - 1)(rng);
      };
}

void Pool::SetRandom(std::function<uint64_t(uint64_t)> pick) {
  std::lock_guard lock(mu_);
  pick_ = std::move(pick);
}

// Needs mu_ held. The range test also turns away 0, which callers pass when they want no
// particular address.
bool Pool::FreeLocked(uint32_t ip) const {
  return ip >= first_ && ip <= last_ && !by_ip_.contains(ip) &&
         !reserved_.contains(ip);
}

// Needs mu_ held. Renewing overwrites both entries in place, so the iterator LeaseIP holds stays
// valid.
void Pool::TakeLocked(uint32_t ip, const Mac& mac) {
  int64_t expire =
      clock_.NowMs() +
      std::chrono::duration_cast<std::chrono::milliseconds>(lease_).count();
  by_ip_[ip] = Lease{mac, expire};
  by_mac_[mac] = ip;
}

Result<uint32_t> Pool::LeaseIP(const Mac& mac, uint32_t requested) {
  std::lock_guard lock(mu_);
  if (auto it = by_mac_.find(mac); it != by_mac_.end()) {
    TakeLocked(it->second, mac);
    return it->second;
  }
  if (FreeLocked(requested)) {
    TakeLocked(requested, mac);
    return requested;
  }
  const uint64_t count = size();
  const uint64_t r = pick_(count);
  // With four addresses and r = 1, this loop tries indexes 1, 2, 3 and the next one index 0.
  for (uint64_t i = r; i < count; ++i) {
    uint32_t ip = static_cast<uint32_t>(first_ + i);
    if (FreeLocked(ip)) {
      TakeLocked(ip, mac);
      return ip;
    }
  }
  for (uint64_t i = 0; i < r; ++i) {
    uint32_t ip = static_cast<uint32_t>(first_ + i);
    if (FreeLocked(ip)) {
      TakeLocked(ip, mac);
      return ip;
    }
  }
  return Error(Code::kOperationFailed, "no more ip can be leased");
}

void Pool::ReleaseIP(const Mac& mac) {
  std::lock_guard lock(mu_);
  auto it = by_mac_.find(mac);
  if (it == by_mac_.end()) return;
  by_ip_.erase(it->second);
  by_mac_.erase(it);
}

void Pool::Expire() {
  const int64_t now = clock_.NowMs();
  std::lock_guard lock(mu_);
  for (auto it = by_ip_.begin(); it != by_ip_.end();) {
    if (it->second.expire_ms < now) {
      // This must come first: erasing from by_ip_ destroys the mac used here as the key.
      by_mac_.erase(it->second.mac);
      it = by_ip_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Mac> Pool::Holder(uint32_t ip) const {
  std::lock_guard lock(mu_);
  auto it = by_ip_.find(ip);
  if (it == by_ip_.end()) return std::nullopt;
  return it->second.mac;
}

size_t Pool::LeaseCount() const {
  std::lock_guard lock(mu_);
  return by_ip_.size();
}

}  // namespace vek::dhcp
