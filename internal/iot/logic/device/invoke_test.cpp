// Service invocation through sDevice and the real sender, with recording
// dispatchers in place of the encoders.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/text/safe_text.h"
#include "internal/iot/logic/device/testing_invoke.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::vector<std::string>>;

class InvokeTest : public testing::InvokeTestBase {
 protected:
  void SetUp() override {
    InvokeTestBase::SetUp();
    Device("a1", DeviceType::kAnchor, true);
    Device("a2", DeviceType::kAnchor, true);
    // A beacon without heartbeat status: the sender finds no route.
    Device("b1", DeviceType::kBeacon, true);
  }
  // Every packet to `uid` is answered at once with `ack` (before the
  // caller starts waiting).
  void Answer(const std::string& uid, const std::string& ack, int times = 1) {
    OnSend([this, uid, ack, times](const std::string& to) {
      if (to != uid) return;
      for (int i = 0; i < times; ++i) callbacks_.ProcessAck(ctx_, uid, ack);
    });
  }
};

TEST_F(InvokeTest, AsyncInvokeSendsServicesThenAcknowledgements) {
  const Json call_ack = {{"reqId", "CallAck"}};
  const struct {
    const char* name;
    model::AsyncInvokeDeviceServiceInput in;
    Code code;  // kOk: success with req_id
    std::string req_id;
    Names sent;
  } cases[] = {
      {"service",
       {"a1", "Find", Json::object(), {}},
       Code::kOk,
       "FindAck",
       {{"Find"}}},
      {"ack only", {"a1", "Ack", call_ack, {}}, Code::kOk, "", {{"CallAck"}}},
      {"ack without reqId",
       {"a1", "Ack", Json::object(), {}},
       Code::kInvalidParameter,
       "",
       {}},
      {"ack with null data",
       {"a1", "Ack", Json(), {}},
       Code::kInvalidParameter,
       "",
       {}},
      {"service and ack",
       {"a1", "Find", Json(), {{"Ack", call_ack}}},
       Code::kOk,
       "FindAck",
       {{"Find"}, {"CallAck"}}},
      {"extra ack without reqId is found before any send",
       {"a1", "Find", Json(), {{"Ack", Json::object()}}},
       Code::kInvalidParameter,
       "",
       {}},
      {"extra services in the same packet",
       {"a1", "WriteNetParam", Json(), {{"Restart", Json()}}},
       Code::kOk,
       "WriteNetParamAck",
       {{"WriteNetParam", "Restart"}}},
      {"unknown device",
       {"zz", "Find", Json(), {}},
       Code::kOperationFailed,
       "",
       {}},
      {"no route", {"b1", "Find", Json(), {}}, Code::kOperationFailed, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sent().size();
    model::AsyncInvokeDeviceServiceOutput out{"stale"};
    Status r = device_->AsyncInvokeService(ctx_, c.in, out);
    if (c.code == Code::kOk) {
      ASSERT_TRUE(r) << r.error().ToString();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
    EXPECT_EQ(out.ReqId, c.req_id);
    Names sent = SentNames();
    sent.erase(sent.begin(), sent.begin() + before);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(InvokeTest, AsyncInvokeErrorTexts) {
  model::AsyncInvokeDeviceServiceOutput out;
  Status empty =
      device_->AsyncInvokeService(ctx_, {"a1", "Ack", Json(), {}}, out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "reqId is empty");

  // The client sees the code's text; the sender's error is the cause.
  Status no_route =
      device_->AsyncInvokeService(ctx_, {"b1", "Find", Json(), {}}, out);
  ASSERT_FALSE(no_route);
  EXPECT_EQ(no_route.error().message, "Operation Failed");
  EXPECT_EQ(no_route.error().cause, "offline error");

  // The acknowledgement packet carries names only; the service its data.
  ASSERT_TRUE(device_->AsyncInvokeService(
      ctx_, {"a1", "Find", Json{{"on", 1}}, {{"Ack", {{"reqId", "CallAck"}}}}},
      out));
  const std::vector<testing::SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].packet.at("messages"),
            (Json::array({{{"name", "Find"}, {"data", {{"on", 1}}}}})));
  EXPECT_EQ(sent[1].packet.at("messages"),
            (Json::array({{{"name", "CallAck"}}})));
}

// The service went out and only its acknowledgement could not be sent: the
// caller gets the service's request id together with the 60.
TEST_F(InvokeTest, AsyncInvokeKeepsTheRequestIdWhenOnlyTheAckFails) {
  OnSend([this](const std::string& uid) {
    Refuse(uid, Error(Code::kOperationFailed, "", "broker gone"));
  });
  model::AsyncInvokeDeviceServiceOutput out;
  Status r = device_->AsyncInvokeService(
      ctx_, {"a1", "Find", Json(), {{"Ack", {{"reqId", "CallAck"}}}}}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kOperationFailed);
  EXPECT_EQ(r.error().message, "Operation Failed");
  EXPECT_EQ(out.ReqId, "FindAck");
  EXPECT_EQ(SentNames(), (Names{{"Find"}, {"CallAck"}}));
}

TEST_F(InvokeTest, InvokeWaitsForTheAcknowledgement) {
  Answer("a1", "FindAck");
  EXPECT_TRUE(device_->InvokeService(ctx_, {"a1", "Find", 1, Json(), {}}));
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));

  // Another device's acknowledgement, or another service's, does not count.
  OnSend([this](const std::string&) {
    callbacks_.ProcessAck(ctx_, "a2", "FindAck");
    callbacks_.ProcessAck(ctx_, "a1", "RestartAck");
  });
  Status silent = device_->InvokeService(ctx_, {"a1", "Find", 1, Json(), {}});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, Code::kOperationTimeout);
  EXPECT_EQ(silent.error().message, "Operation Timeout");
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
}

