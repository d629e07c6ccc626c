// sUser under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "common/core/thread.h"
#include "internal/user/logic/testing_env.h"

namespace vek::user {
namespace {

// Invariant: of logins of one name that start together, exactly one gets
// past the 5-second guard (and succeeds); every other answers kServerBusy.
TEST(UserConcurrencyTest, OneOfConcurrentLoginsOfANameRuns) {
  testing::UserEnv env;
  auto u = env.Started();
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      RunGuarded("login", [&] {
        go.arrive_and_wait();
        auto r = u->Login(env.ctx(), {"admin", "tovel"});
        if (r)
          ok.fetch_add(1);
        else if (r.error().code == Code::kServerBusy)
          busy.fetch_add(1);
        else
          other.fetch_add(1);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
}

// Invariant: while the builder is being made, a verification sees either no
// builder (kMissingConfiguration) or the finished one (the token verifies);
// never anything else.
TEST(UserConcurrencyTest, VerificationDuringBuilderStartSeesNoneOrTheBuilder) {
  testing::UserEnv env;
  auto first = env.Started();
  auto login = first->Login(env.ctx(), {"admin", "tovel"});
  ASSERT_TRUE(login);
  auto u = env.NewService({"", "tovel", 4}, true);

  constexpr int kReaders = 4;
  std::latch go(kReaders + 1);
  std::atomic<bool> built{false};
  std::atomic<int> bad{0}, verified{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      RunGuarded("verify", [&] {
        go.arrive_and_wait();
        for (int n = 0; n < 200 || !built.load(); ++n) {
          auto r = u->VerifyToken(env.ctx(), {login->token});
          if (r && r->user_id == 1)
            verified.fetch_add(1);
          else if (r || r.error().code != Code::kMissingConfiguration)
            bad.fetch_add(1);
          if (built.load() && n >= 200) break;
        }
      });
    });
  }
  go.arrive_and_wait();
  Status s = u->InitJwtBuilder(env.ctx());
  built = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(s) << s.error().ToString();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(u->VerifyToken(env.ctx(), {login->token}));
}

}  // namespace
}  // namespace vek::user
