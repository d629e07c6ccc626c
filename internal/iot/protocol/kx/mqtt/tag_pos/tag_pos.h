// The handler of "vek_tag_pos", on which the location engine publishes one
// TagPosDataMsg per computed tag position. Each message becomes one packet
// of a directly reached tag (kind 5, uid from the tag id) holding, in order,
// the messages of the tag's user data, Event "Pos" and the tag's receive
// statistics, handed to the packet processor.
//
// Pos data: "anchors" always (packed: read through utility::PosAnchors,
// which gives the list of anchor objects), "ddoas" when any; with an error
// code only "errCode" and "cnt" besides; otherwise "pos", "vel" ([x, y, z] or
// null), "time" (the console's reception, Unix ms), "sourceId", "noiseRadius",
// "mapId", "cnt", "properties" ({} or {"transmit"}), "solveTimeSec", with 21
// covariances "posVar"/"velVar", the strongest receiver's "rxRssi" and
// "rxAnchorSn", and "debug": true for the tag named by
// "open.device.debug.log".
//
// User data: a header (request id, message code, payload length) and the
// payload; codes 0 TransmitData, 1 Call, 2 CancelCall, 3 CallAck,
// 4 TagDeviceParam, 5 CancelCallAck, 6 Extent (an extent packet), 7
// WriteProgress. Other codes give no messages.
//
// Statistics per tag: the first message gives RestartStatistic {"times": 0};
// a repeated sequence number nothing; a smaller one a restart; a gap lost
// numbers; a Statistic at most once per 5 s (at once on the second distinct
// number).
//
// The debug setting is read at most once a second (on the intake's clock's
// monotonic time), not for every position: a change of it takes effect
// within a second. A failed read counts as no debug tag until the next read.
//
// An Intake is used by one thread (in the process, one shard's thread of
// ShardedIntake); its copy of the debug setting and the arena its messages
// are decoded onto are used by that thread only, its statistics also by
// Forget, which may run on any thread (a packet of the tag handled at the
// same moment may bring its record back).
#pragma once

#include <google/protobuf/arena.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"
#include "internal/iot/protocol/kx/mqtt/intake/payload_stage.h"

namespace location {
class TagPosDataMsg;
}

namespace vek::iot::kx::tag_pos {

inline constexpr char kTopic[] = "vek_tag_pos";

// The setting whose "uid" names the tag whose positions are logged.
inline constexpr char kDebugLogKey[] = "open.device.debug.log";

// How long the intake keeps what it read of kDebugLogKey.
inline constexpr std::chrono::seconds kDebugUidFor{1};

// The messages of a tag's user data and its transmit text (of TransmitData
// and of formatted extent data; empty otherwise).
struct UserData {
  Json messages = Json::array();
  std::string transmit;
};

UserData ProcessUserData(const std::string& uid, std::string_view data);

// The messages of an extent packet. A payload shorter than 3 bytes or whose
// extension runs past its end gives none; an extension of length 0 keeps the
// first message and drops the product and power.
UserData ProcessExtentPacket(const std::string& uid,
                             std::span<const uint8_t> payload);

// The write progress of a tag ({} for version 0.0.0.0); missing bytes read 0.
Json ParseWriteProgress(std::span<const uint8_t> payload);

// The properties and the write progress of a tag's parameter report; both
// null for an empty payload.
std::pair<Json, Json> ParseReadPropsData(std::span<const uint8_t> payload);

// The Pos data of `msg` received at `now_ms`.
Json ProcessPos(const ::location::TagPosDataMsg& msg,
                const std::string& transmit, int64_t now_ms);

// The uid named by the debug setting; an error when it cannot be read.
using DebugUid = std::function<Result<std::string>(const Context&)>;

// Reads kDebugLogKey through the settings service's cache.
Result<std::string> ReadDebugUid(const Context& ctx);

class Intake {
 public:
  Intake(const Clock& clock, intake::HandOver out,
         DebugUid debug_uid = ReadDebugUid);

  // Decodes the payload and hands the packet over. A payload that is not a
  // TagPosDataMsg answers kInvalidParameter; a message with id 0 is ignored.
  Status ProcessMsg(const Context& ctx, std::string_view payload);

