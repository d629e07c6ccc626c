// Checks every schema's descriptor against the field tables that the peers
// were built with: a wrong number, type, label or option here would still
// compile and silently break the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "messages/anchor_tag_common.pb.h"
#include "messages/common.pb.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/gateway_msg.pb.h"
#include "messages/location_msg.pb.h"

namespace vek {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Spells a field's type the way the tables do: the full name for a message or enum, the schema
// keyword for a scalar, and "map<key,value>" for a map. It calls itself for the key and value, so
// gateway.BlinkRxDataMsg.dises becomes "map<fixed64,float>".
std::string TypeOf(const FieldDescriptor* f) {
  // Has to come before the message test: a map field is stored as a repeated field of a generated
  // entry message and would otherwise print that entry's name. In the entry, field 0 is the key
  // and field 1 the value.
  if (f->is_map()) {
    const Descriptor* e = f->message_type();
    return "map<" + TypeOf(e->field(0)) + "," + TypeOf(e->field(1)) + ">";
  }
  // message_type() and enum_type() return null for fields of another kind, so a scalar falls
  // through both tests.
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  // type_name() gives the schema type and not the C++ type. Both uint64 and fixed64 are 64-bit
  // unsigned integers in C++, but they are encoded differently, so only this spelling shows a
  // mix-up between them.
  return f->type_name();
}

// "number name type[ label][ deprecated]", the form of the tables below.
std::string Render(const FieldDescriptor* f) {
  // The number comes first because it is what identifies the field on the wire. A plain field ends
  // here, for example "3 ip uint32" in common.HostAddr.
  std::string s =
      std::to_string(f->number()) + " " + f->name() + " " + TypeOf(f);
  // A map also counts as repeated in its descriptor. Its type already says so, hence no label.
  if (f->is_repeated() && !f->is_map()) s += " repeated";
  // True only where the schema writes the word "optional", which gives a proto3 scalar explicit
  // presence: a reader can then tell an unset value from a zero.
  if (f->has_optional_keyword()) s += " optional";
  // A proto3 optional field sits in a synthetic oneof of its own. real_containing_oneof() returns
  // null for that one, so "10 enable bool optional" gets no oneof label, while "1 point
  // common.Geom.Point oneof:geom" does.
  if (f->real_containing_oneof())
    s += " oneof:" + f->real_containing_oneof()->name();
  // Comes last, after the other labels, and the table rows must keep that order since they are
  // compared as whole strings: "6 followed_masters_as_master fixed64 repeated deprecated".
  if (f->options().deprecated()) s += " deprecated";
  return s;
}

// Keeps the order in which the schema declares the fields, which need not be the order of their
// numbers: common.Geom yields 1, 4, 2, 3. A message without fields yields an empty list.
std::vector<std::string> Fields(const Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(Render(d->field(i)));
  return out;
}

// Renders an enum as "name number" strings in declaration order, so common.Action gives "Insert
// 0", "Update 1", "Delete 2". A renamed, renumbered, moved, added or dropped value changes the
// list.
std::vector<std::string> Values(const EnumDescriptor* e) {
  std::vector<std::string> out;
  for (int i = 0; i < e->value_count(); ++i) {
    out.push_back(e->value(i)->name() + " " +
                  std::to_string(e->value(i)->number()));
  }
  return out;
}

// Every message of a file, nested ones included and map entries excluded.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  // Entry messages are generated for map fields and hold just a key and a value, so stopping here
  // loses no declared message or enum.
  if (d->options().map_entry()) return;
  // A parent is appended before its nested messages, and `out` is only added to, so a caller can
  // gather all top-level messages of a file into one vector. The descriptors belong to the pool
  // and are not to be freed.
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i)
    CollectMessages(d->nested_type(i), out);
}

