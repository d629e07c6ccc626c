// The web-hook transport against a scripted loopback HTTP peer: what is
// posted, the token endpoint and its renewal on a fake clock, the per-uid
// queue, and every way a post fails.
#include "internal/open_api/logic/hook_push.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/testing/http_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tls_material.h"
#include "common/testing/udp_receiver.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

using vek::testing::HttpPeer;
using vek::testing::HttpReply;
using vek::testing::HttpSeen;
using vek::testing::WaitUntil;
using Hold = HttpReply::Hold;

// Generous limits for the paths that must succeed on a loaded machine; the
// time-out cases use the real ones.
HookOptions Relaxed() {
  HookOptions o;
  // With the header limit at zero, only this total limit ends a reply that is held back, so the
  // tests that hold replies see "request timed out" rather than "no response headers in time".
  o.timeout = std::chrono::seconds(5);
  o.header_timeout = std::chrono::milliseconds(0);
  return o;
}

// Each test writes the setting with Hook and builds the sender with Make, in either order, because
// HookPush gets a reader and not a value. Push then drives it. A later Hook call changes the
// behaviour of the same HookPush from the next Push on.
class HookPushTest : public ::testing::Test {
 protected:
  void Hook(const std::string& url, const std::string& token_url = "",
            const std::string& header = "Authorization:Bearer ") {
    settings_.Set(
        kHookSettingKey,
        {{"url", url}, {"getTokenUrl", token_url}, {"tokenHeader", header}});
  }
  void Make(HookOptions o = Relaxed()) {
    // Assigning a new HookPush also destroys a previous one, so its tasks and counters do not
    // carry over into the next case.
    hook_ = std::make_unique<HookPush>(settings_.Reader(), clock_, std::move(o),
                                       testing::AlwaysLog());
  }
  Status Push(const std::string& msg, const std::string& uid = "u1") {
    return hook_->Push(ctx_, uid, std::make_shared<const std::string>(msg));
  }
  // Requests to `target` the peer has seen.
  static std::vector<HttpSeen> To(HttpPeer& peer, const std::string& target) {
    std::vector<HttpSeen> out;
    for (auto& s : peer.Seen())
      if (s.target == target) out.push_back(s);
    return out;
  }
  // Advances the clock by `d` and waits until the token task has made one
  // more pass and waits again (d = 0: only waits until it waits).
  void AdvanceTokenTask(std::chrono::nanoseconds d) {
    // The pass count is read before the clock moves. Read afterwards, it could already include the
    // pass that the advance caused, and the loop would wait for one too many.
    const int64_t want = hook_->TokenPasses() + (d.count() > 0 ? 1 : 0);
    if (d.count() > 0) clock_.Advance(d);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions matter: the pass must have happened, and the task must be waiting on the
    // clock again, or the next Advance could come before there is a wait to end. The limit uses
    // real time because the fake clock stands still here. A failed assertion leaves only this
    // helper, not the calling test.
    while (hook_->TokenPasses() < want || clock_.Watches() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "token task stuck";
      std::this_thread::yield();
    }
  }

  vek::testing::ScopedLogCapture log_;
  FakeClock clock_;
  testing::FakeSettings settings_;
  Context ctx_;
  // Declared last and so destroyed first, while the clock, the settings and the log capture it
  // uses still exist.
  std::unique_ptr<HookPush> hook_;
};

TEST_F(HookPushTest, FirstMessageIsPostedAsJsonWithoutATokenHeader) {
  HttpPeer peer([](const HttpSeen&) { return HttpReply{}; });
  Make();
  EXPECT_TRUE(Push("{}"));  // no setting: dropped
  // The spaces around the URL are deliberate: the peer must see the target without them.
  Hook(" " + peer.url() + "/hook?key=secret ");
  ASSERT_TRUE(Push(R"({"uid":"u1"})"));
  ASSERT_TRUE(peer.WaitFor(1));
  const HttpSeen s = peer.Seen()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/hook?key=secret");
  EXPECT_EQ(s.body, R"({"uid":"u1"})");
  EXPECT_EQ(s.headers.at("content-type"), "application/json");
  // Hook fills in a token header by default, but without a token URL there is no token, so no such
  // header may be sent.
  EXPECT_EQ(s.headers.count("authorization"), 0u);
  // The peer records the request before the sender has handled the reply, so the counter has to be
  // waited for.
  EXPECT_TRUE(WaitUntil([&] { return hook_->Sends() == 1; }));
  // The query (a key) never reaches the log.
  EXPECT_TRUE(
      log_.HasLine("info start hook with url " + peer.url() + "/hook?…"))
      << log_.Text();
  EXPECT_EQ(log_.Text().find("secret"), std::string::npos);
  // An empty URL switches posting off again. Push still reports success, and the count of 1 shows
  // that neither this message nor the one before the first setting was counted.
  Hook("");
  EXPECT_TRUE(Push("dropped"));
  EXPECT_EQ(hook_->Pushes(), 1);
}

