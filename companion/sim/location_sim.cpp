/*
 * Plays the part of a radio location engine, working out tag positions and radio readings from a
 * simulated installation instead of from hardware. Start lays out the due times, Tick returns what
 * has come due and NextDue tells the caller when to come back. NextPosition moves one tag along
 * its path and derives the anchor readings from the resulting point. Handle feeds messages to the
 * parameter store, which shares the installation and so affects later ticks. Nothing here locks,
 * so the caller must keep these calls from overlapping.
 */
#include "companion/sim/location_sim.h"

#include <algorithm>
#include <cmath>

#include "messages/data_sync_msg.pb.h"

namespace vek::companion::sim {
namespace {

// Uplink code of "CallAck" in the user-data header.
constexpr uint32_t kCallAckCode = 3;
constexpr double kPosSigma = 0.05;  // metres
constexpr double kVelSigma = 0.1;   // metres per second

int64_t PeriodOf(double rate) {
  // A rate of 2 gives 500,000,000 ns; the floor of 1 keeps very high rates from rounding down to a
  // period of 0.
  return std::max<int64_t>(1, static_cast<int64_t>(kNsPerSecond / rate));
}

void SetPoint(common::Point3D* p, const Vec3& v) {
  p->set_x(v.x);
  p->set_y(v.y);
  p->set_z(v.z);
}

}  // namespace

std::string CallAckUserData() {
  // Request id, one skipped byte, then 24 bits: the code in bits 0-9, the
  // confirm and ack flags, and the payload length from bit 12.
  const uint32_t v = kCallAckCode;
  return std::string{0, 0, static_cast<char>(v & 0xff),
                     static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff)};
}

// inst_ has to be declared before tags_, which takes its size from it, and params_ holds a pointer
// to it so that moved anchors show up in the next readings.
LocationSim::LocationSim(const companion_program::SimOptions& options)
    : inst_(Installation::Build(options)),
      params_(&inst_),
      rate_(options.rate),
      tags_(inst_.tags().size()) {}

std::vector<std::string> LocationSim::Topics() const {
  return {kTopicParam, kTopicUserData};
}

double LocationSim::RateOf(size_t index) const {
  return params_.RateOf(inst_.tags()[index].id, rate_);
}

// Sets due times only: seq, walked and link_round_ carry on, so calling this again after a
// reconnect neither repeats sequence numbers nor sends tags back to their starting point.
void LocationSim::Start(const Now& now) {
  heartbeat_.next_ns = now.mono_ns;
  links_.next_ns = now.mono_ns + kNsPerSecond;
  // Tags start spread over their first period, in their order.
  const int64_t n = static_cast<int64_t>(tags_.size());
  // Three tags at 1 Hz are first due 0, 333,333,333 and 666,666,666 ns after the start.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t period = PeriodOf(RateOf(static_cast<size_t>(i)));
    tags_[i].due = {period, now.mono_ns + period * i / n};
  }
}

int64_t LocationSim::NextDue() const {
  int64_t due = std::min(heartbeat_.next_ns, links_.next_ns);
  for (const TagState& t : tags_) due = std::min(due, t.due.next_ns);
  return due;
}

