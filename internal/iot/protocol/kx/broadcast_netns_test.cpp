// One broadcast pass over the real interfaces of a network namespace that
// the test makes (a veth pair with two test networks), received on the
// broadcast port inside the same namespace. Nothing is sent on the machine's
// own networks. Skipped where namespaces cannot be made.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "common/testing/command.h"

namespace {

using vek::testing::RunQuietly;

// Creates the namespace with the veth pair vekbca (10.88.0.1/24) and vekbcb
// (10.89.0.1/16); deleting the namespace removes the pair, on every exit.
class Netns {
 public:
  Netns() : name_(fmt::format("vekbcast{}", ::getpid())) {
    if (::geteuid() != 0 || RunQuietly("command -v ip") != 0) return;
    if (RunQuietly("ip netns add " + name_) != 0) return;
    made_ = true;
    ok_ = RunQuietly(fmt::format(
              "ip -n {} link add vekbca type veth peer name vekbcb", name_)) ==
              0 &&
          RunQuietly(fmt::format("ip -n {} addr add 10.88.0.1/24 dev vekbca",
                                 name_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} addr add 10.89.0.1/16 dev vekbcb",
                                 name_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} link set vekbca up", name_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} link set vekbcb up", name_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} link set lo up", name_)) == 0;
  }
  ~Netns() {
    if (made_) RunQuietly("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  std::string Exec(const std::string& args) const {
    return fmt::format("ip netns exec {} {} {}", name_, VEK_BROADCAST_PASS,
                       args);
  }

 private:
  std::string name_;
  bool made_ = false;
  bool ok_ = false;
};

struct PipeCloser {
  void operator()(FILE* f) const { ::pclose(f); }
};

std::string Line(FILE* f) {
  char buf[512];
  if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(BroadcastNetnsTest, OnePassReachesThePortOfEveryNetwork) {
  Netns ns;
  if (!ns.ok())
    GTEST_SKIP() << "cannot create network namespaces here (needs root and ip)";
  std::unique_ptr<FILE, PipeCloser> receiver(
      ::popen(ns.Exec("receive 2 10").c_str(), "r"));
  ASSERT_TRUE(receiver);
  ASSERT_EQ(Line(receiver.get()), "ready");
  ASSERT_EQ(vek::testing::RunCommand(ns.Exec(R"(send '{"enable": true}' 2>&1)"))
                .exit_code,
            0);
  std::set<std::string> got = {Line(receiver.get()), Line(receiver.get())};
  EXPECT_EQ(got, (std::set<std::string>{
                     "10.88.0.1 server_addr=10.88.0.1:31006",
                     "10.89.0.1 server_addr=10.89.0.1:31006",
                 }));
}

}  // namespace