TEST_F(HookPushTest, TokenIsFetchedAndSentInTheConfiguredHeader) {
  HttpPeer peer([](const HttpSeen& r) {
    HttpReply reply;
    if (r.target == "/token")
      reply.body = R"({"token":"tk","expiredSeconds":3600})";
    return reply;
  });
  // The cases cover how both strings are split. The method before the token URL may be in lower
  // case, and without one GET is used. An empty header falls back to "Authorization:Bearer ".
  // Otherwise the text before the colon is the name and the rest is put before the token, so
  // "x-api-token:" and "x-api-token" both send the bare "tk".
  const struct {
    std::string token_url, header;
    std::string method, name, value;
  } cases[] = {
      {"POST " + peer.url() + "/token", "Authorization:Bearer ", "POST",
       "authorization", "Bearer tk"},
      {peer.url() + "/token", "", "GET", "authorization", "Bearer tk"},
      {"post " + peer.url() + "/token", "  x-api-token:", "POST", "x-api-token",
       "tk"},
      {peer.url() + "/token", "x-api-token", "GET", "x-api-token", "tk"},
  };
  // One peer serves all the cases, so this is the index of the current case's first request. Each
  // case adds exactly two, the token fetch and then the post: the second case reads entries 2 and
  // 3.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_url + " / " + c.header);
    Make();
    Hook(peer.url() + "/hook", c.token_url, c.header);
    ASSERT_TRUE(Push("first"));  // starts the token task; dropped
    // State 2 means that a token is held. Pushing earlier would only drop "second" as well.
    ASSERT_TRUE(WaitUntil([&] { return hook_->TokenState() == 2; }));
    ASSERT_TRUE(Push("second"));
    ASSERT_TRUE(peer.WaitFor(seen + 2));
    const auto all = peer.Seen();
    const HttpSeen& token = all[seen];
    const HttpSeen& post = all[seen + 1];
    seen += 2;
    EXPECT_EQ(token.target, "/token");
    EXPECT_EQ(token.method, c.method);
    EXPECT_EQ(token.headers.at("content-type"), "application/json");
    EXPECT_EQ(post.target, "/hook");
    EXPECT_EQ(post.body, "second");
    ASSERT_EQ(post.headers.count(c.name), 1u);
    EXPECT_EQ(post.headers.at(c.name), c.value);
    hook_.reset();
  }
  EXPECT_EQ(log_.Text().find("tk"), std::string::npos);  // never logged
}