TEST_F(InvokeTest, InvokeWithoutTimeoutSendsAndTimesOutAtOnce) {
  for (int64_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    Answer("a1", "FindAck");  // even an answer in time does not help
    const size_t before = Sent().size();
    Status r = device_->InvokeService(
        ctx_, {"a1", "Find", timeout, Json(), {{"Ack", {{"reqId", "X"}}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kOperationTimeout);
    // "Ack" goes out as an ordinary message of the same packet here.
    const Names sent = SentNames();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), (std::vector<std::string>{"Find", "Ack"}));
    EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
  }
}

// The wait of InvokeServiceUntil ends with the acknowledgement (success)
// or with its wake flag raised from elsewhere (a time-out); the clock, never
// moved here, would not end it for an hour.
TEST_F(InvokeTest, InvokeUntilEndsAtTheAnswerOrTheWake) {
  const struct {
    const char* name;
    bool ack;
    bool wake;
    int64_t timeout;
    bool ok;
  } cases[] = {
      {"acknowledged", true, false, 3600, true},
      {"woken", false, true, 3600, false},
      {"acknowledged and woken", true, true, 3600, true},
      {"no time-out", true, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wake = std::make_shared<StopFlag>();
    OnSend([&](const std::string&) {
      if (c.ack) callbacks_.ProcessAck(ctx_, "a1", "FindAck");
      if (c.wake) wake->Raise();
    });
    Status r = device_->InvokeServiceUntil(
        ctx_, {"a1", "Find", c.timeout, Json(), {}}, wake);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, Code::kOperationTimeout);
    }
    EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
  }
  // A late acknowledgement after the call reaches nothing.
  callbacks_.ProcessAck(ctx_, "a1", "FindAck");

  Refuse("a1", Error(Code::kOperationFailed, "broker down"));
  Status refused = device_->InvokeServiceUntil(
      ctx_, {"a1", "Find", 1, Json(), {}}, std::make_shared<StopFlag>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kInternalError);
}

