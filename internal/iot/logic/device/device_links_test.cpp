/*
 * Runs DeviceLinks against the fixture's database and checks both the answers and the rows left in
 * iot_device_link. Tests seed through UpsetLinks, act, and then read the pairs back with plain
 * SQL, so a pair stored in the wrong order shows. InjectFault makes a chosen statement fail, which
 * serves both to provoke errors and to prove that a call sent no statement.
 */
#include "internal/iot/logic/device/device_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::device {
namespace {

// Keeps the uids in the order given, so a test can pass a pair reversed. A default Json is null,
// which stands for an absent document.
model::Link L(std::string a, std::string b, Json param = Json(),
              Json properties = Json()) {
  model::Link l;
  l.OneUid = std::move(a);
  l.TwoUid = std::move(b);
  l.Param = std::move(param);
  l.Properties = std::move(properties);
  return l;
}

class DeviceLinksTest : public rdbms::testing::RdbmsTest {
 protected:
  void SetUp() override {
    RdbmsTest::SetUp();
    // The fixture goes on owning rdbms_, so this shared_ptr gets a deleter that does nothing; the
    // default one would free the object a second time.
    links_ = std::make_unique<DeviceLinks>(
        std::shared_ptr<rdbms::Rdbms>(rdbms_.get(), [](auto*) {}));
  }
  // The stored pairs as "from-to", sorted.
  std::vector<std::string> Pairs() {
    auto r =
        conn_->Query(ctx_,
                     "SELECT from_uid || '-' || to_uid FROM iot_device_link "
                     "ORDER BY 1");
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& row : r->rows) out.push_back(db::AsText(row[0]));
    return out;
  }
  void Seed(const std::vector<model::Link>& links) {
    // A failed ASSERT leaves only this helper: the test is marked as failed but continues.
    ASSERT_TRUE(links_->UpsetLinks(ctx_, {links}));
  }
  // True when no statement ran since the fault plan was installed: the plan
  // fails the first statement, which is then ours.
  bool NoStatementRan() { return !conn_->Query(ctx_, "SELECT 1").has_value(); }

  std::unique_ptr<DeviceLinks> links_;
};

TEST_F(DeviceLinksTest, UpsetStoresEachPairOnceWithItsFirstDocuments) {
  // The first two entries are the same pair in opposite order and collapse into a-b. The entry c-c
  // shows that a link from a device to itself is accepted.
  Seed({L("b", "a", {{"n", 1}}), L("a", "b", {{"n", 2}}, {{"p", 2}}),
        L("c", "c")});
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"a-b", "c-c"}));
  EXPECT_EQ(Text("SELECT param FROM iot_device_link WHERE from_uid = 'a'"),
            R"({"n":1})");
  // The first entry had no properties, so null is stored; the {"p":2} of its duplicate is not
  // merged in.
  EXPECT_EQ(Text("SELECT properties FROM iot_device_link WHERE from_uid = 'a'"),
            "null");

  // An existing pair takes the new documents.
  Seed({L("b", "a", {{"n", 3}}, {{"p", 3}})});
  auto q = links_->QueryLinks(ctx_, {{"a"}});
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Records.size(), 1u);
  EXPECT_EQ(q->Records[0], L("a", "b", {{"n", 3}}, {{"p", 3}}));
  // Still the rows a-b and c-c: the second seed changed the documents of a-b and added no row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM iot_device_link"), 2);
}

TEST_F(DeviceLinksTest, QueryReturnsLinksOfEitherSideLesserUidFirst) {
  // The uid m is the lesser side of m-z and the greater side of a-m, so both columns have to be
  // searched; b-c must stay out.
  Seed({L("m", "z", {{"k", 1}}), L("m", "a"), L("b", "c")});
  auto q = links_->QueryLinks(ctx_, {{"m"}});
  ASSERT_TRUE(q) << q.error().ToString();
  auto got = q->Records;
  // The order of the records is not under test, so they are sorted before the comparison.
  std::sort(got.begin(), got.end(),
            [](const auto& x, const auto& y) { return x.OneUid < y.OneUid; });
  EXPECT_EQ(got,
            (std::vector<model::Link>{L("a", "m"), L("m", "z", {{"k", 1}})}));

  // Had the query with no uids sent a statement, that statement would have taken this fault and
  // the call would have failed.
  conn_->InjectFault({.nth = 1, .sql_contains = ""});
  auto none = links_->QueryLinks(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Records.empty());
  EXPECT_TRUE(NoStatementRan());
}

