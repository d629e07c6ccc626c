// Test support of parameter and shadow synchronisation: devices as rows,
// online by the stored flag, and the members of a due-time queue.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/iot/logic/device/sync_queue.h"
#include "internal/iot/logic/device/testing_device.h"

namespace vek::iot::device::testing {

class SyncTest : public DeviceServiceTest {
 protected:
  void AddDevice(const std::string& uid, int kind, const std::string& name = "",
                 const std::string& product = "") {
    Exec(
        "INSERT INTO iot_device (uid, type, name, product) VALUES (?, ?, ?, ?)",
        {uid, int64_t{kind}, name, product});
  }
  // Online by the stored rule: the flag set after the server start.
  void SetOnline(const std::string& uid, bool online = true) {
    Exec("UPDATE iot_device SET online = ?, online_time = ? WHERE uid = ?",
         {int64_t{online}, start_ + 10, uid});
  }
  void Advance(int64_t ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
  int64_t Now() const { return clock_.NowMs(); }

  // member → score of the queue.
  std::map<std::string, int64_t> Queue(const char* key) {
    auto r = (*cache_)->ZRange(
        ctx_, key, "-inf", "+inf",
        {cache::ZRangeOptions{.by_score = true, .with_scores = true}});
    EXPECT_TRUE(r);
    std::map<std::string, int64_t> out;
    for (size_t i = 0; r && i + 1 < r->size(); i += 2) {
      out[(*r)[i].String()] = static_cast<int64_t>((*r)[i + 1].Float64());
    }
    return out;
  }
  std::string ParamText(const std::string& uid, const std::string& name) {
    return Text("SELECT param FROM iot_device_param WHERE uid = ? AND name = ?",
                {uid, name});
  }
  Json StoredParam(const std::string& uid, const std::string& name) {
    return Json::parse(ParamText(uid, name));
  }
  std::string ShadowText(const char* column, const std::string& uid,
                         const std::string& name) {
    return Text(std::string("SELECT ") + column +
                    " FROM iot_device_shadow WHERE uid = ? AND name = ?",
                {uid, name});
  }
  // The names of the messages of every recorded send, per send.
  std::vector<std::vector<std::string>> SentNames() {
    std::vector<std::vector<std::string>> out;
    for (const SentCall& c : TakeSent()) {
      std::vector<std::string> names;
      for (const sender::Message& m : c.messages) names.push_back(m.Name);
      out.push_back(std::move(names));
    }
    return out;
  }
};

}  // namespace vek::iot::device::testing