TEST_F(InvokeTest, InvokeRefusedBySender) {
  Refuse("a1", Error(Code::kOperationFailed, "broker down"));
  Status r = device_->InvokeService(ctx_, {"a1", "Find", 1, Json(), {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  EXPECT_EQ(r.error().cause, "broker down");
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
}

TEST_F(InvokeTest, InvokeRemovesItsKeyWhenTheSenderThrows) {
  OnSend([](const std::string&) { Panic("dispatcher broke"); });
  EXPECT_THROW(
      (void)device_->InvokeService(ctx_, {"a1", "Find", 1, Json(), {}}),
      PanicError);
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
}

TEST_F(InvokeTest, OverlappingCallsShareOneKey) {
  // Intended: the key names the service, not the call. While a call waits,
  // a second call of the same service on the same device replaces its
  // callback and, ending first, removes the key: the first can then only
  // time out. Here the second call runs inside the first one's send.
  Status inner = OkStatus();
  bool nested = false;
  OnSend([&](const std::string&) {
    if (nested) {
      callbacks_.ProcessAck(ctx_, "a1", "FindAck");
      return;
    }
    nested = true;
    inner = device_->InvokeService(ctx_, {"a1", "Find", 1, Json(), {}});
    callbacks_.ProcessAck(ctx_, "a1", "FindAck");  // reaches nobody
  });
  Status outer = device_->InvokeService(ctx_, {"a1", "Find", 1, Json(), {}});
  EXPECT_TRUE(inner);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().code, Code::kOperationTimeout);
}

TEST_F(InvokeTest, AsyncBatchInvoke) {
  model::AsyncBatchInvokeDeviceServiceOutput out;
  Status r = device_->AsyncBatchInvokeService(
      ctx_, {{"a1", "b1", "a2"}, "Restart", Json()}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  EXPECT_EQ(r.error().message, "uid b1, err = offline error");
  EXPECT_EQ(
      out.ReqIds,
      (std::map<std::string, std::string>{
          {"a1", "RestartAck"}, {"a2", "RestartAck"}, {"b1", "RestartAck"}}));
  EXPECT_EQ(SentNames(), (Names{{"Restart"}, {"Restart"}}));

  // Failures are joined in the order of the uids; each names its failure
  // by its client message, and its cause goes only to the log line.
  Refuse("a2", Error(Code::kOperationFailed, "full", "/run/vek/queue"));
  r = device_->AsyncBatchInvokeService(ctx_, {{"b1", "a2"}, "Find", Json()},
                                       out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "uid b1, err = offline error|uid a2, err = full");
  EXPECT_EQ(r.error().cause,
            "uid b1, err = offline error|uid a2, err = full: /run/vek/queue");
  EXPECT_EQ(out.ReqIds.size(), 2u);

  Status ok =
      device_->AsyncBatchInvokeService(ctx_, {{"a1"}, "Find", Json()}, out);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.ReqIds,
            (std::map<std::string, std::string>{{"a1", "FindAck"}}));
}

// The answer lists the first failures only: a request of many long uids
// never gets an answer larger than itself.
TEST_F(InvokeTest, AsyncBatchFailuresEchoABoundedList) {
  std::vector<std::string> uids;
  size_t request = 0;
  for (int i = 0; i < 2000; ++i) {
    uids.push_back(fmt::format("{:0>200}", i));
    request += uids.back().size();
  }
  model::AsyncBatchInvokeDeviceServiceOutput out;
  Status r =
      device_->AsyncBatchInvokeService(ctx_, {uids, "Find", Json()}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  EXPECT_LE(r.error().message.size(), text::kEchoMax + 32) << request;
  EXPECT_TRUE(r.error().message.starts_with(
      fmt::format("uid {}, err = device {} not exist|", uids[0], uids[0])))
      << r.error().message.substr(0, 300);
  EXPECT_TRUE(r.error().message.ends_with("|... 1998 more"))
      << r.error().message;
}

TEST_F(InvokeTest, AsyncBatchAcknowledgements) {
  model::AsyncBatchInvokeDeviceServiceOutput out;
  out.ReqIds["stale"] = "x";
  ASSERT_TRUE(device_->AsyncBatchInvokeService(
      ctx_, {{"a1", "a2"}, "Ack", {{"reqId", "CallAck"}}}, out));
  EXPECT_TRUE(out.ReqIds.empty());
  EXPECT_EQ(SentNames(), (Names{{"CallAck"}, {"CallAck"}}));

  Status empty = device_->AsyncBatchInvokeService(
      ctx_, {{"a1", "a2"}, "Ack", Json::object()}, out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, Code::kInvalidParameter);
  EXPECT_EQ(empty.error().message, "reqId is empty");
  EXPECT_EQ(Sent().size(), 2u);
}

class BatchInvokeTest : public InvokeTest {
 protected:
  model::BatchInvokeDeviceServiceInput Input(int64_t timeout,
                                             int64_t try_count) {
    return {timeout,
            try_count,
            7,
            {{"a1", {"Find", Json()}}, {"a2", {"Restart", Json()}}}};
  }
};

TEST_F(BatchInvokeTest, ResendPassesPollUpToSixtySeconds) {
  // Both answer during the 70th poll: the first pass polls 60 times in
  // vain, the second resends and succeeds at its 10th poll.
  OnSleep([this] {
    if (Sleeps().size() != 70) return;
    callbacks_.ProcessAck(ctx_, "a1", "FindAck");
    callbacks_.ProcessAck(ctx_, "a2", "RestartAck");
  });
  EXPECT_TRUE(device_->BatchInvokeService(ctx_, Input(100, 2)));
  const auto sleeps = Sleeps();
  EXPECT_EQ(sleeps.size(), 70u);
  for (auto d : sleeps) ASSERT_EQ(d, 1s);
  EXPECT_EQ(Sent().size(), 6u) << "the first send and two resend passes";
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
  EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a2", "RestartAck"));
}

TEST_F(BatchInvokeTest, SilentDevicesTimeOut) {
  const struct {
    int64_t timeout, try_count;
    size_t sleeps;
  } cases[] = {{0, 2, 2}, {-3, 1, 1}, {1, 0, 0}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    SCOPED_TRACE(c.try_count);
    const size_t slept = Sleeps().size();
    const size_t sent = Sent().size();
    Status r = device_->BatchInvokeService(ctx_, Input(c.timeout, c.try_count));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kOperationTimeout);
    EXPECT_EQ(Sleeps().size() - slept, c.sleeps);
    EXPECT_EQ(Sent().size() - sent, 2u * (1 + c.try_count));
    EXPECT_FALSE(callbacks_.HasAckReqIdCallback("a1", "FindAck"));
  }
}

TEST_F(BatchInvokeTest, AnswersBeforeTheWaitSucceed) {
  // Answered during the first sends: no pass polls in vain, the final wait
  // takes the signal offered when the count reached 0.
  OnSend([this](const std::string& uid) {
    callbacks_.ProcessAck(ctx_, uid, uid == "a1" ? "FindAck" : "RestartAck");
  });
  EXPECT_TRUE(device_->BatchInvokeService(ctx_, Input(1, 0)));
  EXPECT_TRUE(device_->BatchInvokeService(ctx_, Input(1, 3)));
  EXPECT_EQ(Sleeps().size(), 1u) << "the count is read after the first poll";
}

TEST_F(BatchInvokeTest, DoubleAcknowledgementCountsTwice) {
  // Intended: nothing tells the devices apart, so a1 answering twice
  // completes the batch although a2 never answered.
  Answer("a1", "FindAck", 2);
  EXPECT_TRUE(device_->BatchInvokeService(ctx_, Input(1, 0)));
}

TEST_F(BatchInvokeTest, SendFailuresEndTheCall) {
  Refuse("a2", Error(Code::kOperationFailed, "full"));
  model::BatchInvokeDeviceServiceInput in = Input(1, 2);
  in.Data["b1"] = {"Find", Json()};
  Status r = device_->BatchInvokeService(ctx_, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  EXPECT_EQ(r.error().message,
            "uid a2, err = full|uid b1, err = offline error");
  EXPECT_EQ(Sent().size(), 2u) << "no resend pass";
  EXPECT_TRUE(Sleeps().empty());
  for (const auto& [uid, ack] :
       {std::pair{"a1", "FindAck"}, {"a2", "RestartAck"}, {"b1", "FindAck"}}) {
    EXPECT_FALSE(callbacks_.HasAckReqIdCallback(uid, ack)) << uid;
  }
}

TEST_F(InvokeTest, MulticastThroughOnlineGateways) {
  Device("g1", DeviceType::kGateway, true);
  Device("g2", DeviceType::kGateway, true);
  Device("g3", DeviceType::kGateway, false);
  const struct {
    const char* name;
    std::vector<std::string> gateways;
    std::string service;
    Code code;
    std::string message;
    std::string sent_to;  // empty: nothing sent
  } cases[] = {
      {"every online gateway", {}, "SetKey", Code::kOk, "", "g1,g2"},
      {"listed online ones", {"g2", "g3", "a1"}, "SetKey", Code::kOk, "", "g2"},
      {"none online",
       {"g3"},
       "SetKey",
       Code::kInvalidOperation,
       "gateway not exist",
       ""},
      {"unknown",
       {"nope"},
       "SetKey",
       Code::kInvalidOperation,
       "gateway not exist",
       ""},
      {"ack", {}, "Ack", Code::kNotSupported, "Not Supported", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sent().size();
    Status r = device_->MulticastDeviceService(
        ctx_, {DeviceType::kGateway, c.gateways, DeviceType::kTag, "7",
               c.service, Json{{"k", 1}}});
    if (c.code == Code::kOk) {
      EXPECT_TRUE(r) << r.error().ToString();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
    }
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), before + (c.sent_to.empty() ? 0 : 1));
    if (c.sent_to.empty()) continue;
    EXPECT_EQ(sent.back().uid, c.sent_to);
    EXPECT_EQ(sent.back().packet.at("messages"),
              (Json::array({{{"name", "SetKey"}, {"data", {{"k", 1}}}}})));
    EXPECT_EQ(sent.back().packet.at("groupType"), 5);
    EXPECT_EQ(sent.back().packet.at("groupId"), "7");
  }

  // The multicast's own result comes back unchanged.
  Refuse("g1,g2", Error(Code::kOperationFailed, "full"));
  Status refused = device_->MulticastDeviceService(
      ctx_, {DeviceType::kGateway, {}, DeviceType::kTag, "7", "SetKey", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(Code::kOperationFailed, "full"));

  conn_->InjectFault({1, "", Code::kDbOperationError});
  Status search = device_->MulticastDeviceService(
      ctx_, {DeviceType::kGateway, {}, DeviceType::kTag, "7", "SetKey", {}});
  conn_->InjectFault({});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().code, Code::kInternalError);
}

}  // namespace
}  // namespace vek::iot::device