  // The statistics messages of sequence number `seq` of the tag `uid`.
  Json ProcessTagStatistic(const std::string& uid, uint32_t seq,
                           int64_t now_ms);

  // Starts the tag's statistics afresh (a deleted device).
  void Forget(const std::string& uid) {
    std::lock_guard lock(stats_mu_);
    stats_.erase(uid);
  }

 private:
  // The debug tag's uid as last read (read again once kDebugUidFor has
  // passed); null when that read failed.
  const std::string* DebugTag(const Context& ctx, Clock::Monotonic now);

  const Clock& clock_;
  intake::HandOver out_;
  DebugUid debug_uid_;
  // Each message is decoded onto this arena and its memory given back at
  // once when the message is done; the first block is reused every time.
  alignas(8) std::array<char, 8192> arena_block_;
  google::protobuf::Arena arena_;
  // Per tag uid; stats_mu_ is taken by the intake's thread and Forget only.
  std::mutex stats_mu_;
  std::unordered_map<std::string, intake::StatisticData> stats_;
  // What the intake's thread last read of the debug setting.
  bool debug_read_ = false;
  bool debug_ok_ = false;
  std::string debug_tag_;
  Clock::Monotonic debug_until_{};
};

// The tag id of a TagPosDataMsg payload (its last "id" field, 0 when it has
// none), read without decoding the rest; nullopt when the payload is not
// protobuf wire data.
std::optional<uint64_t> PeekTagId(std::string_view payload);

// Intakes side by side: `shards` intakes, each on a thread of its own behind
// a stage that queues the waiting payloads per tag (intake::PayloadStage,
// within `limits`), the messages of one tag always handled by the same one.
// So each tag's messages are handled in arrival order, one at a time, while
// those of other tags are handled alongside; within a shard the tags take
// turns, and the tags it has handled before go in turn with the newcomers,
// so a flood of one tag, or of many forged ids, never holds the positions of
// the others back by more than a turn. The delivery thread only reads the
// tag id and copies the payload, and never waits for a shard.
//
// Thread-safe. `out` is called by every shard's thread, at the same time.
class ShardedIntake {
 public:
  ShardedIntake(const Clock& clock, intake::HandOver out, size_t shards,
                intake::PayloadStage::Limits limits,
                DebugUid debug_uid = ReadDebugUid);
  ~ShardedIntake();  // Stop()
  ShardedIntake(const ShardedIntake&) = delete;
  ShardedIntake& operator=(const ShardedIntake&) = delete;

  // Queues the payload for the intake of its tag. A payload that is not
  // protobuf wire data answers kInvalidParameter at once, one its shard has
  // no room for kServerBusy (counted and logged by the stage); the intake's
  // own errors are logged on the shard's thread as the MQTT client logs a
  // handler's error.
  Status ProcessMsg(const Context& ctx, std::string_view payload);

  // The intake that handles the tag `tag_id`.
  Intake& IntakeOf(uint64_t tag_id);

  // Forgets the statistics of the tag `uid` (Intake::Forget).
  void Forget(const std::string& uid);

  // Stops the shards' threads after the payloads in progress; waiting ones
  // are discarded. The next message starts them again.
  void Stop();

  size_t shards() const { return shards_.size(); }
  // The stage of the shard of `tag_id` (tests).
  const intake::PayloadStage& StageOf(uint64_t tag_id) const;

 private:
  struct Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The process's intakes: one shard per CPU the process may run on, at most
// kMaxShards, each within the stage's default limits (per shard: 8
// positions waiting per tag, 16,384 known and 4,096 new tags waiting, 16 MiB
// and 4 MiB of them), on the default clock and the processor.
inline constexpr size_t kMaxShards = 4;
size_t ProcessShardCount();
ShardedIntake& ProcessIntakes();

// ProcessIntakes().ProcessMsg, but for a refusal of a full shard, which the
// stage has counted and logged within its budget of lines: the MQTT client
// would log it again for every message.
Status ProcessMsg(const Context& ctx, std::string_view payload);

}  // namespace vek::iot::kx::tag_pos