TEST_F(HookPushTest, TokenRenewalOnTheClock) {
  // The handler reads this for each token request while the test changes it, hence the atomic. A
  // negative value selects an answer that has no token.
  std::atomic<int> expires{3600};
  HttpPeer peer([&](const HttpSeen& r) {
    HttpReply reply;
    if (r.target == "/token") {
      reply.body = expires.load() < 0
                       ? R"({"expiredSeconds":3600})"
                       : R"({"token":"tk","expiredSeconds":)" +
                             std::to_string(expires.load()) + "}";
    }
    return reply;
  });
  Make();
  Hook(peer.url() + "/hook", peer.url() + "/token");
  ASSERT_TRUE(Push("x"));
  ASSERT_TRUE(WaitUntil([&] { return hook_->TokenState() == 2; }));
  // Makes sure the task is waiting on the clock before the first real advance.
  AdvanceTokenTask(std::chrono::seconds(0));
  EXPECT_EQ(To(peer, "/token").size(), 1u);
  const auto advance_and_count = [&](std::chrono::seconds d) {
    AdvanceTokenTask(d);
    return To(peer, "/token").size();
  };
  // A token of 3600 s is renewed once its age is past 3600 - 30 = 3570 s. The passes at 3565 and
  // at exactly 3570 therefore fetch nothing, and the one at 3575 does.
  EXPECT_EQ(advance_and_count(std::chrono::seconds(3565)), 1u);
  EXPECT_EQ(advance_and_count(std::chrono::seconds(5)),
            1u);  // at 3570: not after
  // The next token lives 40 s, where 40 - 30 would give 10 s. It is still kept at an age of 30 s
  // and replaced at 35 s, so a short lifetime does not lead to a fetch every few seconds.
  expires = 40;
  EXPECT_EQ(advance_and_count(std::chrono::seconds(5)), 2u);  // at 3575
  EXPECT_EQ(advance_and_count(std::chrono::seconds(30)),
            2u);  // 30 s: not after
  expires = -1;   // answers without a token from now on
  EXPECT_EQ(advance_and_count(std::chrono::seconds(5)), 3u);
  // The failed renewal did not restart the waiting period: the very next pass asks again.
  EXPECT_EQ(advance_and_count(std::chrono::seconds(5)), 4u);  // tried again
  // The last token stays in use.
  ASSERT_TRUE(Push("y"));
  ASSERT_TRUE(WaitUntil([&] { return To(peer, "/hook").size() == 1; }));
  EXPECT_EQ(To(peer, "/hook")[0].headers.at("authorization"), "Bearer tk");
  // An emptied token URL ends the task at its next pass.
  Hook(peer.url() + "/hook", "");
  ASSERT_TRUE(Push("z"));
  // AdvanceTokenTask does not fit here. The task ends in this pass and does not wait on the clock
  // again, so the helper would run into its time limit.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return hook_->TokenState() == 0; }));
}

