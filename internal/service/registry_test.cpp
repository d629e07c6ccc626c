/*
 * Checks the slot registry and the user id carried by a Context. Slots are process-wide and
 * outlive a test, so the replacement test leaves the slots it touched empty; the panic test
 * depends on that when it runs later in the same process.
 */
#include "internal/service/registry.h"

#include <gtest/gtest.h>

#include "internal/service/contexts.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_fence.h"

namespace vek {
namespace {

using testing::FakeConfig;
using testing::FakeFence;
// A normal return gives "no panic", which equals none of the expected messages, so a missing panic
// fails the comparison.
std::string PanicMessage(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PanicError& e) {
    return e.what();
  }
  return "no panic";
}

TEST(RegistryTest, EmptySlotPanicsNamingTheInterface) {
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { service::User(); },
       "implement not found for interface IUser, forgot register?"},
      {[] { service::Config(); },
       "implement not found for interface IConfig, forgot register?"},
      {[] { service::OpenApi(); },
       "implement not found for interface IOpenApi, forgot register?"},
      {[] { service::Status(); },
       "implement not found for interface IStatus, forgot register?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(PanicMessage(c.call), c.message);
  }
}

TEST(RegistryTest, RegistrationReplacesAndOverrideRestores) {
  auto first = std::make_shared<FakeConfig>();
  auto second = std::make_shared<FakeConfig>();
  service::RegisterConfig(first);
  EXPECT_EQ(&service::Config(), first.get());
  service::RegisterConfig(second);
  EXPECT_EQ(&service::Config(), second.get());
  {
    auto fake = std::make_shared<FakeConfig>();
    // The override keeps `second` in prev_ until the block ends, then moves it back into the slot.
    service::ScopedOverride<IConfig> o(fake);
    EXPECT_EQ(&service::Config(), fake.get());
    // Slots are independent.
    EXPECT_FALSE(service::Registered<IFence>());
  }
  EXPECT_EQ(&service::Config(), second.get());
  // Registering null is how a slot is emptied; Registered and Get both test the stored pointer.
  service::RegisterConfig(nullptr);
  EXPECT_FALSE(service::Registered<IConfig>());

  {
    // Here the saved pointer is null, so the restore must empty the slot again.
    service::ScopedOverride<IFence> o(std::make_shared<FakeFence>());
    EXPECT_TRUE(service::Registered<IFence>());
  }
  EXPECT_FALSE(service::Registered<IFence>());  // restored to empty
}

TEST(ContextsTest, UserIdIsAbsentZeroOrTruncated) {
  Context root;
  EXPECT_EQ(contexts::GetUserId(root), 0u);
  EXPECT_EQ(contexts::GetUserId(contexts::SetUserId(root, 7)), 7u);
  // Only the low 32 bits survive: 2^32 + 5 reads back as 5.
  EXPECT_EQ(
      contexts::GetUserId(contexts::SetUserId(root, (int64_t{1} << 32) + 5)),
      5u);
  // Setting an id on a derived context hides the inherited 7, while the root still reads 0.
  Context a = contexts::SetUserId(root, 7);
  EXPECT_EQ(contexts::GetUserId(contexts::SetUserId(a, 9)), 9u);
  EXPECT_EQ(contexts::GetUserId(root), 0u);
}

}  // namespace
}  // namespace vek
