// The address pool of the DHCP server: the addresses from `first` to `last`
// (inclusive), leased for a fixed duration to hardware addresses.
//
// Leases are kept sparsely (address -> lease, hardware address -> address),
// so a large network costs memory only for the addresses actually leased.
// Reserved addresses (the server's own) are never leased.
// Thread-safe: one mutex guards the leases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "internal/system/dhcp/dhcp_message.h"

namespace vek::dhcp {

class Pool {
 public:
  // Fails with kInvalidConfiguration: "start ip or end ip is wrong/nil, please
  // check your config, note only ipv4 is supported" when an end is 0.0.0.0,
  // "start ip larger than end ip" when first > last.
  static Result<std::unique_ptr<Pool>> New(std::chrono::seconds lease,
                                           uint32_t first, uint32_t last,
                                           const Clock& clock,
                                           std::set<uint32_t> reserved = {});

  // Leases an address to `mac`: its own lease renewed, else `requested` when
  // free, else the first free address from a random start (wrapping once).
  // Fails with kOperationFailed "no more ip can be leased".
  Result<uint32_t> LeaseIP(const Mac& mac, uint32_t requested);
  // Frees every lease of `mac`.
  void ReleaseIP(const Mac& mac);
  // Frees every lease whose expiry lies in the past; run once a second.
  void Expire();

  uint32_t first() const { return first_; }
  uint32_t last() const { return last_; }
  uint64_t size() const { return uint64_t(last_) - first_ + 1; }
  // The holder's hardware address of a leased address, if any (for tests).
  std::optional<Mac> Holder(uint32_t ip) const;
  size_t LeaseCount() const;
  // Replaces the random source of the start index (for tests).
  void SetRandom(std::function<uint64_t(uint64_t count)> pick);

 private:
  struct Lease {
    Mac mac;
    int64_t expire_ms;
  };
  Pool(std::chrono::seconds lease, uint32_t first, uint32_t last,
       const Clock& clock, std::set<uint32_t> reserved);
  bool FreeLocked(uint32_t ip) const;
  void TakeLocked(uint32_t ip, const Mac& mac);

  const std::chrono::seconds lease_;
  const uint32_t first_;
  const uint32_t last_;
  const Clock& clock_;
  const std::set<uint32_t> reserved_;

  mutable std::mutex mu_;
  std::map<uint32_t, Lease> by_ip_;         // guarded by mu_
  std::map<Mac, uint32_t> by_mac_;          // guarded by mu_
  std::function<uint64_t(uint64_t)> pick_;  // guarded by mu_
};

}  // namespace vek::dhcp