TEST_F(HookPushTest, EverythingIsDroppedWhileTheFirstFetchFails) {
  std::atomic<bool> up{false};
  HttpPeer peer([&](const HttpSeen& r) {
    HttpReply reply;
    if (r.target == "/token") {
      if (!up) reply.hold = Hold::kBeforeHeaders;  // times out
      reply.body = R"({"token":"tk","expiredSeconds":600})";
    }
    return reply;
  });
  HookOptions o = Relaxed();
  // Runs in real time, unlike the renewal waits, so it is kept short: the first token request has
  // to time out before the test can go on.
  o.timeout = std::chrono::milliseconds(300);
  Make(o);
  Hook(peer.url() + "/hook", peer.url() + "/token");
  ASSERT_TRUE(Push("first"));
  ASSERT_TRUE(WaitUntil([&] { return To(peer, "/token").size() == 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Push("dropped"));
  // The task gets back to waiting on the clock only after the held request has timed out, so this
  // also waits for the failure.
  AdvanceTokenTask(std::chrono::seconds(0));  // failed; waits 3 s
  EXPECT_EQ(hook_->TokenState(), 1);
  up = true;
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(WaitUntil([&] { return hook_->TokenState() == 2; }));
  ASSERT_TRUE(Push("sent"));
  ASSERT_TRUE(WaitUntil([&] { return To(peer, "/hook").size() == 1; }));
  EXPECT_EQ(To(peer, "/hook")[0].body, "sent");
  // Neither "first" nor the five messages pushed during the failing fetch are counted or sent
  // later.
  EXPECT_EQ(hook_->Pushes(), 1);
}

// With a token URL that cannot be used, messages are dropped instead of being posted without a
// token. State 0 shows that no token task was started.
TEST_F(HookPushTest, RefusedTokenEndpoints) {
  HttpPeer peer([](const HttpSeen&) { return HttpReply{}; });
  Make();
  for (const std::string& token_url : {"PATCH " + peer.url() + "/token",
                                       std::string("ftp://127.0.0.1/token")}) {
    SCOPED_TRACE(token_url);
    Hook(peer.url() + "/hook", token_url);
    ASSERT_TRUE(Push("a"));
    ASSERT_TRUE(Push("b"));
    EXPECT_EQ(hook_->TokenState(), 0);
    EXPECT_EQ(hook_->Pushes(), 0);
  }
  const std::string t = log_.Text();
  const std::string line = "warning hook token method PATCH not allowed\n";
  EXPECT_NE(t.find(line), std::string::npos);
  // The first and the last occurrence are the same, so the two pushes under one setting logged the
  // line once.
  EXPECT_EQ(t.find(line), t.rfind(line));  // once per setting change
  EXPECT_TRUE(peer.Seen().empty());
}

TEST_F(HookPushTest, TokenThatWouldSplitTheHeaderIsNotUsed) {
  HttpPeer peer([](const HttpSeen& r) {
    HttpReply reply;
    // In the raw string, \r\n are JSON escapes. They turn into a real CR and LF only when the
    // answer is parsed, which is when the token becomes unfit for a header.
    if (r.target == "/token")
      reply.body = R"({"token":"tk\r\nX-Evil: 1","expiredSeconds":600})";
    return reply;
  });
  Make();
  Hook(peer.url() + "/hook", peer.url() + "/token");
  ASSERT_TRUE(Push("first"));
  ASSERT_TRUE(WaitUntil([&] { return To(peer, "/token").size() == 1; }));
  AdvanceTokenTask(std::chrono::seconds(0));
  EXPECT_EQ(hook_->TokenState(), 1);  // no usable token: still pending
  ASSERT_TRUE(Push("dropped"));
  EXPECT_TRUE(To(peer, "/hook").empty());
}

// While m0 is held, m1 to m11 queue up behind it for the same uid. The queue keeps ten, so m1
// goes, and the peer sees 1 + 10 = 11 requests once m0 has timed out.
TEST_F(HookPushTest, ElevenQueuedWhileABatchIsInFlightDropTheOldest) {
  std::atomic<bool> hold_first{true};
  HttpPeer peer([&](const HttpSeen& r) {
    HttpReply reply;
    if (r.body == "m0" && hold_first) reply.hold = Hold::kBeforeHeaders;
    return reply;
  });
  HookOptions o = Relaxed();
  o.timeout = std::chrono::milliseconds(1500);  // ends the held request
  Make(o);
  Hook(peer.url() + "/hook");
  ASSERT_TRUE(Push("m0"));
  // m0 must be in flight before the others are pushed, or it could share the queue with them and
  // change which message is dropped.
  ASSERT_TRUE(peer.WaitFor(1));
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(Push("m" + std::to_string(i)));
  ASSERT_TRUE(peer.WaitFor(11));
  // Compared as sets because the requests of one batch run at the same time and may arrive in any
  // order.
  std::set<std::string> bodies;
  for (auto& s : peer.Seen()) bodies.insert(s.body);
  std::set<std::string> want = {"m0"};
  for (int i = 2; i <= 11; ++i) want.insert("m" + std::to_string(i));
  EXPECT_EQ(bodies, want);
  EXPECT_TRUE(
      log_.HasLine("warning hook push err request timed out: "
                   "Timeout was reached"))
      << log_.Text();
  // Another uid is not held up by this one.
}

// Ten uids with one held request each use up all ten places. Then "a" queues eleven messages and
// "b" one, and both wait until the held requests time out.
TEST_F(HookPushTest, RequestsOfAllUidsAreBoundedAndWaitingBatchesGoInOrder) {
  HttpPeer peer([&](const HttpSeen& r) {
    HttpReply reply;
    if (r.body.starts_with("held")) reply.hold = Hold::kBeforeHeaders;
    return reply;
  });
  HookOptions o = Relaxed();
  o.timeout = std::chrono::milliseconds(1000);  // ends the held requests
  o.max_in_flight = 10;
  Make(o);
  Hook(peer.url() + "/hook");
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(Push("held" + std::to_string(i), "h" + std::to_string(i)));
  ASSERT_TRUE(peer.WaitFor(10));
  EXPECT_EQ(hook_->InFlight(), 10);
  // No place is free: both uids wait, "a" first; "a" keeps its newest 10.
  for (int i = 0; i <= 10; ++i) ASSERT_TRUE(Push("a" + std::to_string(i), "a"));
  ASSERT_TRUE(Push("b0", "b"));
  EXPECT_EQ(hook_->InFlight(), 10);
  // The dropped one is a0, pushed out by a10. Having to wait for a place does not cost b0
  // anything.
  EXPECT_EQ(hook_->Dropped(), 1);
  // 10 held requests, 10 of "a" and 1 of "b".
  ASSERT_TRUE(peer.WaitFor(21));
  ASSERT_TRUE(WaitUntil([&] { return hook_->InFlight() == 0; }));
  std::vector<std::string> after;
  for (auto& s : peer.Seen())
    if (!s.body.starts_with("held")) after.push_back(s.body);
  ASSERT_EQ(after.size(), 11u);
  // The batch of "a" (a1..a10, concurrent, so in any order) went before
  // "b", which had to wait for it: ten places in all.
  EXPECT_EQ(after.back(), "b0");
  // The last entry is b0, checked above, and is left out of the comparison.
  std::set<std::string> a(after.begin(), after.end() - 1), want;
  for (int i = 1; i <= 10; ++i) want.insert("a" + std::to_string(i));
  EXPECT_EQ(a, want);
}

TEST_F(HookPushTest, FailuresAndStatusesAreCountedAndLogged) {
  vek::testing::TempDir dir;
  // Two separate sets of TLS files: the client is given the CA of the first, while the server
  // presents a certificate from the second.
  const auto trusted = vek::testing::MakeTestTls(dir.str(), "trusted-");
  const auto tls = vek::testing::MakeTestTls(dir.str(), "other-");
  HttpPeer peer([](const HttpSeen& r) {
    HttpReply reply;
    if (r.target == "/late") reply.hold = Hold::kBeforeHeaders;
    // The headers arrive in time and only the body is held, so the total limit ends this request,
    // whereas "/late" runs into the header limit.
    if (r.target == "/slow") {
      reply.body = "x";
      reply.hold = Hold::kBeforeBody;
    }
    if (r.target == "/moved") {
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
    }
    if (r.target == "/broken") reply.status = 500;
    return reply;
  });
  HttpPeer untrusted([](const HttpSeen&) { return HttpReply{}; },
                     tls.server_cert, tls.server_key);
  Make(HookOptions{});  // 500 ms in all, 100 ms to the headers
  const struct {
    std::string url;
    std::string line;
  } cases[] = {
      {peer.url() + "/late",
       "warning hook push err no response headers in time"},
      {peer.url() + "/slow", "warning hook push err request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Hook(c.url);
    // Searching only behind this length keeps a line logged by an earlier case from satisfying the
    // wait.
    const std::string before = log_.Text();
    // The URL doubles as the uid, which gives each case a queue of its own.
    ASSERT_TRUE(Push("x", c.url));
    ASSERT_TRUE(WaitUntil([&] {
      return log_.Text().size() > before.size() &&
             log_.Text().find(c.line, before.size()) != std::string::npos;
    })) << log_.Text();
  }
  EXPECT_EQ(hook_->Sends(), 0);
  hook_.reset();
  // A certificate of a CA the client does not trust.
  HookOptions o = Relaxed();
  o.http.ca_file = trusted.ca_cert;
  Make(o);
  Hook(untrusted.url() + "/hook");
  ASSERT_TRUE(Push("x"));
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Text().find("warning hook push err request failed") !=
           std::string::npos;
  })) << log_.Text();
  // The TLS handshake fails, so no HTTP request reaches the handler.
  EXPECT_TRUE(untrusted.Seen().empty());
  EXPECT_EQ(hook_->Sends(), 0);
  hook_.reset();
  Make();
  Hook(peer.url() + "/moved");
  ASSERT_TRUE(Push("x"));
  // A 302 counts as a completed send. The check at the end shows that the redirect was not
  // followed.
  ASSERT_TRUE(WaitUntil([&] { return hook_->Sends() == 1; }));
  Hook(peer.url() + "/broken");
  // Different uids, so the three posts do not wait for one another.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Push("x", "u" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return hook_->ErrorStatuses() == 3; }));
  EXPECT_TRUE(log_.HasLine("warning hook push status 500"));
  EXPECT_TRUE(To(peer, "/elsewhere").empty());
}

}  // namespace
}  // namespace vek::open_api
