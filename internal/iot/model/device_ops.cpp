#include "internal/iot/model/device_ops.h"

namespace vek::iot::model {

void to_json(Json& j, const DeviceTypeStatistic& v) {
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

}  // namespace vek::iot::model