// Looks a schema up by the name it was compiled under, such as "common.proto", without a
// directory. The descriptor() calls, one per schema, refer to the generated code so that the
// linker keeps it. A schema added to these tests needs its own call here.
const FileDescriptor* File(const std::string& name) {
  // Linking the generated classes registers the files in the generated pool.
  (void)::common::Point2D::descriptor();
  (void)::anchor_tag_common::FirmwareVersion::descriptor();
  (void)::gateway::RxStatus::descriptor();
  (void)::data_sync_msg::ParamMsg::descriptor();
  (void)::location::TagPosDataMsg::descriptor();
  // Returns null for a name the pool does not know, so callers have to check before use. The pool
  // owns the descriptor and keeps it for the life of the program.
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Compares the outline of each schema with a table row: syntax, package, imports, the names of
// top-level messages and enums, and counts of what is nested. Fields and enum values are left to
// the later tests; here an added, dropped or moved type shows up.
TEST(SchemaTest, FilesHaveTheirPackagesImportsAndCounts) {
  // The nested counts cover all depths of a file. For data_sync_msg.proto the 12 nested messages
  // are 11 map entries (2 in TargetFirmware, 6 in ParamMsg, 1 in ParamMsg.Dis, 2 in StatusMsg)
  // plus Dis itself. Adding a map field therefore raises both nested_messages and map_entries by
  // one.
  const struct {
    std::string file;
    std::string package;
    std::vector<std::string> imports;
    std::vector<std::string> top_messages;
    int nested_messages;  // map entries included
    int map_entries;
    std::vector<std::string> top_enums;
    int nested_enums;
  } cases[] = {
      {"common.proto",
       "common",
       {},
       {"Point2D",
        "Geom",
        "Polygon",
        "Segment",
        "MultiSegment",
        "Segments",
        "Point3D",
        "BaseReply",
        "HostAddr",
        "FirmwareType",
        "AnchorInherentParam",
        "TagInherentParam",
        "EntityKey",
        "EntityKeys",
        "EntityIds",
        "EntityDetail",
        "EventAction",
        "Outline",
        "EventFilter",
        "ChangeMsg"},
       8,
       0,
       {"AreaType", "DeviceType", "AnchorSeriesType", "TagSeriesType", "Status",
        "EventType", "Action", "EventStatus", "FenceFireType",
        "EventActionType", "OutlineType", "ChangeType", "WakeupSendIntervalMs",
        "WakeupSendCount", "QuietSleepDelay"},
       0},
      {"anchor_tag_common.proto",
       "anchor_tag_common",
       {"common.proto"},
       {"FirmwareVersion",
        "Firmware",
        "UwbParam",
        "SystemParam",
        "SignalParam",
        "GroupTag",
        "GroupTagLocationParam",
        "LocationParam",
        "AnchorParam",
        "AnchorStatus",
        "TagParam",
        "DebugParam",
        "TagStatus",
        "AreaParam",
        "LocationAreaParam",
        "MapParam",
        "AnchorDeviceInfo",
        "TagDeviceInfo",
        "AnchorLocalAddr",
        "AnchorCmdRequest",
        "AnchorCmdResp",
        "TagCmdRequest",
        "TagCmdResp"},
       15,
       4,
       {},
       2},
      {"gateway_msg.proto",
       "gateway",
       {"common.proto"},
       {"RxStatus", "SignalQuality", "SignalRxInfo", "CcpDataMsg", "CcpRxMsg",
        "MasterCcpDataMsg", "MasterSlaveDisMsg", "LinkQualityMsg",
        "DiagDataMsg", "Tag2AnchorRangingMsg", "CcpTrxMsg", "BlinkRxDataMsg",
        "DiagPacketLossRateMsg", "DiagDisMsg", "DiagTrxCntMsg"},
       3,
       3,
       {},
       1},
      {"data_sync_msg.proto",
       "data_sync_msg",
       {"common.proto", "anchor_tag_common.proto"},
       {"TargetFirmware", "RequestParamMsg", "ParamMsg", "LogMsg",
        "RequestStatusMsg", "StatusMsg", "DeviceCmdRequestMsg",
        "DeviceCmdRespMsg", "ServiceHeartbeatMsg", "DeviceUserDataMsg"},
       12,
       11,
       {"CommandType", "ServiceRole"},
       3},
      {"location_msg.proto",
       "location",
       {"common.proto", "gateway_msg.proto"},
       {"DdoaData", "AnchorData", "TagPosDataMsg", "AnchorLinkInfoMsg"},
       1,
       1,
       {},
       0},
  };
  for (const auto& c : cases) {
    // Adds the file name to any failure below, since the checks are the same lines for every row.
    SCOPED_TRACE(c.file);
    const FileDescriptor* f = File(c.file);
    // A fatal check, because the pointer is used right after it. It ends the whole test, so the
    // rows after a missing file are not examined.
    ASSERT_NE(f, nullptr);
    // The syntax matters beyond style: under proto3 the parser refuses text that is not UTF-8, and
    // a scalar without "optional" has no presence.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->package(), c.package);
    // Gathered in the order of the import statements, so the expected list has to follow that
    // order too: "common.proto" before "anchor_tag_common.proto" for data_sync_msg.proto.
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i)
      imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    // Names are collected in declaration order and compared as a list. Moving a message within its
    // file fails here although the wire format would stay the same, and the row then has to be
    // reordered.
    std::vector<std::string> tops;
    for (int i = 0; i < f->message_type_count(); ++i)
      tops.push_back(f->message_type(i)->name());
    EXPECT_EQ(tops, c.top_messages);
    // Only enums declared at file level are listed by name; those inside messages are counted
    // further down.
    std::vector<std::string> enums;
    for (int i = 0; i < f->enum_type_count(); ++i)
      enums.push_back(f->enum_type(i)->name());
    EXPECT_EQ(enums, c.top_enums);

    int nested = 0, entries = 0, nested_enums = 0;
    // Filled by one recursive pass over each top-level message, so messages at every depth are in
    // it once, without the map entries.
    std::vector<const Descriptor*> all;
    for (int i = 0; i < f->message_type_count(); ++i)
      CollectMessages(f->message_type(i), &all);
    for (const Descriptor* d : all) {
      // Adds up the enums declared directly in each message. For data_sync_msg.proto these are
      // ParamMsg.Type, LogMsg.Level and StatusMsg.Type, which gives 3.
      nested_enums += d->enum_type_count();
      // Counts only the direct children of each message. As `all` holds the nested messages too,
      // deeper levels are reached through their own parent and nothing is counted twice. Entries
      // are absent from `all` but still appear here as children, which is how they get counted.
      for (int i = 0; i < d->nested_type_count(); ++i) {
        ++nested;
        if (d->nested_type(i)->options().map_entry()) ++entries;
      }
    }
    EXPECT_EQ(nested, c.nested_messages);
    EXPECT_EQ(entries, c.map_entries);
    EXPECT_EQ(nested_enums, c.nested_enums);
    // The schemas declare messages and enums only. A service or an extension at file level would
    // escape the other checks, so their absence is asserted here.
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
  }
}

