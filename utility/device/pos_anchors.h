// The anchors of a tag's position event ("anchors" of the "Pos" event data).
//
// The intake keeps them packed: one binary value holding, per anchor, the
// anchor's id and the raw single-precision values of the location engine's
// message. Building the documented list of objects for every position would
// cost more than the rest of the event, and most positions are never asked
// for their anchors. Readers go through `PosAnchors`, which turns a packed
// value into that list (or single fields of it) where it is needed, and
// takes a list built elsewhere (a test, the debug input) as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/core/var.h"

namespace vek::utility {

// One anchor as the location engine reports it for a position.
struct PosAnchorValues {
  uint64_t id = 0;
  float clock_offset = 0;  // seconds
  float fp_index = 0;
  float fp_to_peak = 0;
  float mc = 0;
  float rx_rate = 0;  // a fraction
  float rssi_fp = 0;
  float rssi_rx = 0;
};

// Collects anchors into the packed value.
class PosAnchorsPacker {
 public:
  // The bytes of one anchor: the id, then the seven values in the order of
  // PosAnchorValues.
  static constexpr size_t kRecordSize = sizeof(uint64_t) + 7 * sizeof(float);

  explicit PosAnchorsPacker(size_t expected) {
    bytes_.reserve(expected * kRecordSize);
  }
  void Add(const PosAnchorValues& a);
  // The packed value; the packer is empty afterwards.
  Json Take();

 private:
  std::vector<uint8_t> bytes_;
};

// The anchors of an event's "anchors" member. Holds a reference: the value
// must outlive the view.
class PosAnchors {
 public:
  explicit PosAnchors(const Json& value);

  // True for a packed value.
  bool packed() const { return packed_ != nullptr; }
  // The number of anchors: of a packed value, or the elements of a list
  // (anything else has none).
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The uid of anchor `i` (< size()): of a packed value BuildUid of its id;
  // of a list the element's "uid" as text ("" when the element has none).
  std::string Uid(size_t i) const;
  // The "rssiRx" of anchor `i` as a number (0 when absent or not finite).
  double RssiRx(size_t i) const;

  // The documented list: per anchor {"clockOffset", "fpIndex", "fpToPeak"
  // (finite only), "mc" (finite only), "rate", "rssiRp" (finite only),
  // "rssiRx" (finite only), "uid"}, with "clockOffset" = float(offset x 1e6)
  // and "rate" = trunc(float(rx_rate x 100)) as a signed 32-bit number, each
  // single-precision value written as the double of its shortest text. A
  // value that is not packed is returned as it is.
  Json List() const;

 private:
  PosAnchorValues At(size_t i) const;

  const Json& value_;
  const std::vector<uint8_t>* packed_ = nullptr;
};

}  // namespace vek::utility
