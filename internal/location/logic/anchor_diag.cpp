/*
 * Keeps one inner map per receiver, made on its first Put, and lets Get judge age at reading time,
 * so stale records need no cleanup.
 */
#include "internal/location/logic/anchor_diag.h"

namespace vek::location {

void AnchorDiagStore::Put(const std::string& receiver,
                          const std::string& transmitter, AnchorRange range) {
  range.time = clock_.NowSec();
  auto [inner, loaded] = by_receiver_.LoadOrStore(
      receiver, [] { return std::make_shared<Inner>(); });
  (void)loaded;
  inner->Store(transmitter, range);
}

std::optional<AnchorRange> AnchorDiagStore::Get(
    const std::string& receiver, const std::string& transmitter) const {
  auto [inner, found] = by_receiver_.Load(receiver);
  if (!found || !inner) return std::nullopt;
  auto [range, has] = inner->Load(transmitter);
  // Stored at second 100, a record still counts at 159 and no longer at 160.
  if (!has || range.time + kFreshSeconds <= clock_.NowSec()) {
    return std::nullopt;
  }
  return range;
}

}  // namespace vek::location
