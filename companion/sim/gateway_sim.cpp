/*
 * Plays the gateway of a simulated installation without doing any input or output itself: messages
 * come in as topic and payload, and what is to be published goes back to the caller as a Batch.
 * The constructor builds the installation and one state per anchor and tag. Start sets the first
 * due times, NextDue tells when something is due, and Tick produces the periodic reports. Handle
 * answers requests from the same state; an upgrade it accepts is only noted there and carried
 * forward by FirmwareStep in later ticks. The methods take no lock, so calls must not overlap.
 */
#include "companion/sim/gateway_sim.h"

#include <algorithm>
#include <charconv>

#include "common/net/ipv4/ipv4.h"
#include "messages/encode.h"
#include "messages/gateway_msg.pb.h"

namespace vek::companion::sim {
namespace {

using data_sync_msg::DeviceCmdRequestMsg;
using data_sync_msg::DeviceCmdRespMsg;
using data_sync_msg::StatusMsg;

// Charge lost per tag status report (every 30 s: about 12 % an hour).
constexpr double kDischarge = 0.001;
// A tag is reported as low strictly below this. From 0.5 it takes about 300 status reports, or two
// and a half hours, to get there.
constexpr double kLowPower = 0.2;
// Discharging stops here, so a simulated tag never runs flat and goes on reporting.
constexpr double kEmpty = 0.05;

data_sync_msg::ServiceHeartbeatMsg Beat(data_sync_msg::ServiceRole role) {
  data_sync_msg::ServiceHeartbeatMsg m;
  m.set_role(role);
  return m;
}

}  // namespace

// Splits at the last colon: "h:1885" gives the domain h and port 1885. Without a colon the whole
// text is the host. The port stays unset unless everything after the colon is a number from 1 to
// 65535, so "h:0" and "h:12x" give a host only.
common::HostAddr BrokerHostAddr(std::string_view mq_addr) {
  common::HostAddr addr;
  const size_t colon = mq_addr.rfind(':');
  std::string_view host = mq_addr.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = mq_addr.substr(colon + 1);
    uint32_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec == std::errc() && end == port.data() + port.size() && p >= 1 &&
        p <= 65535)
      addr.set_port(p);
  }
  // An address that reads as the number 0 is kept as text in the domain, like a host name.
  if (auto ip = net::IpStr2Int(host); ip && *ip != 0) {
    addr.set_ip(*ip);
  } else {
    addr.set_domain(std::string(host));
  }
  return addr;
}

// params_ is given the address of inst_, so inst_ has to stay in place for as long as params_ is
// used.
GatewaySim::GatewaySim(const companion_program::SimOptions& options,
                       std::string_view mq_addr)
    : inst_(Installation::Build(options)),
      params_(&inst_),
      broker_(BrokerHostAddr(mq_addr)) {
  for (const Anchor& a : inst_.anchors()) {
    AnchorState& s = anchors_[a.id];
    s.local.set_ip(a.ip);
    s.local.set_mac(a.mac);
    s.local.set_subnet("255.255.255.0");
    s.local.set_gateway("192.168.1.1");
    s.local.set_dns("192.168.1.1");
    s.local.set_use_dhcp(true);
  }
  // Only the charge is copied; it falls with the status reports while the installation keeps the
  // starting value.
  for (const Tag& t : inst_.tags()) tags_[t.id].power = t.battery;
}

// Handle has a branch for each of these. A topic added here alone would be received and answered
// with an empty batch.
std::vector<std::string> GatewaySim::Topics() const {
  return {kTopicCmdRequest, kTopicStatusRequest, kTopicParam, kTopicUserData};
}

void GatewaySim::Start(const Now& now) {
  // Everything is reported at once, so the installation shows up quickly;
  // the CCP counts start one second later.
  for (Periodic* p :
       {&heartbeat_, &anchor_heartbeat_, &status_, &diag_, &firmware_})
    p->next_ns = now.mono_ns;
  ccp_.next_ns = now.mono_ns + kCcpNs;
}