TEST_F(DeviceLinksTest, UpdateLinksForDeviceReplacesTheLinksOfEachDevice) {
  Seed({L("a", "b"), L("c", "a"), L("b", "d"), L("e", "f")});
  model::UpdateLinksForDeviceInput in;
  in.Links["a"];                                 // loses every link
  in.Links["d"] = {{"b", {{{"x", 1}}, Json()}},  // replaced by these two
                   {"c", {}}};
  ASSERT_TRUE(links_->UpdateLinksForDevice(ctx_, in));
  // Clearing a removes a-b and a-c, the old b-d gives way to the new set of d, and e-f touches
  // neither device. The entries of d are stored as b-d and c-d because d is the greater uid in
  // both.
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"b-d", "c-d", "e-f"}));
  EXPECT_EQ(Text("SELECT param FROM iot_device_link WHERE to_uid = 'd' AND "
                 "from_uid = 'b'"),
            R"({"x":1})");
}

TEST_F(DeviceLinksTest, DeleteAndAddClearsThenAdds) {
  Seed({L("a", "b"), L("c", "a"), L("e", "f")});
  // Clearing a removes a-b and a-c, while e-f stays. The two added entries are one pair in both
  // orders, so a single a-b remains, with the {"n":1} of the first.
  ASSERT_TRUE(links_->DeleteAndAddLinks(
      ctx_, {{"a"}, {L("b", "a", {{"n", 1}}), L("a", "b", {{"n", 2}})}}));
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"a-b", "e-f"}));
  EXPECT_EQ(Text("SELECT param FROM iot_device_link WHERE from_uid = 'a'"),
            R"({"n":1})");
}

TEST_F(DeviceLinksTest, DeleteLinksTakesEitherOrientation) {
  Seed({L("a", "b"), L("a", "c"), L("c", "d")});
  // The stored a-b is found through its reverse b-a, and x-y, which is not stored, causes no
  // error.
  ASSERT_TRUE(
      links_->DeleteLinks(ctx_, {{L("b", "a"), L("c", "d"), L("x", "y")}}));
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"a-c"}));

  conn_->InjectFault({.nth = 1, .sql_contains = ""});
  Status s = links_->DeleteLinks(ctx_, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  // The fault is still unspent, so the refusal above was made without a statement. This probe uses
  // it up, which lets the Pairs() query below succeed.
  EXPECT_TRUE(NoStatementRan());
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"a-c"}));
}

TEST_F(DeviceLinksTest, AFailedAddLeavesTheOldLinks) {
  // Written as Pairs() returns them: the seeded c-a reads back as a-c.
  const std::vector<std::string> before = {"a-b", "a-c", "e-f"};
  struct Case {
    const char* name;
    std::function<Status()> call;
  } const cases[] = {
      {"UpdateLinksForDevice",
       [&] {
         model::UpdateLinksForDeviceInput in;
         in.Links["a"] = {{"z", {}}};
         return links_->UpdateLinksForDevice(ctx_, in);
       }},
      {"DeleteAndAddLinks",
       [&] {
         return links_->DeleteAndAddLinks(ctx_, {{"a"}, {L("a", "z")}});
       }},
  };
  // One seed serves both cases, because a failed call has to leave the table as it was.
  Seed({L("a", "b"), L("c", "a"), L("e", "f")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only an INSERT is made to fail, so deletes sent before it succeed and must be undone with
    // it: a-b and a-c have to be back, and a-z must not appear.
    conn_->InjectFault({.nth = 1, .sql_contains = "INSERT INTO"});
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, Code::kInternalError);
    EXPECT_EQ(Pairs(), before);
  }
}

TEST_F(DeviceLinksTest, ErrorCodes) {
  // The query and the upsert pass the database's error on; the replacing
  // operations answer 50.
  struct Case {
    // UpdateLinksForDevice and DeleteAndAddLinks are not listed here; AFailedAddLeavesTheOldLinks
    // checks their code.
    const char* name;
    std::function<Code()> call;
    Code want;
  } const cases[] = {
      {"QueryLinks",
       [&] { return links_->QueryLinks(ctx_, {{"a"}}).error().code; },
       Code::kDbOperationError},
      {"UpsetLinks",
       [&] { return links_->UpsetLinks(ctx_, {{L("a", "b")}}).error().code; },
       Code::kDbOperationError},
      {"DeleteLinks",
       [&] { return links_->DeleteLinks(ctx_, {{L("a", "b")}}).error().code; },
       Code::kInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed again for each case, since the previous call has used up its fault.
    conn_->InjectFault({.nth = 1, .sql_contains = ""});
    EXPECT_EQ(c.call(), c.want);
  }
  // JSON has no form for infinity, so the document is refused as an invalid parameter and not
  // reported as a database error.
  Status nan = links_->UpsetLinks(
      ctx_, {{L("a", "b", {{"x", std::numeric_limits<double>::infinity()}})}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().code, Code::kInvalidParameter);
}

}  // namespace
}  // namespace vek::iot::device