// Checks the names and numbers of every enum in both directions: each enum found must have a row
// with exactly its values, and the final count shows whether a row has no enum left in the
// schemas.
TEST(SchemaTest, EnumValues) {
  // Keyed by full name, because short names repeat: ParamMsg, StatusMsg and other scopes each have
  // their own "Type" or similar. Gaps in the numbers are part of the contract, as in
  // data_sync_msg.CommandType, which goes from 3 to 5 and from 7 to 30. Closing a gap would change
  // the meaning of numbers already in use on the wire.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"common.AreaType",
       {"kArea1D 0", "kArea2D 1", "kArea2DWithSingleAnchor 2", "kArea3D 3",
        "kArea0D 4"}},
      {"common.DeviceType", {"kAnchor 0", "kTag 1", "kIpc 2"}},
      {"common.AnchorSeriesType", {"kTdoa 0", "kAoa 1", "kTdoaPa 2"}},
      {"common.TagSeriesType", {"kTagZx 0"}},
      {"common.Status", {"UnSet 0", "Offline 1", "Online 2"}},
      {"common.EventType",
       {"EventType_UnSet 0", "EventType_Fence 10", "EventType_Collision 12"}},
      {"common.Action", {"Insert 0", "Update 1", "Delete 2"}},
      {"common.EventStatus", {"Start 0", "Doing 1", "End 2"}},
      {"common.FenceFireType", {"FenceFireType_In 0", "FenceFireType_Out 1"}},
      {"common.EventActionType",
       {"EventActionType_No 0", "EventActionType_Modbus 1",
        "EventActionType_Udp 2", "EventActionType_Tcp 3"}},
      {"common.OutlineType",
       {"OutlineType_No 0", "OutlineType_Circle 1", "OutlineType_Polygon 2"}},
      {"common.ChangeType", {"ChangeType_Unset 0", "ChangeType_Map 1"}},
      {"common.WakeupSendIntervalMs",
       {"WakeUpSendIntervalMs_50 0", "WakeUpSendIntervalMs_100 1",
        "WakeUpSendIntervalMs_200 2", "WakeUpSendIntervalMs_500 3"}},
      {"common.WakeupSendCount",
       {"WakeupSendCount_1 0", "WakeupSendCount_5 1", "WakeupSendCount_10 2",
        "WakeupSendCount_20 3"}},
      {"common.QuietSleepDelay",
       {"QuietSleepDelay_60 0", "QuietSleepDelay_1 1", "QuietSleepDelay_5 2",
        "QuietSleepDelay_10 3", "QuietSleepDelay_30 4", "QuietSleepDelay_120 5",
        "QuietSleepDelay_300 6", "QuietSleepDelay_600 7"}},
      {"anchor_tag_common.SystemParam.RunMode",
       {"kModeInvalid 0", "kModeStandby 1", "kModeLocation 2",
        "kModeDiagnose 3"}},
      {"anchor_tag_common.TagCmdResp.WriteFirmware.Step", {"BEGIN 0", "END 1"}},
      {"gateway.LinkQualityMsg.LinkType",
       {"kMaster2Master 0", "kMaster2Slave 1", "kTag2Anchor 2"}},
      {"data_sync_msg.CommandType",
       {"COMMAND_ANCHOR_WRITE_GATEWAY_ADDR 0",
        "COMMAND_ANCHOR_WRITE_FIRMWARE 1", "COMMAND_ANCHOR_CONTROL_LED 2",
        "COMMAND_ANCHOR_READ_INFO 3", "COMMAND_ANCHOR_ENABLE 5",
        "COMMAND_ANCHOR_READ_LOCAL_ADDR 6", "COMMAND_ANCHOR_WRITE_LOCAL_ADDR 7",
        "COMMAND_TAG_READ_INFO 30", "COMMAND_TAG_WRITE_FIRMWARE 31",
        "COMMAND_TAG_CALL 32", "COMMAND_TAG_WARN 33",
        "COMMAND_CONFIRM_TAG_SOS 34", "COMMAND_TAG_READ_BATTERY_INFO 35",
        "COMMAND_TAG_WRITE_PARAM 36"}},
      {"data_sync_msg.ServiceRole",
       {"SERVICE_GATEWAY 0", "SERVICE_LOCATION 1", "SERVICE_ANCHOR 2"}},
      {"data_sync_msg.ParamMsg.Type",
       {"ALL 0", "SYSTEM_PARAM 1", "TARGET_FIRMWARE_PARAM 2", "ANCHOR_PARAM 3",
        "TAG_PARAM 4", "AREA_PARAM 5", "DEBUG_PARAM 6", "GROUP_TAG_PARAM 7"}},
      {"data_sync_msg.StatusMsg.Type",
       {"ALL 0", "ANCHOR_STATUS 1", "TAG_STATUS 2"}},
      {"data_sync_msg.LogMsg.Level",
       {"TRACE 0", "DEBUG 1", "INFO 2", "WARN 3", "ERROR 4", "FATAL 5"}},
  };
  // Every enum of the five files is listed, and each has its values in order.
  int seen = 0;
  // The list must name every schema: an enum in a file left out here would not be looked up, and
  // its row would make the count at the end too small.
  for (const char* file :
       {"common.proto", "anchor_tag_common.proto", "gateway_msg.proto",
        "data_sync_msg.proto", "location_msg.proto"}) {
    const FileDescriptor* f = File(file);
    ASSERT_NE(f, nullptr);
    // Takes the file's own enums first, then those declared inside messages, so that one loop can
    // check both kinds.
    std::vector<const EnumDescriptor*> enums;
    for (int i = 0; i < f->enum_type_count(); ++i)
      enums.push_back(f->enum_type(i));
    std::vector<const Descriptor*> all;
    for (int i = 0; i < f->message_type_count(); ++i)
      CollectMessages(f->message_type(i), &all);
    // Only the enums declared directly in `d` are added; nested messages have their own place in
    // `all`, so each enum is added once.
    for (const Descriptor* d : all) {
      for (int i = 0; i < d->enum_type_count(); ++i)
        enums.push_back(d->enum_type(i));
    }
    for (const EnumDescriptor* e : enums) {
      SCOPED_TRACE(e->full_name());
      // Counted before the lookup, so the total stands for enums found in the schemas and not for
      // rows matched.
      ++seen;
      auto it = expected.find(e->full_name());
      // Fatal, because the next line reads through the iterator, which must not be done at end().
      ASSERT_NE(it, expected.end()) << "enum not in the table";
      // The whole list is compared, so one wrong number fails the enum and prints both lists.
      EXPECT_EQ(Values(e), it->second);
    }
  }
  // With every enum found in the table and full names being unique, equal totals mean that no row
  // is left over. The sum is 15 from common.proto, 2 from anchor_tag_common.proto, 1 from
  // gateway_msg.proto, 5 from data_sync_msg.proto and 0 from location_msg.proto, 23 in all.
  EXPECT_EQ(seen, static_cast<int>(expected.size()));
}