// Covers all six timers. A new one has to be added here, in Start and in Tick; left out here, it
// would be served only when another timer happens to wake the caller.
int64_t GatewaySim::NextDue() const {
  return std::min({heartbeat_.next_ns, anchor_heartbeat_.next_ns,
                   status_.next_ns, diag_.next_ns, ccp_.next_ns,
                   firmware_.next_ns});
}

// Gives "" for an id that is neither an anchor nor a tag. An upgrade shows here only once it has
// finished.
std::string GatewaySim::VersionOf(uint64_t id) const {
  if (auto it = anchors_.find(id); it != anchors_.end())
    return it->second.version;
  if (auto it = tags_.find(id); it != tags_.end()) return it->second.version;
  return "";
}

// Several timers can be due in one call, and their messages share one batch in the order below.
// Scheduling uses the monotonic time, so setting the wall clock does not disturb it.
Batch GatewaySim::Tick(const Now& now) {
  Batch out;
  if (heartbeat_.Take(now.mono_ns))
    Append(out, kTopicHeartbeat, Beat(data_sync_msg::SERVICE_GATEWAY));
  if (anchor_heartbeat_.Take(now.mono_ns)) {
    for (const Anchor& a : inst_.anchors()) {
      auto m = Beat(data_sync_msg::SERVICE_ANCHOR);
      m.set_anchor_id(a.id);
      Append(out, kTopicHeartbeat, m);
    }
  }
  // The report is built before the charge is lowered, so the first one shows each tag's starting
  // battery.
  if (status_.Take(now.mono_ns)) {
    Append(out, kTopicStatus, Status(StatusMsg::ANCHOR_STATUS));
    Append(out, kTopicStatus, Status(StatusMsg::TAG_STATUS));
    for (auto& [id, t] : tags_)
      t.power = std::max(kEmpty, t.power - kDischarge);
  }
  if (diag_.Take(now.mono_ns)) {
    uint64_t step = 0;
    for (auto& [id, s] : anchors_) {
      ++step;
      // Ten CCP frames a second sent; the others' frames received, a few lost.
      const uint32_t others = static_cast<uint32_t>(anchors_.size() - 1);
      // The anchor id and the running counts go into Noise, so its input differs between anchors
      // and between reports.
      const uint32_t lost =
          static_cast<uint32_t>(Noise(id, s.tx + step, 0) * 3);
      s.tx += 100;
      // With 4 anchors each report adds 300 frames minus the lost ones. With a single anchor
      // `others` is 0, and the min keeps the unsigned subtraction from wrapping around.
      s.rx += 100 * others - std::min(lost, 100 * others);
      s.rx_err += lost;
      s.rx_timeout += static_cast<uint32_t>(Noise(id, s.tx, 1) * 2);
      gateway::DiagTrxCntMsg m;
      m.set_id(id);
      m.set_tx(s.tx);
      m.set_rx(s.rx);
      m.set_rx_err(s.rx_err);
      m.set_rx_timeout(s.rx_timeout);
      m.set_rx_frame_rejection(s.rejected);
      Append(out, kTopicDiag, m);
    }
  }
  if (ccp_.Take(now.mono_ns)) {
    const auto& list = inst_.anchors();
    // Pairs each anchor with the next one in the list as receiver, and the last with the first. A
    // single anchor is paired with itself.
    for (size_t i = 0; i < list.size(); ++i) {
      AnchorState& s = anchors_[list[i].id];
      gateway::CcpTrxMsg m;
      m.set_time(static_cast<uint64_t>(now.unix_ms));
      m.set_ccp_cnt(++s.ccp_cnt);
      m.set_tx_id(list[i].id);
      m.set_rx_id(list[(i + 1) % list.size()].id);
      Append(out, kTopicCcp, m);
    }
  }
  if (firmware_.Take(now.mono_ns)) FirmwareStep(out);
  return out;
}

