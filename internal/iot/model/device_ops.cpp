/*
 * Gives JSON forms to the device statistics, which are only written, and to the stored retry task,
 * which is also read back.
 */
#include "internal/iot/model/device_ops.h"

namespace vek::iot::model {

void to_json(Json& j, const DeviceTypeStatistic& v) {
  // The kind is written as its number, not as a name.
  j = Json{{"type", static_cast<int>(v.Type)},
           {"totalCount", v.TotalCount},
           {"onlineCount", v.OnlineCount}};
}

void to_json(Json& j, const StatisticDevicesOutput& v) {
  j = Json{{"totalCount", v.TotalCount},
           {"onlineCount", v.OnlineCount},
           {"statistics", v.Statistics},
           {"mustUpgrade", v.MustUpgrade}};
}

void to_json(Json& j, const TaskData& v) {
  j = Json{{"uid", v.Uid},
           {"retryInterval", v.RetryInterval},
           {"maxRetryTimes", v.MaxRetryTimes},
           {"serviceName", v.ServiceName},
           {"serviceData", v.ServiceData},
           {"taskKey", v.TaskKey},
           {"tryTimes", v.TryTimes}};
}

// Strict, unlike the readers of device.h: at() throws on a missing key, though an absent
// serviceData reads as null. Filling t first leaves v unchanged when a read throws.
void from_json(const Json& j, TaskData& v) {
  TaskData t;
  j.at("uid").get_to(t.Uid);
  j.at("retryInterval").get_to(t.RetryInterval);
  j.at("maxRetryTimes").get_to(t.MaxRetryTimes);
  j.at("serviceName").get_to(t.ServiceName);
  t.ServiceData = j.value("serviceData", Json());
  j.at("taskKey").get_to(t.TaskKey);
  j.at("tryTimes").get_to(t.TryTimes);
  v = std::move(t);
}

}  // namespace vek::iot::model