// One row per message (map entries aside), fields in declaration order.
const std::map<std::string, std::vector<std::string>>& FieldTable() {
  // Built on the first call and never freed, so no destructor runs at exit and the returned
  // reference stays valid. Rows are the strings made by Render and must match it to the character.
  // Where a row is split over two literals, the first one has to keep its trailing space. A
  // message without fields, such as data_sync_msg.RequestParamMsg, still needs a row with an empty
  // list.
  static const auto* table = new std::map<std::string,
                                          std::vector<std::string>>{
      // common.proto
      {"common.Point2D", {"1 x double", "2 y double"}},
      {"common.Point3D", {"1 x double", "2 y double", "3 z double"}},
      {"common.Geom",
       {"1 point common.Geom.Point oneof:geom",
        "4 circle common.Geom.Circle oneof:geom",
        "2 line_string common.Geom.LineString oneof:geom",
        "3 polygon common.Geom.PolygonWithHole oneof:geom"}},
      {"common.Geom.Point", {"1 coords double repeated"}},
      {"common.Geom.LineString", {"1 coords common.Geom.Point repeated"}},
      {"common.Geom.Circle", {"1 center common.Geom.Point", "2 radius double"}},
      {"common.Geom.Polygon", {"1 coords common.Geom.Point repeated"}},
      {"common.Geom.PolygonWithHole",
       {"1 coords common.Geom.Polygon repeated"}},
      {"common.Polygon", {"1 points common.Point2D repeated"}},
      {"common.Segment", {"1 from common.Point2D", "2 to common.Point2D"}},
      {"common.MultiSegment", {"1 points common.Point2D repeated"}},
      {"common.Segments", {"1 segments common.Segment repeated"}},
      {"common.Outline",
       {"1 type common.OutlineType", "2 circle double",
        "3 polygon common.Geom.Polygon"}},
      {"common.HostAddr", {"2 port uint32", "3 ip uint32", "4 domain string"}},
      {"common.FirmwareType",
       {"1 device_type common.DeviceType",
        "2 anchor_series common.AnchorSeriesType oneof:device_series_type",
        "3 tag_series common.TagSeriesType oneof:device_series_type"}},
      {"common.AnchorInherentParam",
       {"1 target_addr common.HostAddr", "2 firmware_version string",
        "3 series_type common.AnchorSeriesType"}},
      {"common.TagInherentParam",
       {"1 firmware_version string", "2 series_type common.TagSeriesType"}},
      {"common.EntityKey", {"1 entity_category string", "2 entity_id string"}},
      {"common.EntityKeys", {"1 entities common.EntityKey repeated"}},
      {"common.EntityIds", {"1 category string", "2 ids string repeated"}},
      {"common.EntityDetail",
       {"1 key common.EntityKey", "2 name string", "3 tag_id uint32",
        "4 pos double repeated", "5 tag_sn string"}},
      {"common.EventFilter",
       {"1 includes common.EntityIds repeated",
        "2 excludes common.EntityIds repeated"}},
      {"common.EventAction",
       {"1 type common.EventActionType", "4 clear_delay uint32",
        "2 modbus common.EventAction.ModeBusAction",
        "3 common common.EventAction.CommonAction"}},
      {"common.EventAction.ModeBusAction",
       {"1 address string", "2 slave_id uint32", "4 fire_hex_data bytes",
        "5 clear_hex_data bytes"}},
      {"common.EventAction.CommonAction",
       {"1 address string", "2 fire_hex_data bytes",
        "3 fire_confirm_hex_data bytes", "4 clear_hex_data bytes",
        "5 clear_confirm_hex_data bytes", "6 local_address string"}},
      {"common.ChangeMsg",
       {"1 type common.ChangeType", "2 ids common.ChangeMsg.Ids",
        "3 action common.Action"}},
      {"common.ChangeMsg.Ids",
       {"1 id_u32 uint32 repeated", "2 id_str string repeated"}},
      {"common.BaseReply", {"1 code uint32", "2 err_msg string"}},

      // anchor_tag_common.proto
      {"anchor_tag_common.FirmwareVersion",
       {"1 series string", "2 version string"}},
      {"anchor_tag_common.Firmware",
       {"1 version anchor_tag_common.FirmwareVersion", "2 data bytes",
        "3 checksum bytes"}},
      {"anchor_tag_common.UwbParam",
       {"1 chan uint32", "2 tx_plen uint32", "3 rx_pac uint32",
        "4 tx_code uint32", "5 rx_code uint32", "6 sfd_type uint32",
        "7 data_rate uint32", "8 phr_mode uint32", "9 phr_rate uint32",
        "10 sfd_timeout uint32", "11 sts_mode uint32", "12 sts_len uint32",
        "13 pdoa_mode uint32", "14 enable_sts_sdc bool"}},
      {"anchor_tag_common.SystemParam",
       {"1 run_mode anchor_tag_common.SystemParam.RunMode deprecated",
        "2 ms_master_ccp_period uint32", "3 us_master_ccp_duration uint32",
        "4 us_slave_ccp_duration uint32", "5 enable_down_tdoa bool",
        "6 ms_blink_delay uint32", "7 ms_ccp_delay uint32",
        "8 anchor_heartbeat_timeout uint32",
        "9 uwb_param anchor_tag_common.UwbParam", "10 enable_all_link bool"}},
      {"anchor_tag_common.SignalParam",
       {"1 valid bool", "2 fp_index_min float", "3 fp_index_max float",
        "4 fp_to_peak_min float", "5 fp_to_peak_max float", "6 mc_min float",
        "7 rssi_diff_max float"}},
      {"anchor_tag_common.LocationParam",
       {"1 valid bool", "2 outlier_count_max uint32", "3 dt_max float",
        "4 dt_max_for_track float", "5 ddoa_outlier_rate float",
        "6 init_iteration_count uint32"}},
      {"anchor_tag_common.GroupTag", {"1 tags uint64 repeated"}},
      {"anchor_tag_common.GroupTagLocationParam",
       {"2 groups anchor_tag_common.GroupTag repeated"}},
      {"anchor_tag_common.DebugParam",
       {"1 tags map<fixed64,anchor_tag_common.DebugParam.Tag>"}},
      {"anchor_tag_common.DebugParam.Tag", {"1 anchors fixed64 repeated"}},
      {"anchor_tag_common.AnchorParam",
       {"1 name string", "2 tx_power uint32", "3 antenna_delay uint32",
        "4 master_clock_level uint32 deprecated",
        "6 followed_masters_as_master fixed64 repeated deprecated",
        "8 pos common.Point3D", "9 location_links fixed64 repeated",
        "10 enable bool optional"}},
      {"anchor_tag_common.TagParam",
       {"1 name string", "2 tx_power uint32", "3 antenna_delay uint32",
        "4 expect_height double", "5 frequency float", "6 focus bool",
        "7 static_frequency float", "8 filter_duration float",
        "9 filter_factor float deprecated",
        "10 expect_height_std double optional",
        "11 max_acceleration common.Point3D",
        "12 uwb_param anchor_tag_common.UwbParam"}},
      {"anchor_tag_common.AreaParam",
       {"1 enable bool", "2 name string", "3 area_type common.AreaType",
        "7 anchors map<fixed64,uint32> deprecated",
        "9 target_line common.Geom.LineString",
        "10 precinct_3d common.Geom.PolygonWithHole",
        "6 precinct common.Polygon repeated deprecated",
        "11 dis_to_line_std double optional"}},
      {"anchor_tag_common.LocationAreaParam",
       {"1 anchors fixed64 repeated", "2 enable bool"}},
      {"anchor_tag_common.MapParam",
       {"1 enable bool", "2 name string", "3 z double",
        "4 areas anchor_tag_common.AreaParam repeated",
        "5 anchors map<fixed64,anchor_tag_common.AnchorParam>",
        "6 precinct common.Geom.Polygon",
        "7 location_areas map<uint32,anchor_tag_common.LocationAreaParam>",
        "8 min_anchor_count uint32"}},
      {"anchor_tag_common.AnchorStatus",
       {"1 is_online bool optional",
        "2 firmware_update_progress float optional"}},
      {"anchor_tag_common.TagStatus",
       {"1 is_online bool optional",
        "3 firmware_update_progress float optional",
        "4 is_moving bool optional", "5 is_sos bool optional",
        "6 battery_info anchor_tag_common.TagStatus.BatteryInfo",
        "7 nearest_anchor fixed64 optional"}},
      {"anchor_tag_common.TagStatus.BatteryInfo",
       {"1 power float", "2 is_low_power bool", "3 is_charging bool"}},
      {"anchor_tag_common.AnchorDeviceInfo",
       {"1 hardware_series string",
        "2 version anchor_tag_common.FirmwareVersion", "3 boot_version string",
        "4 target_addr common.HostAddr", "5 is_enable bool", "6 ip string",
        "7 mac string"}},
      {"anchor_tag_common.TagDeviceInfo",
       {"1 hardware_series string",
        "2 version anchor_tag_common.FirmwareVersion", "3 boot_version string",
        "4 crystal_trim uint32 optional"}},
      {"anchor_tag_common.AnchorLocalAddr",
       {"1 ip string", "2 mac string", "3 subnet string", "4 gateway string",
        "5 dns string", "6 use_dhcp bool", "7 customize_mac bool"}},
      {"anchor_tag_common.AnchorCmdRequest",
       {"1 id fixed64",
        "3 write_gateway_addr "
        "anchor_tag_common.AnchorCmdRequest.WriteGatewayAddr oneof:request",
        "4 control_led anchor_tag_common.AnchorCmdRequest.ControlLed "
        "oneof:request",
        "5 enable anchor_tag_common.AnchorCmdRequest.Enable oneof:request",
        "6 write_firmware anchor_tag_common.AnchorCmdRequest.WriteFirmware "
        "oneof:request",
        "7 write_local_addr anchor_tag_common.AnchorLocalAddr oneof:request"}},
      {"anchor_tag_common.AnchorCmdRequest.WriteGatewayAddr",
       {"1 address common.HostAddr"}},
      {"anchor_tag_common.AnchorCmdRequest.ControlLed", {"1 duration float"}},
      {"anchor_tag_common.AnchorCmdRequest.Enable", {"1 enable bool"}},
      {"anchor_tag_common.AnchorCmdRequest.WriteFirmware",
       {"1 version anchor_tag_common.FirmwareVersion"}},
      {"anchor_tag_common.AnchorCmdResp",
       {"1 id fixed64", "2 info anchor_tag_common.AnchorDeviceInfo oneof:resp",
        "3 local_addr anchor_tag_common.AnchorLocalAddr oneof:resp"}},
      {"anchor_tag_common.TagCmdRequest",
       {"1 id fixed64",
        "2 write_firmware anchor_tag_common.TagCmdRequest.WriteFirmware "
        "oneof:request",
        "3 warn anchor_tag_common.TagCmdRequest.Warn oneof:request",
        "4 param anchor_tag_common.TagCmdRequest.Param oneof:request"}},
      {"anchor_tag_common.TagCmdRequest.WriteFirmware",
       {"1 version anchor_tag_common.FirmwareVersion",
        "2 pre_notice_count int32", "3 loop_count int32",
        "4 anchors fixed64 repeated"}},
      {"anchor_tag_common.TagCmdRequest.Warn", {"1 enable bool"}},
      {"anchor_tag_common.TagCmdRequest.Param",
       {"1 crystal_trim uint32 optional"}},
      {"anchor_tag_common.TagCmdResp",
       {"1 id fixed64", "2 info anchor_tag_common.TagDeviceInfo oneof:resp",
        "3 write_firmware anchor_tag_common.TagCmdResp.WriteFirmware "
        "oneof:resp",
        "4 call anchor_tag_common.TagCmdResp.Call oneof:resp"}},
      {"anchor_tag_common.TagCmdResp.WriteFirmware",
       {"1 success bool",
        "2 step anchor_tag_common.TagCmdResp.WriteFirmware.Step",
        "3 err_info string", "4 anchor_id fixed64", "5 progress float"}},
      {"anchor_tag_common.TagCmdResp.Call",
       {"1 delivered bool", "2 answered bool"}},

      // gateway_msg.proto
      {"gateway.RxStatus",
       {"1 no_strong_rising_edge bool", "2 noise_threshold_need_lowered bool",
        "3 cir_too_weak bool", "4 coarse_first_path_too_close_to_end bool",
        "5 first_path_too_close_to_end bool", "6 sts_cq_en_test_fail bool",
        "7 sts_ss_en_test_fail bool", "8 sts_pgr_en_test_fail bool"}},
      {"gateway.SignalQuality",
       {"1 clock_offset double", "2 rx_status gateway.RxStatus",
        "3 fp_index float", "4 fp_to_peak float", "5 mc float", "6 luep float",
        "7 rssi_rx float", "8 rssi_fp float"}},
      {"gateway.SignalRxInfo",
       {"1 rx_time uint64", "2 quality gateway.SignalQuality"}},
      {"gateway.CcpDataMsg",
       {"1 cnt uint32", "2 tx_id fixed64", "3 tx_time uint64",
        "4 rx_infos map<fixed64,gateway.SignalRxInfo>", "5 time fixed64",
        "6 master_id fixed64"}},
      {"gateway.CcpRxMsg",
       {"1 tx_name string", "2 tx_pos common.Point3D", "3 tx_time uint64",
        "4 rx_name string", "5 rx_pos common.Point3D", "6 rx_time uint64",
        "7 cnt uint32", "8 quality gateway.SignalQuality"}},
      {"gateway.MasterCcpDataMsg",
       {"1 time fixed64", "2 cnt uint32", "3 tx_id fixed64",
        "4 rx_id fixed64"}},
      {"gateway.MasterSlaveDisMsg",
       {"1 time fixed64", "2 ccp_cnt uint32", "3 tx_id fixed64",
        "4 rx_id fixed64", "5 dis float"}},
      {"gateway.LinkQualityMsg",
       {"1 link_type gateway.LinkQualityMsg.LinkType",
        "2 signal_tx_device_id fixed64", "3 signal_rx_device_id fixed64",
        "4 signal_tx_count uint32", "5 signal_rx_count uint32"}},
      {"gateway.DiagDataMsg",
       {"1 tx_id fixed64", "2 rx_id fixed64",
        "3 quality gateway.SignalQuality"}},
      {"gateway.Tag2AnchorRangingMsg",
       {"1 time fixed64", "2 tag_id fixed64", "3 anchor_id fixed64",
        "4 dis float"}},
      {"gateway.CcpTrxMsg",
       {"1 time fixed64", "2 ccp_cnt uint32", "3 tx_id fixed64",
        "4 tx_time uint64", "5 rx_id fixed64", "6 rx_time uint64",
        "7 quality gateway.SignalQuality"}},
      {"gateway.BlinkRxDataMsg",
       {"1 tag_id fixed64", "2 blink_cnt uint32",
        "3 rx_infos map<fixed64,gateway.SignalRxInfo>", "4 time fixed64",
        "5 dises map<fixed64,float>", "6 is_moving bool", "7 user_data bytes"}},
      {"gateway.DiagPacketLossRateMsg",
       {"1 tx_id fixed64", "2 rx_id fixed64", "3 signal_tx_count uint32",
        "4 signal_rx_count uint32"}},
      {"gateway.DiagDisMsg",
       {"1 twr_init_id fixed64", "2 twr_resp_id fixed64",
        "3 clock_offset double", "4 dis double", "5 clock_offset_f double",
        "6 recent_ccp_normal_rate float", "7 abnormal_reset_count uint32"}},
      {"gateway.DiagTrxCntMsg",
       {"1 id fixed64", "2 tx uint32", "3 rx uint32", "4 rx_err uint32",
        "5 rx_timeout uint32", "6 rx_frame_rejection uint32"}},

      // data_sync_msg.proto
      {"data_sync_msg.TargetFirmware",
       {"1 anchor_firmwares map<string,anchor_tag_common.Firmware>",
        "2 tag_firmwares map<string,anchor_tag_common.Firmware>"}},
      {"data_sync_msg.RequestParamMsg", {}},
      {"data_sync_msg.ParamMsg",
       {"1 type data_sync_msg.ParamMsg.Type",
        "2 system anchor_tag_common.SystemParam",
        "3 target_firmware data_sync_msg.TargetFirmware",
        "4 anchors map<fixed64,anchor_tag_common.AnchorParam> deprecated",
        "5 tags map<fixed64,anchor_tag_common.TagParam>",
        "6 areas map<fixed32,anchor_tag_common.AreaParam> deprecated",
        "7 area_adj_table map<string,common.Segments> deprecated",
        "8 master2slave_dis_table map<fixed64,data_sync_msg.ParamMsg.Dis> "
        "deprecated",
        "9 maps map<fixed32,anchor_tag_common.MapParam>",
        "10 signal anchor_tag_common.SignalParam",
        "11 location anchor_tag_common.LocationParam",
        "12 debug anchor_tag_common.DebugParam",
        "13 group_tags anchor_tag_common.GroupTagLocationParam"}},
      {"data_sync_msg.ParamMsg.Dis", {"1 values map<fixed64,float>"}},
      {"data_sync_msg.LogMsg",
       {"1 level data_sync_msg.LogMsg.Level", "2 time fixed64",
        "3 logger_name string", "4 msg bytes"}},
      {"data_sync_msg.RequestStatusMsg", {}},
      {"data_sync_msg.StatusMsg",
       {"1 type data_sync_msg.StatusMsg.Type",
        "2 anchors map<fixed64,anchor_tag_common.AnchorStatus>",
        "3 tags map<fixed64,anchor_tag_common.TagStatus>"}},
      {"data_sync_msg.DeviceCmdRequestMsg",
       {"1 type data_sync_msg.CommandType",
        "2 anchor anchor_tag_common.AnchorCmdRequest",
        "3 tag anchor_tag_common.TagCmdRequest"}},
      {"data_sync_msg.DeviceCmdRespMsg",
       {"1 type data_sync_msg.CommandType",
        "2 anchor anchor_tag_common.AnchorCmdResp",
        "3 tag anchor_tag_common.TagCmdResp"}},
      {"data_sync_msg.ServiceHeartbeatMsg",
       {"1 role data_sync_msg.ServiceRole", "2 anchor_id fixed64 optional"}},
      {"data_sync_msg.DeviceUserDataMsg",
       {"1 type uint32", "2 id fixed64", "3 tx_cnt uint32", "4 rx_cnt uint32",
        "5 data bytes", "6 ids fixed64 repeated",
        "7 timeout_ms uint32 optional"}},

      // location_msg.proto
      {"location.DdoaData",
       {"1 a0 fixed64", "2 a1 fixed64", "3 ddoa float", "4 ddoa_std float"}},
      {"location.AnchorData",
       {"1 fp_index float", "2 fp_to_peak float", "3 mc float",
        "4 rssi_rx float", "5 rssi_fp float", "6 clock_offset float",
        "7 rx_rate float"}},
      {"location.TagPosDataMsg",
       {"1 id fixed64", "2 pos common.Point3D", "3 time fixed64",
        "4 source_id uint32", "5 noise_radius float",
        "6 area_id uint32 deprecated", "7 seq uint32", "8 valid bool",
        "9 user_data bytes", "10 map_id uint32", "11 vel common.Point3D",
        "12 covariances double repeated", "13 solve_time double",
        "14 anchors map<fixed64,location.AnchorData>",
        "15 ddoas location.DdoaData repeated", "16 error_code uint32"}},
      {"location.AnchorLinkInfoMsg",
       {"1 time fixed64", "2 tx_id fixed64", "3 rx_id fixed64",
        "4 ccp_cnt uint32", "5 rx_rate float", "6 dis float",
        "7 clock_offset float", "8 recent_ccp_normal_rate float",
        "9 abnormal_reset_count uint32"}},
  };
  return *table;
}

