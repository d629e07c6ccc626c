/*
 * Turns tag position payloads into direct packets of JSON messages. The free ProcessMsg only peeks
 * at the tag id and pushes the raw payload to the shard of that id, so its caller is answered
 * before the payload is fully decoded. The shard then runs its Intake, which decodes into an
 * arena, parses the user data, builds the position, adds the counter statistics and hands the
 * packet over. User data comes before the position because the position carries its transmit text.
 * Counters and the cached debug uid belong to one Intake, so a tag must not change shards.
 */
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/bin_to_json/decoder.h"
#include "common/bin_to_json/string_codec.h"
#include "common/bin_to_json/value.h"
#include "common/core/log.h"
#include "common/log/sampled.h"
#include "internal/iot/protocol/kx/extent/layout.h"
#include "internal/service/services.h"
#include "messages/encode.h"
#include "messages/location_msg.pb.h"
#include "utility/device/pos_anchors.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::tag_pos {

namespace {

// Handlings slower than this are logged with their duration.
constexpr auto kSlowHandling = std::chrono::milliseconds(500);

// The uplink codes of the user-data header.
enum UserDataCode : uint32_t {
  kTransmitData = 0,
  kCall = 1,
  kCancelCall = 2,
  kCallAck = 3,
  kTagDeviceParam = 4,
  kCancelCallAck = 5,
  kExtent = 6,
  kWriteProgress = 7,
};

// Reads bytes of a payload in order; missing bytes read as a default.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> b) : b_(b) {}
  size_t Remaining() const { return b_.size() - pos_; }
  // Past the end this returns the default and does not advance, so the parsers below can read
  // fixed layouts from short payloads without bounds checks of their own.
  uint8_t Next(uint8_t missing = 0) {
    return pos_ < b_.size() ? b_[pos_++] : missing;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Only a view: the string behind it must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The documents below are built member by member into their object and
// array storage: an initialiser list would build every member as a pair
// array first and copy it. Members are appended in key order, so that the
// map places each one after the last with a single comparison.
Json Object() { return Json(Json::value_t::object); }

// get_ref throws if the value is not an object already, which is why callers start from Object()
// rather than a null Json.
Json::object_t& Members(Json& o) { return o.get_ref<Json::object_t&>(); }

// Adds a member whose key sorts after every key already there (a key out of
// order is still placed right, at the cost of a full search).
template <typename V>
void Append(Json::object_t& o, const char* key, V&& v) {
  o.emplace_hint(o.end(), key, std::forward<V>(v));
}

Json Triple(double a, double b, double c) {
  Json out(Json::value_t::array);
  auto& v = out.get_ref<Json::array_t&>();
  v.reserve(3);
  v.emplace_back(a);
  v.emplace_back(b);
  v.emplace_back(c);
  return out;
}

Json Point(bool present, const ::common::Point3D& p) {
  // An absent point becomes null, which keeps it distinct from a point at the origin.
  if (!present) return Json();
  return Triple(p.x(), p.y(), p.z());
}

std::string VersionText(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return fmt::format("{}.{}.{}.{}", a, b, c, d);
}

// The progress fields of a progress byte and a flags byte.
void AddProgress(Json& out, uint8_t progress, uint8_t flags) {
  // The low bit of the progress byte is the check flag and the rest the value: 0xC9 gives progress
  // 100 and checkOk true. A flags byte of 0xC5 gives errRate 5 with canCheck and canWrite both
  // true.
  out["progress"] = progress >> 1;
  out["checkOk"] = (progress & 1) != 0;
  out["errRate"] = flags & 0x3F;
  out["canCheck"] = (flags & 0x40) != 0;
  out["canWrite"] = (flags & 0x80) != 0;
}

// The anchors stay packed; the location service expands them where it needs
// them (utility/device/pos_anchors.h).
void AppendAnchors(Json::object_t& data, const ::location::TagPosDataMsg& msg) {
  utility::PosAnchorsPacker packer(static_cast<size_t>(msg.anchors_size()));
  for (const auto& [id, a] : msg.anchors()) {
    packer.Add({id, a.clock_offset(), a.fp_index(), a.fp_to_peak(), a.mc(),
                a.rx_rate(), a.rssi_fp(), a.rssi_rx()});
  }
  Append(data, "anchors", packer.Take());
}

void AppendDdoas(Json::object_t& data, const ::location::TagPosDataMsg& msg) {
  // Without entries the member is left out altogether instead of being an empty array.
  if (msg.ddoas_size() == 0) return;
  Json ddoas(Json::value_t::array);
  auto& dl = ddoas.get_ref<Json::array_t&>();
  dl.reserve(static_cast<size_t>(msg.ddoas_size()));
  for (const auto& d : msg.ddoas()) {
    Json& one = dl.emplace_back(Object());
    auto& o = Members(one);
    Append(o, "ddoa", intake::Float(d.ddoa()));
    Append(o, "master", utility::BuildUid(d.a0()));
    Append(o, "slave", utility::BuildUid(d.a1()));
    Append(o, "std", intake::Float(d.ddoa_std()));
  }
  Append(data, "ddoas", std::move(ddoas));
}

}  // namespace

Json ParseWriteProgress(std::span<const uint8_t> payload) {
  Bytes in(payload);
  const uint8_t a = in.Next(), b = in.Next(), c = in.Next(), d = in.Next();
  const uint8_t progress = in.Next(), flags = in.Next();
  Json out = Json::object();
  // An all-zero version, which is also what a payload of no bytes reads as, yields an empty object
  // without any progress fields.
  if ((a | b | c | d) == 0) return out;
  AddProgress(out, progress, flags);
  out["version"] = VersionText(a, b, c, d);
  return out;
}

std::pair<Json, Json> ParseReadPropsData(std::span<const uint8_t> payload) {
  // No payload gives two nulls, whereas a payload with an all-zero version gives filled properties
  // and an empty progress object.
  if (payload.empty()) return {Json(), Json()};
  Bytes in(payload);
  Json group_ids = Json::array({0, 0, 0, 0});
  if (in.Remaining() >= 4) {
    for (int i = 0; i < 4; ++i) group_ids[i] = in.Next();
  }
  // The default of 10 applies only when the byte is missing; a zero that was sent stays zero.
  const uint8_t rev_open_interval = in.Next(10);
  const uint8_t a = in.Next(), b = in.Next(), c = in.Next(), d = in.Next();
  const uint8_t progress_byte = in.Next(), flags = in.Next();
  Json progress = Json::object();
  if ((a | b | c | d) != 0) {
    AddProgress(progress, progress_byte, flags);
    progress["entered"] = true;
    progress["version"] = VersionText(a, b, c, d);
  }
  // Four settings are packed in this byte, lowest bits first: 0xB6 gives wakeupSendIntervalMs 2,
  // wakeupSendCount 1, quietSleepDelay 3 and cfContinuousWave true. A missing byte reads as zero
  // for all of them.
  const uint8_t p = in.Next();
  Json props = {{"groupIds", std::move(group_ids)},
                {"revOpenInterval", rev_open_interval},
                {"wakeupSendIntervalMs", p & 3},
                {"wakeupSendCount", (p >> 2) & 3},
                {"quietSleepDelay", (p >> 4) & 7},
                {"cfContinuousWave", (p & 0x80) != 0}};
  return {std::move(props), std::move(progress)};
}

UserData ProcessExtentPacket(const std::string& uid,
                             std::span<const uint8_t> payload) {
  (void)uid;
  // The level is checked first so that the hex text is not built for a message that would be
  // discarded.
  if (spdlog::default_logger_raw()->should_log(spdlog::level::debug)) {
    spdlog::debug("rev extent packet {}", bin::HexEncode(payload, false));
  }
  UserData out;
  // Byte 0 the message code, byte 1 the product, byte 2 the extension
  // length n, then n bytes of extension (the power first) and the body.
  if (payload.size() < 3 || 3u + payload[2] > payload.size()) return out;
  const bool no_extension = payload[2] == 0;
  // Declared outside the branch because payload is pointed at this buffer and read by the decoder
  // after the branch has ended.
  std::vector<uint8_t> padded;
  if (no_extension) {
    // Without an extension the layout would take the power from the body:
    // decode with a stand-in power byte and keep only the body's message.
    padded.assign(payload.begin(), payload.end());
    // The length byte must grow together with the inserted byte: 05 01 00 AA becomes 05 01 01 00
    // AA, so the body still starts right after the extension.
    padded[2] = 1;
    padded.insert(padded.begin() + 3, 0);
    payload = padded;
  }
  Json decoded = bin::ToJson(bin::DecodeMap(ExtentLayout(), payload).value);
  // A single decoded message is wrapped so that the loop handles one and several alike; anything
  // that is neither object nor array yields no messages.
  if (decoded.is_object()) decoded = Json::array({std::move(decoded)});
  if (!decoded.is_array()) return out;
  for (Json& m : decoded) {
    if (!m.is_object()) continue;
    const Json* name = m.contains("name") ? &m["name"] : nullptr;
    if (no_extension && name && name->is_string() &&
        (*name == "ExtentProduct" || *name == "Power")) {
      continue;
    }
    if (name && *name == "FormatTransmitData") {
      const Json& data = m.value("data", Json::object());
      if (data.is_object() && data.contains("data") &&
          data["data"].is_string()) {
        // If several such messages occur, the last one with string data provides the transmit
        // text.
        out.transmit = data["data"].get<std::string>();
      }
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

UserData ProcessUserData(const std::string& uid, std::string_view data) {
  UserData out;
  if (data.empty()) return out;
  Bytes header(AsBytes(data));
  (void)header.Next();  // request id
  (void)header.Next();
  const uint32_t v = header.Next() | (uint32_t{header.Next()} << 8) |
                     (uint32_t{header.Next()} << 16);
  // The low ten bits are the code, the next two are ignored and the upper twelve are the payload
  // length: v of 0x5006 means code 6 with 5 bytes.
  const uint32_t code = v & 0x3FF;
  const size_t length = v >> 12;
  // substr throws when its start lies past the end, so the start is capped for data shorter than
  // the header. A length beyond the data needs no cap, since substr cuts it off.
  const size_t start = std::min<size_t>(5, data.size());
  const auto payload = AsBytes(data.substr(start, length));
  switch (code) {
    case kCall:
      out.messages.push_back(intake::Message("Event", "Call"));
      break;
    case kCancelCall:
      out.messages.push_back(intake::Message("Event", "CancelCall"));
      break;
    case kCallAck:
      out.messages.push_back(intake::Message("Ack", "Call"));
      break;
    case kCancelCallAck:
      out.messages.push_back(intake::Message("Ack", "CancelCall"));
      break;
    case kTransmitData:
      if (payload.empty()) break;
      // The same base64 text goes out twice, in this event and, through ProcessPos, in the
      // properties of the position.
      out.transmit = bin::Base64Encode(payload);
      out.messages.push_back(
          intake::Message("Event", "TransmitData", {{"data", out.transmit}}));
      break;
    case kExtent:
      return ProcessExtentPacket(uid, payload);
    case kWriteProgress:
      out.messages.push_back(intake::Message("Firmware", "WriteProgress",
                                             ParseWriteProgress(payload)));
      break;
    case kTagDeviceParam: {
      // An empty payload leaves the data of both messages null, yet all three messages are still
      // sent.
      auto [props, progress] = ParseReadPropsData(payload);
      Json shadow = {{"type", "Shadow"}, {"name", "TagDeviceParam"}};
      shadow["data"] = std::move(props);
      Json firmware = {{"type", "Firmware"}, {"name", "WriteProgress"}};
      firmware["data"] = std::move(progress);
      out.messages.push_back(std::move(shadow));
      out.messages.push_back(intake::Message("Ack", "ReadTagDeviceParam"));
      out.messages.push_back(std::move(firmware));
      break;
    }
    default:
      // An unknown code adds no messages; the caller still sends the position.
      break;
  }
  return out;
}

Json ProcessPos(const ::location::TagPosDataMsg& msg,
                const std::string& transmit, int64_t now_ms) {
  Json out = Object();
  auto& data = Members(out);
  AppendAnchors(data, msg);
  Append(data, "cnt", msg.seq());
  AppendDdoas(data, msg);
  if (msg.error_code() != 0) {
    Append(data, "errCode", msg.error_code());
    // A failed solution carries just the anchors, the counter, the ddoas if present and the code.
    // Readers must not expect "pos" or "time" here.
    return out;
  }
  Append(data, "mapId", msg.map_id());
  Append(data, "noiseRadius", intake::Float(msg.noise_radius()));
  Append(data, "pos", Point(msg.has_pos(), msg.pos()));
  // The indices used are the diagonal of a symmetric 6x6 matrix stored as its upper triangle, row
  // by row: rows of 6, 5, 4, 3, 2 and 1 values make 21, and the diagonal falls on 0, 6, 11, 15, 18
  // and 20. The first three go to the position, the last three to the velocity, and a shorter list
  // gives neither.
  const bool variances = msg.covariances_size() >= 21;
  const auto& c = msg.covariances();
  if (variances) Append(data, "posVar", Triple(c[0], c[6], c[11]));
  Json props = Object();
  if (!transmit.empty()) Members(props).emplace("transmit", transmit);
  Append(data, "properties", std::move(props));
  // Strictly greater replaces, so NaN never does and the first of equal
  // levels stays.
  float level = std::numeric_limits<float>::lowest();
  uint64_t strongest = 0;
  for (const auto& [id, a] : msg.anchors()) {
    if (a.rssi_rx() > level) {
      level = a.rssi_rx();
      strongest = id;
    }
  }
  // Zero means that no anchor was chosen, so both receiver fields are left out together.
  if (strongest != 0) {
    Append(data, "rxAnchorSn", utility::BuildUid(strongest));
    Append(data, "rxRssi", static_cast<double>(level));
  }
  Append(data, "solveTimeSec", msg.solve_time());
  Append(data, "sourceId", msg.source_id());
  Append(data, "time", now_ms);
  Append(data, "vel", Point(msg.has_vel(), msg.vel()));
  if (variances) Append(data, "velVar", Triple(c[15], c[18], c[20]));
  return out;
}

Result<std::string> ReadDebugUid(const Context& ctx) {
  system::QueryConfigOutput out;
  RETURN_IF_ERROR(
      service::Config().QueryCacheConfig(ctx, {{kDebugLogKey}, ""}, out));
  for (const auto& rec : out.records) {
    if (rec.key != kDebugLogKey || !rec.value.is_object()) continue;
    auto it = rec.value.find("uid");
    if (it != rec.value.end() && it->is_string()) return it->get<std::string>();
  }
  // No usable record is not an error: the empty string stands for no debug tag, while a failed
  // query is passed on as an error.
  return std::string();
}

// The setting is read again only once kDebugUidFor has passed. A read that returns an error is
// kept for that period too and answers null, so a failing configuration is not queried for every
// message. The pointer refers to a member that the next read overwrites.
const std::string* Intake::DebugTag(const Context& ctx, Clock::Monotonic now) {
  if (!debug_read_ || now >= debug_until_) {
    Result<std::string> read = debug_uid_(ctx);  // a panic is not kept
    debug_read_ = true;
    debug_ok_ = read.has_value();
    debug_tag_ = debug_ok_ ? std::move(*read) : std::string();
    debug_until_ = now + kDebugUidFor;
  }
  return debug_ok_ ? &debug_tag_ : nullptr;
}

Json Intake::ProcessTagStatistic(const std::string& uid, uint32_t seq,
                                 int64_t now_ms) {
  Json messages = Json::array();
  bool first = false;
  // Filled under the lock and logged after it, so that the log calls do not prolong the time the
  // statistics are held.
  std::optional<std::pair<uint32_t, uint32_t>> lost;  // first and last lost
  {
    // One look-up, the record updated in place.
    std::lock_guard lock(stats_mu_);
    auto [it, added] = stats_.try_emplace(uid);
    intake::StatisticData& s = it->second;
    if (added) {
      s = intake::StatisticData{seq, 0, 1, 0, 0};
      first = true;
    } else if (seq != s.Cnt) {
      // A repeated counter never gets here: it changes no statistics and adds no messages.
      s.RevCount += 1;
      if (seq < s.Cnt) {
        s.RestartTimes += 1;
        messages.push_back(intake::RestartStatistic(s.RestartTimes));
      }
      if (seq > s.Cnt + 1u) {
        // The gap excludes both ends: a counter going from 5 to 9 adds 3 to the lost count and
        // reports 6-8.
        s.LostCount += seq - s.Cnt - 1u;
        lost.emplace(s.Cnt + 1u, seq - 1u);
      }
      intake::AddStatisticIfDue(s, now_ms, messages);
      // The stored counter moves on last, because the restart and gap checks above compare against
      // the previous one.
      s.Cnt = seq;
    }
  }
  if (first) {
    spdlog::info("tag {} first rev pos cnt {} at {}", uid, seq, now_ms);
    // The first message of a tag reports zero restarts. It does so again after the tag's record
    // has been forgotten.
    messages.push_back(intake::RestartStatistic(0));
  }
  if (lost) {
    spdlog::warn("tag {} lost cnt {}-{} at {}", uid, lost->first, lost->second,
                 now_ms);
  }
  return messages;
}

namespace {

// The arena takes its first memory from this block and returns to it on Reset, so a small message
// needs no heap block for the arena. The block must outlive the arena and stay at its address.
google::protobuf::ArenaOptions ArenaOn(std::array<char, 8192>& block) {
  google::protobuf::ArenaOptions o;
  o.initial_block = block.data();
  o.initial_block_size = block.size();
  return o;
}

}  // namespace

Intake::Intake(const Clock& clock, intake::HandOver out, DebugUid debug_uid)
    : clock_(clock),
      out_(std::move(out)),
      debug_uid_(std::move(debug_uid)),
      arena_(ArenaOn(arena_block_)) {}

Status Intake::ProcessMsg(const Context& ctx, std::string_view payload) {
  const auto start = clock_.MonotonicNow();
  const int64_t now_ms = clock_.NowMs();
  // Resets the arena on each way out, including the early returns. The message dies with it, so
  // nothing handed over may refer into the message, and two calls on one Intake must not overlap.
  struct ArenaReset {
    google::protobuf::Arena& arena;
    ~ArenaReset() { arena.Reset(); }
  } reset{arena_};
  auto& msg =
      *google::protobuf::Arena::CreateMessage<::location::TagPosDataMsg>(
          &arena_);
  RETURN_IF_ERROR(DecodeInto(payload, &msg));
  // An absent id also reads as zero; such a message is dropped without an error.
  if (msg.id() == 0) return OkStatus();
  std::string uid = utility::BuildUid(msg.id());
  log::PInfof(ctx, 0.001f, "recieve tag {} pos [{} {} {}]", uid, msg.pos().x(),
              msg.pos().y(), msg.pos().z());

  // A missing service or another programming error ends this message
  // only: it is logged and the next message is handled normally.
  std::optional<std::string> failure;
  // A panic before ProcessTagStatistic leaves the tag's counter untouched. If it hits counter 7
  // after 6, a following 8 reports 7 as lost.
  try {
    UserData user = ProcessUserData(uid, msg.user_data());
    Json messages = std::move(user.messages);
    Json pos = ProcessPos(msg, user.transmit, now_ms);
    if (const std::string* debug = DebugTag(ctx, start);
        debug && *debug == uid) {
      pos["debug"] = true;
      spdlog::info("rev tag {} pos cnt {} {}", uid, msg.seq(), msg.valid());
    }
    messages.push_back(intake::Message("Event", "Pos", std::move(pos)));
    // Statistics follow the position, which itself follows the messages of the user data.
    for (Json& m : ProcessTagStatistic(uid, msg.seq(), now_ms)) {
      messages.push_back(std::move(m));
    }
    out_(ctx, intake::DirectPacket(DeviceType::kTag, std::move(uid),
                                   std::move(messages)));
  } catch (const PanicError& e) {
    failure = e.what();
  }

  // The time includes the hand-over, so a slow receiver shows up here as well.
  const auto elapsed = clock_.MonotonicNow() - start;
  if (elapsed > kSlowHandling) {
    spdlog::info("processMsg use duration {}",
                 std::chrono::duration<double>(elapsed).count());
  }
  if (failure) spdlog::error("processMsg err {}", *failure);
  return OkStatus();
}

// Walks the top-level fields and skips all but the id, without decoding nested messages. A payload
// accepted here can therefore still fail to decode in its shard. No id at all gives 0, and nullopt
// is kept for malformed data.
std::optional<uint64_t> PeekTagId(std::string_view payload) {
  namespace wire = google::protobuf::internal;
  // The stream takes its size as an int, so a larger payload has to be refused before the cast.
  if (payload.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(payload.data()),
      static_cast<int>(payload.size()));
  uint64_t id = 0;
  while (uint32_t tag = in.ReadTag()) {
    if (tag ==
        wire::WireFormatLite::MakeTag(::location::TagPosDataMsg::kIdFieldNumber,
                                      wire::WireFormatLite::WIRETYPE_FIXED64)) {
      // The loop goes on after a match, so the last id wins, as it does in a full decode. Stopping
      // early could pick another shard than the decoded id belongs to.
      if (!in.ReadLittleEndian64(&id)) return std::nullopt;
    } else if (!wire::WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  // ReadTag answers 0 at the end and on a malformed tag alike.
  if (!in.ConsumedEntireMessage() ||
      in.CurrentPosition() != static_cast<int>(payload.size())) {
    return std::nullopt;
  }
  return id;
}

// One tag's messages always go to the same shard: its intake (statistics,
// copy of the debug setting) is used by the shard's thread alone, as a
// single intake is by the delivery thread.
struct ShardedIntake::Shard {
  // The stage's callback captures this, so a Shard must not move once built; the vector therefore
  // holds it by pointer.
  Shard(const Clock& clock, const intake::HandOver& out,
        const DebugUid& debug_uid, size_t index,
        const intake::PayloadStage::Limits& limits)
      : intake(clock, out, debug_uid),
        stage(
            fmt::format("{} shard {}", kTopic, index),
            [this](const Context& ctx, std::string_view payload) {
              if (Status st = intake.ProcessMsg(ctx, payload); !st) {
                // The sender was answered when the payload was queued, so a decoding error can
                // only be logged here.
                VLOG_WARN("process topic {} err {}", kTopic, st.error());
              }
            },
            limits, clock, [](uint64_t id) { return utility::BuildUid(id); }) {}
  // Declared before the stage, so that it is built first and destroyed last: the stage's callback
  // uses it.
  Intake intake;
  intake::PayloadStage stage;
};

ShardedIntake::ShardedIntake(const Clock& clock, intake::HandOver out,
                             size_t shards, intake::PayloadStage::Limits limits,
                             DebugUid debug_uid) {
  // The shard is chosen by a remainder of the count, which must therefore never be zero.
  shards = std::max<size_t>(shards, 1);
  shards_.reserve(shards);
  for (size_t i = 0; i < shards; ++i) {
    // Each shard gets the same hand-over, which must cope with calls from several shard threads at
    // once.
    shards_.push_back(
        std::make_unique<Shard>(clock, out, debug_uid, i, limits));
  }
}

// Ends the work of all shards before the first of them is destroyed.
ShardedIntake::~ShardedIntake() { Stop(); }

Status ShardedIntake::ProcessMsg(const Context& ctx, std::string_view payload) {
  std::optional<uint64_t> id = PeekTagId(payload);
  if (!id) {
    return Error(Code::kInvalidParameter,
                 "payload is not a valid location.TagPosDataMsg",
                 fmt::format("{} bytes", payload.size()));
  }
  // With two shards, ids 5 and 7 share shard 1 while 6 goes to shard 0. The count stays fixed
  // after construction, which keeps a tag on its shard. The status returned is that of queuing,
  // not of handling.
  return shards_[*id % shards_.size()]->stage.Push(ctx, *id, payload);
}

Intake& ShardedIntake::IntakeOf(uint64_t tag_id) {
  return shards_[tag_id % shards_.size()]->intake;
}

const intake::PayloadStage& ShardedIntake::StageOf(uint64_t tag_id) const {
  return shards_[tag_id % shards_.size()]->stage;
}

void ShardedIntake::Forget(const std::string& uid) {
  // Shards are chosen by the numeric id, and only the uid text is known here, so each shard is
  // told.
  for (auto& shard : shards_) shard->intake.Forget(uid);
}

void ShardedIntake::Stop() {
  // This is not final: the next message pushed to a stopped shard starts it again.
  for (auto& shard : shards_) shard->stage.Stop();
}

size_t ProcessShardCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cpus = 1;
  // The affinity mask counts the processors this process may run on, not those of the machine:
  // pinned to two, it gets at most two shards. If the call fails, one shard is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::clamp<size_t>(cpus, 1, kMaxShards);
}

ShardedIntake& ProcessIntakes() {
  // Built on the first call, which the language makes thread-safe for a local static. As it is
  // never destroyed, shard threads still running at exit do not lose the objects they use.
  static auto* intakes =
      new ShardedIntake(DefaultClock(), intake::ProcessorHandOver(),
                        ProcessShardCount(), {});  // never freed
  return *intakes;
}

Status ProcessMsg(const Context& ctx, std::string_view payload) {
  Status st = ProcessIntakes().ProcessMsg(ctx, payload);
  // A full stage refuses payloads by design and logs that itself, so a refusal is not passed on as
  // a failure of the message. Other errors, such as a malformed payload, still reach the caller.
  if (!st && st.error().code == Code::kServerBusy) return OkStatus();
  return st;
}

}  // namespace vek::iot::kx::tag_pos