location::TagPosDataMsg LocationSim::NextPosition(size_t index,
                                                  const Now& now) {
  const Tag& tag = inst_.tags()[index];
  TagState& st = tags_[index];
  const uint32_t seq = ++st.seq;
  // The step is the nominal period, not the time since the last call, so a tag at 5 Hz moves 0.2 s
  // per message even when ticks come late.
  st.walked += 1.0 / RateOf(index);
  const Pose pose = Installation::PoseAt(tag, st.walked);
  // Noise depends on the tag's key, seq and a lane, not on the clock, so equal runs repeat. Each
  // reading needs its own lane: 0 to 8 serve the tag, and anchor k uses 10 + 10k up to 17 + 10k.
  auto noise = [&](uint32_t lane) { return Noise(tag.noise_key, seq, lane); };
  auto jitter = [&](uint32_t lane, double amplitude) {
    return (noise(lane) - 0.5) * 2 * amplitude;
  };

  Vec3 pos = pose.pos;
  pos.x = std::clamp(pos.x + jitter(0, 0.03), 0.0, kAreaWidth);
  pos.y = std::clamp(pos.y + jitter(1, 0.03), 0.0, kAreaHeight);

  location::TagPosDataMsg m;
  m.set_id(tag.id);
  SetPoint(m.mutable_pos(), pos);
  SetPoint(m.mutable_vel(), pose.vel);
  m.set_time(static_cast<uint64_t>(now.unix_ms));
  m.set_source_id(kSourceId);
  m.set_noise_radius(static_cast<float>(0.1 + 0.1 * noise(2)));
  m.set_seq(seq);
  m.set_valid(true);
  m.set_map_id(kMapId);
  // Upper triangle of the 6 x 6 covariance, row by row: only the diagonal.
  for (int row = 0; row < 6; ++row) {
    for (int col = row; col < 6; ++col) {
      const double sigma = row < 3 ? kPosSigma : kVelSigma;
      m.add_covariances(row == col ? sigma * sigma * (1 + noise(3 + row)) : 0);
    }
  }
  m.set_solve_time(static_cast<double>(now.unix_ms) / 1000.0);

  const auto& anchors = inst_.anchors();
  double first = 0;
  for (size_t k = 0; k < anchors.size(); ++k) {
    const Anchor& a = anchors[k];
    const double d = Distance(pos, a.pos);
    const uint32_t lane = 10 + 10 * static_cast<uint32_t>(k);
    auto& data = (*m.mutable_anchors())[a.id];
    // The 0.5 m floor keeps the logarithm finite when a tag is on an anchor. Before jitter, 10 m
    // gives -80 and 0.5 m or less about -54.
    const double rssi =
        -60 - 20 * std::log10(std::max(d, 0.5)) + jitter(lane, 1.0);
    data.set_rssi_rx(static_cast<float>(rssi));
    data.set_rssi_fp(static_cast<float>(rssi - 1 - 3 * noise(lane + 1)));
    data.set_fp_index(static_cast<float>(745 + 10 * noise(lane + 2)));
    data.set_fp_to_peak(static_cast<float>(2 + 4 * noise(lane + 3)));
    data.set_mc(static_cast<float>(0.6 + 0.35 * noise(lane + 4)));
    data.set_rx_rate(static_cast<float>(0.9 + 0.1 * noise(lane + 5)));
    data.set_clock_offset(a.clock_offset);
    if (k == 0) {
      first = d;
      continue;
    }
    auto* dd = m.add_ddoas();
    dd->set_a0(anchors[0].id);
    dd->set_a1(a.id);
    dd->set_ddoa(static_cast<float>(d - first + jitter(lane + 6, 0.05)));
    dd->set_ddoa_std(static_cast<float>(0.05 + 0.03 * noise(lane + 7)));
  }
  if (params_.TakeCallAck(tag.id)) m.set_user_data(CallAckUserData());
  return m;
}

Batch LocationSim::Tick(const Now& now) {
  Batch out;
  if (heartbeat_.Take(now.mono_ns)) {
    data_sync_msg::ServiceHeartbeatMsg m;
    m.set_role(data_sync_msg::SERVICE_LOCATION);
    Append(out, kTopicHeartbeat, m);
  }
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].due.Take(now.mono_ns))
      Append(out, kTopicTagPos, NextPosition(i, now));
  }
  if (links_.Take(now.mono_ns)) {
    const auto& anchors = inst_.anchors();
    const uint64_t round = ++link_round_;
    for (const Anchor& tx : anchors) {
      for (const Anchor& rx : anchors) {
        if (tx.id == rx.id) continue;
        auto noise = [&](uint32_t lane) {
          // Shifting one id makes the key depend on direction: ids 1 and 2 give 5 one way and 0
          // the other.
          return Noise(tx.id ^ (rx.id << 1), round, lane);
        };
        location::AnchorLinkInfoMsg m;
        m.set_time(static_cast<uint64_t>(now.unix_ms));
        m.set_tx_id(tx.id);
        m.set_rx_id(rx.id);
        m.set_rx_rate(static_cast<float>(0.95 + 0.05 * noise(0)));
        m.set_dis(
            static_cast<float>(Distance(tx.pos, rx.pos) + 0.02 * noise(1)));
        m.set_clock_offset(rx.clock_offset - tx.clock_offset);
        m.set_recent_ccp_normal_rate(
            static_cast<float>(0.97 + 0.03 * noise(2)));
        m.set_abnormal_reset_count(0);
        Append(out, kTopicAnchorLink, m);
      }
    }
  }
  return out;
}

Result<Batch> LocationSim::Handle(std::string_view topic,
                                  std::string_view payload, const Now& now) {
  if (topic == kTopicParam) {
    RETURN_IF_ERROR(params_.ApplyParam(payload));
    // A changed rate takes effect from now on.
    for (size_t i = 0; i < tags_.size(); ++i) {
      const int64_t period = PeriodOf(RateOf(i));
      // Tags whose period is unchanged keep their place in the schedule; restarting them on every
      // parameter message could postpone their positions again and again.
      if (period != tags_[i].due.period_ns)
        tags_[i].due = {period, now.mono_ns + period};
    }
  } else if (topic == kTopicUserData) {
    RETURN_IF_ERROR(params_.ApplyUserData(payload));
  }
  return Batch{};
}

}  // namespace vek::companion::sim