// Walks every message of the five schemas and compares its rendered fields with its row in
// FieldTable. Changing a field in a schema means changing the row as well, and the two should
// differ only when the peers' format differs.
TEST(SchemaTest, EveryMessageHasItsFields) {
  const auto& table = FieldTable();
  int seen = 0;
  for (const char* file :
       {"common.proto", "anchor_tag_common.proto", "gateway_msg.proto",
        "data_sync_msg.proto", "location_msg.proto"}) {
    const FileDescriptor* f = File(file);
    ASSERT_NE(f, nullptr);
    // Map entries are left out by CollectMessages. Their key and value types are still checked,
    // since TypeOf writes them into the row of the field that owns the map.
    std::vector<const Descriptor*> all;
    for (int i = 0; i < f->message_type_count(); ++i)
      CollectMessages(f->message_type(i), &all);
    for (const Descriptor* d : all) {
      SCOPED_TRACE(d->full_name());
      // Counts messages at every depth, nested ones such as common.Geom.Point included, since each
      // of them has a row of its own.
      ++seen;
      auto it = table.find(d->full_name());
      // Fatal for the same reason as in the enum test: the iterator is read on the next line. A
      // new message without a row ends the test here, and the trace gives its full name.
      ASSERT_NE(it, table.end()) << "message not in the table";
      // Order counts as well as content. common.HostAddr must yield "2 port uint32", "3 ip
      // uint32", "4 domain string", in that sequence.
      EXPECT_EQ(Fields(d), it->second);
    }
  }
  // Finds rows whose message is gone from the schemas. The files contribute 28, 34, 15, 11 and 4
  // messages in the order of the list above, so 92 rows are expected.
  EXPECT_EQ(seen, static_cast<int>(table.size()));
}

