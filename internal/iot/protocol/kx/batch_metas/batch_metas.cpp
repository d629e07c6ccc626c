/*
 * Builds the descriptions of settings that can be written to many anchors or tags at once: value
 * types, labels, tips, limits and defaults. Small builders assemble them from the inside out:
 * Field makes one entry, Checked and Debug set a flag on it, and Group joins entries under a name
 * and an API type. AnchorBatches and TagBatches then put the groups into their final lists. The
 * code keeps no state, so changing a form means changing the literals here.
 */
#include "internal/iot/protocol/kx/batch_metas/batch_metas.h"

#include <string>
#include <utility>

namespace vek::iot::kx {
namespace {

using consts::ArrayMeta;
using consts::BatchFieldMeta;
using consts::BatchMeta;
using consts::BoolMeta;
using consts::FieldMeta;
using consts::Labels;
using consts::NumberMeta;
using consts::Option;
using consts::StringMeta;

Labels EnZh(std::string en, std::string zh) {
  return {{"en", std::move(en)}, {"zh", std::move(zh)}};
}

// Choices carry an English label only.
Option En(std::string label, double value) {
  return {.labels = {{"en", std::move(label)}}, .value = value};
}

// Designated initializers have to follow the order in which the struct declares its members.
// Members left out keep their defaults, so debug is set afterwards where it is wanted.
BatchMeta Group(std::string name, std::string_view api_type, Labels labels,
                std::vector<BatchFieldMeta> fields) {
  return {.name = std::move(name),
          .api_type = std::string(api_type),
          .labels = std::move(labels),
          .fields = std::move(fields)};
}

// value_meta must fit the type, as nothing here compares the two: NumberMeta goes with int and
// float, StringMeta with string. Empty braces for tips mean that the field has none.
BatchFieldMeta Field(std::string name, std::string_view type, Labels labels,
                     Labels tips, Json value_meta) {
  return {.field = {.name = std::move(name),
                    .value_type = std::string(type),
                    .labels = std::move(labels),
                    .tips = std::move(tips),
                    .value_meta = std::move(value_meta)}};
}

// Takes and returns the entry by value, so the wrappers can be nested around Field without
// touching a shared object.
BatchFieldMeta Checked(BatchFieldMeta f) {
  f.checked = true;
  return f;
}

BatchFieldMeta Debug(BatchFieldMeta f) {
  f.debug = true;
  return f;
}

// Not marked as debug here: the anchor group wraps it in Debug, while the tag group is debug as a
// whole.
BatchFieldMeta AntennaDelay() {
  return Field(
      "antennaDelay", consts::kValueTypeInt, EnZh("Antenna Delay", "天线延迟"),
      {}, Json(NumberMeta{.min = 0, .max = 65535, .default_value = 16400}));
}

// max serves as upper limit, default and number in the tip, which keeps the three in step:
// TxPower(63) allows 0 to 63, starts at 63 and says that zero resets to 63.
BatchFieldMeta TxPower(int max) {
  const std::string m = std::to_string(max);
  return Checked(Field(
      "txPower", consts::kValueTypeInt, EnZh("Transmission Power", "发射功率"),
      EnZh("Zero means reset to default value " + m,
           "0表示重置参数为默认值" + m),
      Json(NumberMeta{.min = 0, .max = max, .default_value = max})));
}

BatchFieldMeta Address(std::string name, Labels labels,
                       std::string default_value) {
  return Checked(
      Field(std::move(name), consts::kValueTypeString, std::move(labels),
            EnZh("format: xxx.xxx.xxx.xxx", "格式：xxx.xxx.xxx.xxx"),
            Json(StringMeta{.default_value = std::move(default_value)})));
}

}  // namespace

BatchMeta anchorAntennaParam() {
  return Group("AnchorParam", consts::kApiTypeParam,
               EnZh("UWB Antenna Config", "UWB天线配置"),
               {TxPower(63), Debug(AntennaDelay())});
}

BatchMeta netParamBatchMeta() {
  return Group(
      "NetParam", consts::kApiTypeShadow, EnZh("Net Config", "网络配置"),
      {Address("dns", EnZh("DNS address", "域名服务器地址"), "192.168.0.1"),
       Address("gateway", EnZh("Gateway address", "网关地址"), "192.168.0.1"),
       Address("subnetMask", EnZh("Subnet mask address", "子网掩码地址"),
               "255.255.255.0")});
}

// staticFrequency has the custom type and no labels, tips or value metadata, so its entry offers a
// form little beyond the name. maxAcceleration is a list of three floats from 0 to 100, and its
// default needs three entries to match len.
BatchMeta tagLocationParamBatchMeta() {
  return Group(
      "TagParam", consts::kApiTypeParam,
      EnZh("Tag Location Config", "标签定位配置"),
      {Checked(
           Field("frequency", consts::kValueTypeInt,
                 EnZh("Motion frequency", "运动频率"),
                 EnZh("0 means that the motion frequency is not enabled",
                      "0表示不使能运动频率"),
                 Json(NumberMeta{
                     .min = 0, .max = 50, .default_value = 1, .unit = "Hz"}))),
       Checked(
           Field("staticFrequency", consts::kValueTypeCustom, {}, {}, nullptr)),
       Field("maxAcceleration", consts::kValueTypeArray,
             EnZh("Acceleration", "加速度"), {},
             Json(ArrayMeta{.field_type = std::string(consts::kValueTypeFloat),
                            .field_meta = Json(NumberMeta{
                                .min = 0, .max = 100, .precision = 2}),
                            .len = 3,
                            .default_value = {1, 1, 0.1}})),
       Field("filterDuration", consts::kValueTypeInt,
             EnZh("Filter duration", "滤波时长"), {},
             Json(NumberMeta{.min = 0, .default_value = 1, .unit = "s"})),
       Field("expectHeight", consts::kValueTypeFloat,
             EnZh("The height of relative to the floor", "相对楼层地面高度"),
             {}, Json(NumberMeta{.default_value = 1.2, .unit = "m"})),
       Field("expectHeightStd", consts::kValueTypeFloat,
             EnZh("Height noise", "高度噪声"), {},
             Json(NumberMeta{
                 .min = 0, .max = 10, .precision = 2, .default_value = 0.1}))});
}

BatchMeta tagAntennaParam() {
  BatchMeta g = Group("TagParam", consts::kApiTypeParam,
                      EnZh("UWB Antenna Config", "UWB天线配置"),
                      {TxPower(66), AntennaDelay()});
  // Set on the finished group because Group takes no debug argument. It covers the transmission
  // power too, whereas the anchor's counterpart marks the delay alone.
  g.debug = true;
  return g;
}

// Option values are codes, and so are the defaults: quietSleepDelay 0 stands for 60s, not for no
// delay, and 5 stands for 120s. The codes do not follow the durations in order, so each label must
// stay with its value.
BatchMeta tagMotionParamBatchMeta() {
  return Group(
      "TagDeviceParam", consts::kApiTypeShadow,
      EnZh("Tag motion Config", "标签运动配置"),
      {Field("quietSleepDelay", consts::kValueTypeInt,
             EnZh("Motion to stillness delay", "运动到静止延迟"),
             EnZh("The duration from when the sensor detects a stationary "
                  "signal to when the tag enters a stillness state.",
                  "传感器检测到静止信号到标签进入静止状态的间隔"),
             Json(NumberMeta{
                 .default_value = 0,
                 .options = {En("60s", 0), En("1s", 1), En("5s", 2),
                             En("10s", 3), En("30s", 4), En("120s", 5),
                             En("300s", 6), En("600s", 7)}})),
       Debug(Field("wakeupSendCount", consts::kValueTypeInt,
                   EnZh("Send count after wakeup", "唤醒后发送次数"), {},
                   Json(NumberMeta{.default_value = 0,
                                   .options = {En("1", 0), En("5", 1),
                                               En("10", 2), En("20", 3)}}))),
       Debug(Field(
           "wakeupSendIntervalMs", consts::kValueTypeInt,
           EnZh("Send interval after wakeup", "唤醒发送间隔"),
           EnZh("When the tag is in a static state, the interval between "
                "multiple signal transmissions after each wake-up.",
                "标签处于静止状态时，每次唤醒后多次发送信号的间隔"),
           Json(NumberMeta{.default_value = 0,
                           .options = {En("50ms", 0), En("100ms", 1),
                                       En("200ms", 2), En("500ms", 3)}})))});
}

// Two groups here are named AnchorParam, one for the enable switch and one for the antenna, so a
// name does not identify a group.
std::vector<BatchMeta> AnchorBatches() {
  return {
      Group("GatewayAddress", consts::kApiTypeShadow,
            EnZh("Server Config", "服务器配置"),
            {Checked(Field(
                "address", consts::kValueTypeString,
                EnZh("Server TCP address", "服务器TCP地址"),
                EnZh("format: ip:port", "格式：ip:port"),
                Json(StringMeta{.default_value = "192.168.0.10:31006"})))}),
      Group("AnchorParam", consts::kApiTypeParam,
            EnZh("Anchor Device Config", "基站设备配置"),
            {Checked(Field("enable", consts::kValueTypeBool,
                           EnZh("Enable", "使能"), {},
                           Json(BoolMeta{.default_value = true})))}),
      anchorAntennaParam(),
      netParamBatchMeta(),
  };
}

// TagParam names both the location and the antenna group, TagDeviceParam both communication and
// motion. Each pair shares its API type too, so a lookup by name and type finds two groups; labels
// and position tell them apart.
std::vector<BatchMeta> TagBatches() {
  return {
      tagLocationParamBatchMeta(),
      Group(
          "TagDeviceParam", consts::kApiTypeShadow,
          EnZh("Tag Uwb Communication Config", "标签UWB通信配置"),
          {Field("revOpenInterval", consts::kValueTypeInt,
                 EnZh("Receive open cycle", "接收打开周期"),
                 EnZh("The tag will only determine whether the receive "
                      "open interval has timed out when sending uplink "
                      "data.",
                      "标签只有在发送上行数据时候才会判断接收打开间隔时间是"
                      "否超时"),
                 Json(NumberMeta{.min = 0, .max = 255, .default_value = 10}))}),
      tagAntennaParam(),
      tagMotionParamBatchMeta(),
  };
}

}  // namespace vek::iot::kx
