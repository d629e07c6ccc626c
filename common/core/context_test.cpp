/*
 * Checks that a derived context shadows its parent's values without changing them, and that
 * bindings it doesn't replace, such as the user id, still show through.
 */
#include "common/core/context.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

struct FakeTx : ContextTransaction {};

TEST(ContextTest, ValuesShadowAndCopiesShare) {
  Context root;
  Context a = root.WithValue("k", std::string("1")).WithUserId(7);
  Context b = a.WithValue("k", std::string("2"));
  EXPECT_EQ(a.StringValue("k"), "1");
  EXPECT_EQ(b.StringValue("k"), "2");
  EXPECT_EQ(b.UserId(), 7);
  EXPECT_FALSE(root.UserId());
  EXPECT_EQ(root.Value("k"), nullptr);
  EXPECT_EQ(b.ValueAs<int>("k"), nullptr);  // wrong type reads as absent

  auto tx = std::make_shared<FakeTx>();
  Context t = b.WithTransaction(tx);
  EXPECT_EQ(t.Transaction(), tx);
  // `t` was derived from `b`, and the transaction must not show up in the parent.
  EXPECT_EQ(b.Transaction(), nullptr);
}

}  // namespace
}  // namespace vek