// Checks two things that the schema compiler derives from field names: the entry message behind
// each map field, and the JSON name of a field. Neither is written in the schemas, so the tables
// above would not show a departure from the rule.
TEST(SchemaTest, MapEntriesAndJsonNamesFollowTheStandardRule) {
  // An entry is named after its field in camel case with "Entry" added, inside the message that
  // declares the map: area_adj_table gives AreaAdjTableEntry, and master2slave_dis_table gives
  // Master2slaveDisTableEntry, with no capital after the digit. The list has 19 rows, the sum of
  // the map_entries column in the first test (0 + 4 + 3 + 11 + 1).
  const struct {
    std::string entry;  // full name of the entry message
    std::string key_type;
  } entries[] = {
      {"data_sync_msg.ParamMsg.AnchorsEntry", "fixed64"},
      {"data_sync_msg.ParamMsg.TagsEntry", "fixed64"},
      {"data_sync_msg.ParamMsg.AreasEntry", "fixed32"},
      {"data_sync_msg.ParamMsg.AreaAdjTableEntry", "string"},
      {"data_sync_msg.ParamMsg.Master2slaveDisTableEntry", "fixed64"},
      {"data_sync_msg.ParamMsg.MapsEntry", "fixed32"},
      {"data_sync_msg.ParamMsg.Dis.ValuesEntry", "fixed64"},
      {"data_sync_msg.TargetFirmware.AnchorFirmwaresEntry", "string"},
      {"data_sync_msg.TargetFirmware.TagFirmwaresEntry", "string"},
      {"data_sync_msg.StatusMsg.AnchorsEntry", "fixed64"},
      {"data_sync_msg.StatusMsg.TagsEntry", "fixed64"},
      {"anchor_tag_common.DebugParam.TagsEntry", "fixed64"},
      {"anchor_tag_common.AreaParam.AnchorsEntry", "fixed64"},
      {"anchor_tag_common.MapParam.AnchorsEntry", "fixed64"},
      {"anchor_tag_common.MapParam.LocationAreasEntry", "uint32"},
      {"gateway.CcpDataMsg.RxInfosEntry", "fixed64"},
      {"gateway.BlinkRxDataMsg.RxInfosEntry", "fixed64"},
      {"gateway.BlinkRxDataMsg.DisesEntry", "fixed64"},
      {"location.TagPosDataMsg.AnchorsEntry", "fixed64"},
  };
  // The result is not needed. The call is made for its references to the generated classes, since
  // the lookups below go straight to the pool and not through File.
  File("data_sync_msg.proto");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.entry);
    // The lookup takes the full name, package and enclosing messages included, and returns null
    // when there is no such message.
    const Descriptor* d =
        DescriptorPool::generated_pool()->FindMessageTypeByName(e.entry);
    ASSERT_NE(d, nullptr);
    // This flag is what separates a real map from a hand-written message of the same shape, and it
    // is also what CollectMessages relies on to leave entries out.
    EXPECT_TRUE(d->options().map_entry());
    // The key is rendered in the table form, so its number, name and type are checked at once, as
    // in "1 key fixed64". A stray label would fail the comparison too.
    EXPECT_EQ(Render(d->field(0)), "1 key " + e.key_type);
    // Only the number and name of the value are checked here. Its type varies from map to map and
    // is covered by the owning field's row, for example "map<string,common.Segments>".
    EXPECT_EQ(d->field(1)->number(), 2);
    EXPECT_EQ(d->field(1)->name(), "value");
  }

  // The JSON rule drops each underscore and capitalises the letter after it. The samples take in
  // the digits: in precinct_3d the character after the underscore is "3", which has no capital, so
  // the result is "precinct3d"; in id_u32 the "u" is raised and gives "idU32".
  const struct {
    std::string field;
    std::string json;
  } names[] = {
      {"common.Geom.line_string", "lineString"},
      {"common.ChangeMsg.Ids.id_u32", "idU32"},
      {"anchor_tag_common.AreaParam.precinct_3d", "precinct3d"},
      {"data_sync_msg.ParamMsg.master2slave_dis_table", "master2slaveDisTable"},
      {"data_sync_msg.TargetFirmware.anchor_firmwares", "anchorFirmwares"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.field);
    // A field's full name is that of its message plus the field name, so the Ids level has to be
    // spelled out in "common.ChangeMsg.Ids.id_u32".
    const FieldDescriptor* f =
        DescriptorPool::generated_pool()->FindFieldByName(n.field);
    ASSERT_NE(f, nullptr);
    // json_name() returns the derived name unless the schema sets one with the json_name option,
    // so an explicit name that departs from the rule would fail here.
    EXPECT_EQ(f->json_name(), n.json);
  }
}

}  // namespace
}  // namespace vek
