// The anchor-range store: for every ordered pair of anchors the latest range
// report of the location engine (what receiving anchor a measured of
// transmitting anchor b). The device query of a map reads it beside each
// anchor link; the protocol side's "anchor_diag" callback fills it. Records
// are replaced whole and never removed; a record counts for 60 s.
//
// Thread-safe: both levels are concurrent maps whose values are immutable
// cells, so a reader sees either the old or the new record of a pair while a
// writer replaces it. Reads of known pairs take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/core/clock.h"
#include "common/utils/map/sync_map.h"

namespace vek::location {

// One range report; values missing from the report are 0.
struct AnchorRange {
  double dis = 0;           // measured distance, metres
  double rate = 0;          // receive rate, percent
  double clock_offset = 0;  // parts per million
  int64_t time = 0;         // Unix seconds of storing
  bool operator==(const AnchorRange&) const = default;
};

class AnchorDiagStore {
 public:
  // A record older than this no longer counts.
  static constexpr int64_t kFreshSeconds = 60;

  // `clock` stamps and ages the records and must outlive the store.
  explicit AnchorDiagStore(const Clock& clock = DefaultClock())
      : clock_(clock) {}

  // Stores the report of `receiver` about `transmitter`, stamped now
  // (`range.time` is ignored), replacing the pair's earlier record.
  void Put(const std::string& receiver, const std::string& transmitter,
           AnchorRange range);
  // The record of (receiver, transmitter) when it is younger than 60 s.
  std::optional<AnchorRange> Get(const std::string& receiver,
                                 const std::string& transmitter) const;

 private:
  using Inner = Map<std::string, AnchorRange>;

  const Clock& clock_;
  Map<std::string, std::shared_ptr<Inner>> by_receiver_;
};

}  // namespace vek::location