// The two conditions exclude the opposite type instead of naming their own, so ALL fills both
// parts.
StatusMsg GatewaySim::Status(StatusMsg::Type type) const {
  StatusMsg m;
  m.set_type(type);
  if (type != StatusMsg::TAG_STATUS) {
    for (const auto& [id, s] : anchors_) {
      auto& a = (*m.mutable_anchors())[id];
      a.set_is_online(true);
      // Sent only while an upgrade runs; otherwise the field stays unset.
      if (s.upgrade_to) a.set_firmware_update_progress(s.progress);
    }
  }
  if (type != StatusMsg::ANCHOR_STATUS) {
    for (const auto& [id, t] : tags_) {
      auto& s = (*m.mutable_tags())[id];
      s.set_is_online(true);
      s.set_is_moving(true);
      auto* b = s.mutable_battery_info();
      b->set_power(static_cast<float>(t.power));
      b->set_is_low_power(t.power < kLowPower);
      b->set_is_charging(false);
    }
  }
  return m;
}

void GatewaySim::FirmwareStep(Batch& out) {
  // Anchors that upgrade themselves report their progress in their status;
  // a finished anchor runs the new version from then on.
  StatusMsg status;
  status.set_type(StatusMsg::ANCHOR_STATUS);
  for (auto& [id, s] : anchors_) {
    if (!s.upgrade_to) continue;
    // Capped at exactly 1, so the comparison below is met even if the steps do not add up evenly.
    // The final report carries 1 before the version changes.
    s.progress = std::min(1.0f, s.progress + kFirmwareStep);
    auto& a = (*status.mutable_anchors())[id];
    a.set_is_online(true);
    a.set_firmware_update_progress(s.progress);
    if (s.progress >= 1.0f) {
      // Copied before the reset, which destroys the string. With upgrade_to empty, the anchor is
      // skipped in later steps.
      s.version = *s.upgrade_to;
      s.upgrade_to.reset();
    }
  }
  if (!status.anchors().empty()) Append(out, kTopicStatus, status);

  // A tag firmware run reports its progress per anchor, then its end.
  if (!tag_run_) return;
  // Stays true only if every anchor has reached 1 in this step; until then the run goes on at the
  // next one.
  bool done = true;
  for (auto& [anchor, progress] : tag_run_->progress) {
    progress = std::min(1.0f, progress + kFirmwareStep);
    done = done && progress >= 1.0f;
    DeviceCmdRespMsg m;
    m.set_type(data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE);
    auto* wf = m.mutable_tag()->mutable_write_firmware();
    wf->set_success(true);
    wf->set_step(anchor_tag_common::TagCmdResp::WriteFirmware::BEGIN);
    wf->set_anchor_id(anchor);
    wf->set_progress(progress);
    Append(out, kTopicCmdResp, m);
  }
  if (!done) return;
  DeviceCmdRespMsg end;
  end.set_type(data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE);
  auto* wf = end.mutable_tag()->mutable_write_firmware();
  wf->set_success(true);
  wf->set_step(anchor_tag_common::TagCmdResp::WriteFirmware::END);
  Append(out, kTopicCmdResp, end);
  // Tags change version together at the end of the run, and before the reset, because the version
  // is stored in the run itself.
  for (auto& [id, t] : tags_) t.version = tag_run_->version;
  tag_run_.reset();
}

// A payload that does not decode is returned as an error, before any reply is made. An empty batch
// is a normal result: parameters and user data are applied without an answer.
Result<Batch> GatewaySim::Handle(std::string_view topic,
                                 std::string_view payload, const Now&) {
  Batch out;
  if (topic == kTopicCmdRequest) {
    ASSIGN_OR_RETURN(auto req, Decode<DeviceCmdRequestMsg>(payload));
    return Command(req);
  }
  if (topic == kTopicStatusRequest) {
    // The content of the request is not used; decoding it only makes sure that it is valid. The
    // reply covers both anchors and tags.
    RETURN_IF_ERROR(Decode<data_sync_msg::RequestStatusMsg>(payload));
    Append(out, kTopicStatus, Status(StatusMsg::ALL));
  } else if (topic == kTopicParam) {
    RETURN_IF_ERROR(params_.ApplyParam(payload));
  } else if (topic == kTopicUserData) {
    RETURN_IF_ERROR(params_.ApplyUserData(payload));
  }
  return out;
}

