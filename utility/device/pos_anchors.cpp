/*
 * Stores a position's anchors as one binary JSON value of fixed-size records and expands them only
 * when read. The packer appends records and hands the buffer over with a subtype mark; the view
 * checks mark and length once, in its constructor, and each reader then branches on that result.
 * Values without the mark are treated as ordinary JSON. Writer and reader must agree on the field
 * order, since the records carry no names.
 */
#include "utility/device/pos_anchors.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/text/float_text.h"
#include "common/utils/json/json.h"
#include "utility/device/uid.h"

namespace vek::utility {

namespace {

// The subtype that marks a binary value as packed anchors.
constexpr uint64_t kPackedSubtype = 0x50;
constexpr size_t kRecordSize = PosAnchorsPacker::kRecordSize;

void Put(uint8_t*& at, const void* v, size_t n) {
  std::memcpy(at, v, n);
  at += n;
}

void Get(const uint8_t*& at, void* v, size_t n) {
  std::memcpy(v, at, n);
  at += n;
}

// trunc(v) as a signed 32-bit number; NaN 0, out of range the limit.
int32_t TruncInt(float v) {
  // Casting NaN or a value beyond the int32 range is undefined in C++, so those cases return
  // before the cast.
  if (std::isnan(v)) return 0;
  constexpr float kMax = 2147483520.0f;  // the largest float below 2^31
  if (v >= kMax) return std::numeric_limits<int32_t>::max();
  if (v <= -kMax) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Members are appended in key order, so that the map places each one after
// the last with a single comparison.
template <typename V>
void Append(Json::object_t& o, const char* key, V&& v) {
  o.emplace_hint(o.end(), key, std::forward<V>(v));
}

void AppendIfFinite(Json::object_t& o, const char* key, float v) {
  if (std::isfinite(v)) Append(o, key, text::WidenFloat(v));
}

Json AnchorObject(const PosAnchorValues& a) {
  Json one(Json::value_t::object);
  auto& o = one.get_ref<Json::object_t&>();
  Append(o, "clockOffset", text::WidenFloat(a.clock_offset * 1000000.0f));
  Append(o, "fpIndex", text::WidenFloat(a.fp_index));
  AppendIfFinite(o, "fpToPeak", a.fp_to_peak);
  AppendIfFinite(o, "mc", a.mc);
  // The product is cut, not rounded: 0.987f gives 98.
  Append(o, "rate", TruncInt(a.rx_rate * 100.0f));
  AppendIfFinite(o, "rssiRp", a.rssi_fp);
  AppendIfFinite(o, "rssiRx", a.rssi_rx);
  Append(o, "uid", BuildUid(a.id));
  return one;
}

}  // namespace

void PosAnchorsPacker::Add(const PosAnchorValues& a) {
  const size_t at = bytes_.size();
  bytes_.resize(at + kRecordSize);
  // Taken after the resize, which may move the buffer and would invalidate an earlier pointer.
  uint8_t* p = bytes_.data() + at;
  Put(p, &a.id, sizeof a.id);
  // Copied field by field so that no struct padding gets in: 8 + 7 x 4 = 36 bytes. At() reads in
  // this same order; change both together.
  for (const float* f : {&a.clock_offset, &a.fp_index, &a.fp_to_peak, &a.mc,
                         &a.rx_rate, &a.rssi_fp, &a.rssi_rx}) {
    Put(p, f, sizeof *f);
  }
}

Json PosAnchorsPacker::Take() {
  Json out = Json::binary(std::move(bytes_), kPackedSubtype);
  // Makes the moved-from buffer definitely empty, so that a later Add starts at offset 0.
  bytes_.clear();
  return out;
}

PosAnchors::PosAnchors(const Json& value) : value_(value) {
  if (!value.is_binary()) return;
  const auto& b = value.get_binary();
  // A length of 0 passes too, so a marked empty value counts as packed with no anchors. A value
  // that fails here leaves packed_ null and, not being an array, has size 0.
  if (b.has_subtype() && b.subtype() == kPackedSubtype &&
      b.size() % kRecordSize == 0) {
    packed_ = &b;
  }
}

size_t PosAnchors::size() const {
  if (packed_) return packed_->size() / kRecordSize;
  return value_.is_array() ? value_.size() : 0;
}

// Needs a packed value and i < size(); neither is checked here. Record 2, for example, starts at
// byte 72.
PosAnchorValues PosAnchors::At(size_t i) const {
  PosAnchorValues a;
  const uint8_t* p = packed_->data() + i * kRecordSize;
  Get(p, &a.id, sizeof a.id);
  for (float* f : {&a.clock_offset, &a.fp_index, &a.fp_to_peak, &a.mc,
                   &a.rx_rate, &a.rssi_fp, &a.rssi_rx}) {
    Get(p, f, sizeof *f);
  }
  return a;
}

std::string PosAnchors::Uid(size_t i) const {
  if (packed_) return BuildUid(At(i).id);
  const Json& uid = utils::Member(value_[i], "uid");
  // Text is returned directly; other types go through Var, which turns the number 12 into "12".
  if (uid.is_string()) return uid.get<std::string>();
  return Var(uid).String();
}

double PosAnchors::RssiRx(size_t i) const {
  if (packed_) {
    const float v = At(i).rssi_rx;
    return std::isfinite(v) ? text::WidenFloat(v) : 0;
  }
  return Var(utils::Member(value_[i], "rssiRx")).Float64();
}

Json PosAnchors::List() const {
  if (!packed_) return value_;
  Json out(Json::value_t::array);
  auto& list = out.get_ref<Json::array_t&>();
  const size_t n = size();
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) list.push_back(AnchorObject(At(i)));
  return out;
}

}  // namespace vek::utility