// Handles the tag commands and passes all other types on to AnchorCommand. A request for an
// unknown tag gets no reply, not an error.
Batch GatewaySim::Command(const DeviceCmdRequestMsg& req) {
  Batch out;
  DeviceCmdRespMsg resp;
  resp.set_type(req.type());
  switch (req.type()) {
    case data_sync_msg::COMMAND_TAG_READ_INFO: {
      auto it = tags_.find(req.tag().id());
      if (it == tags_.end()) return out;
      resp.mutable_tag()->set_id(req.tag().id());
      auto* info = resp.mutable_tag()->mutable_info();
      info->set_hardware_series(kTagSeries);
      info->mutable_version()->set_series(kTagSeries);
      info->mutable_version()->set_version(it->second.version);
      break;
    }
    case data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE: {
      // Addressed to the gateway itself (id 0): it runs the upgrade of the
      // tags through every anchor.
      TagRun run;
      // Starts every anchor at 0. Unlike an anchor upgrade, a repeated request replaces the run in
      // progress and begins again. The reply below only confirms the start; progress and end come
      // from FirmwareStep.
      run.version = req.tag().write_firmware().version().version();
      for (const auto& [id, s] : anchors_) run.progress[id] = 0;
      tag_run_ = std::move(run);
      resp.mutable_tag()->set_id(req.tag().id());
      auto* wf = resp.mutable_tag()->mutable_write_firmware();
      wf->set_success(true);
      wf->set_step(anchor_tag_common::TagCmdResp::WriteFirmware::BEGIN);
      break;
    }
    default:
      return AnchorCommand(req);
  }
  Append(out, kTopicCmdResp, resp);
  return out;
}

// Changes or reads the state of one anchor and echoes type and id in the reply, so the sender can
// match it. An id that is not in the installation gets no reply.
Batch GatewaySim::AnchorCommand(const DeviceCmdRequestMsg& req) {
  Batch out;
  const uint64_t id = req.anchor().id();
  auto it = anchors_.find(id);
  const Anchor* anchor = inst_.FindAnchor(id);
  if (it == anchors_.end() || !anchor) return out;
  AnchorState& s = it->second;
  DeviceCmdRespMsg resp;
  resp.set_type(req.type());
  resp.mutable_anchor()->set_id(id);
  switch (req.type()) {
    // Confirmed with a plain reply; no state changes.
    case data_sync_msg::COMMAND_ANCHOR_CONTROL_LED:
    case data_sync_msg::COMMAND_ANCHOR_ENABLE:
      break;
    // Only remembered, to be reported by COMMAND_ANCHOR_READ_INFO; the simulation goes on as
    // before.
    case data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR:
      s.target = req.anchor().write_gateway_addr().address();
      break;
    case data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE: {
      // An empty upgrade_to differs from any version, so a first request starts a run, and so does
      // the same version once its run has finished. A different version during a run starts again
      // from 0.
      const std::string& v = req.anchor().write_firmware().version().version();
      // A repeated request for the run in progress does not restart it.
      if (s.upgrade_to != v) {
        s.upgrade_to = v;
        s.progress = 0;
      }
      break;
    }
    case data_sync_msg::COMMAND_ANCHOR_READ_INFO: {
      auto* info = resp.mutable_anchor()->mutable_info();
      info->set_hardware_series(kAnchorSeries);
      info->mutable_version()->set_series(kAnchorSeries);
      info->mutable_version()->set_version(s.version);
      *info->mutable_target_addr() = s.target ? *s.target : broker_;
      info->set_is_enable(true);
      // A written address replaces the built one, and an empty one falls back to it. The MAC
      // always comes from the installation, whatever was written.
      info->set_ip(s.local.ip().empty() ? anchor->ip : s.local.ip());
      info->set_mac(anchor->mac);
      break;
    }
    case data_sync_msg::COMMAND_ANCHOR_READ_LOCAL_ADDR:
      // Answered as a write: the console takes the network settings only
      // from replies of that type.
      resp.set_type(data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR);
      *resp.mutable_anchor()->mutable_local_addr() = s.local;
      break;
    case data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR:
      // Replaces the settings as a whole, so a field that the request leaves out is cleared, not
      // kept. The reply returns what is now stored.
      s.local = req.anchor().write_local_addr();
      *resp.mutable_anchor()->mutable_local_addr() = s.local;
      break;
    default:
      return out;  // not a command of ours
  }
  Append(out, kTopicCmdResp, resp);
  return out;
}

}  // namespace vek::companion::sim
