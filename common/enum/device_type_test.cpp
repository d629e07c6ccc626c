/*
 * Checks the fixed labels, the translated labels with their fallback, and the JSON form of the
 * device model. The translator is process-wide state, so the test that installs one also removes
 * it.
 */
#include "common/enum/device_type.h"

#include <gtest/gtest.h>

#include "common/core/i18n.h"

namespace vek {
namespace {

TEST(DeviceTypeTest, Labels) {
  const struct {
    int kind;
    const char* device;
  } cases[] = {{0, "无效"}, {1, "网关"}, {2, "信标"}, {3, "标签"},
               {4, "基站"}, {5, "标签"}, {6, "网关"}, {7, "定位"},
               {8, "无效"}, {-1, "无效"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ToString(static_cast<DeviceType>(c.kind)), c.device);
    // With no translator installed by the test, the lookup has to end at the same fixed label.
    EXPECT_EQ(GetI18nKey(static_cast<DeviceType>(c.kind), Context()), c.device);
  }
  EXPECT_EQ(ToString(NodeType::kNone), "无效");
  EXPECT_EQ(ToString(NodeType::kDirect), "直连");
  EXPECT_EQ(ToString(NodeType::kIndirect), "非直连");
  EXPECT_EQ(ToString(static_cast<NodeType>(3)), "无效");
}

// Echoes the language and key, so a test sees exactly what was asked for, and returns an empty
// text for one key to force the fallback.
class KeyEcho : public Translator {
 public:
  std::string Translate(const Context& ctx,
                        std::string_view key) const override {
    if (key == "node_type_2") return "";
    return ctx.Language() + ":" + std::string(key);
  }
};

TEST(DeviceTypeTest, TranslatedLabelWithFallback) {
  KeyEcho t;
  SetTranslator(&t);
  Context ctx = Context().WithLanguage("en");
  EXPECT_EQ(GetI18nKey(DeviceType::kAnchor, ctx), "en:device_type_4");
  EXPECT_EQ(GetI18nKey(NodeType::kDirect, ctx), "en:node_type_1");
  EXPECT_EQ(GetI18nKey(NodeType::kIndirect, ctx), "非直连");
  // The translator is a local object, so it is detached before it goes out of scope; the label
  // test also relies on none being set.
  SetTranslator(nullptr);
}

TEST(DeviceModelTest, JsonOmitsZeroMembers) {
  EXPECT_EQ(nlohmann::json(DeviceModel{}).dump(), "{}");
  EXPECT_EQ(nlohmann::json(DeviceModel{DeviceType::kTag, ""}).dump(),
            R"({"type":5})");
  EXPECT_EQ(nlohmann::json(DeviceModel{DeviceType::kNone, "p"}).dump(),
            R"({"protocol":"p"})");
  DeviceModel m = nlohmann::json::parse(R"({"type":4,"protocol":"uwb"})")
                      .get<DeviceModel>();
  EXPECT_EQ(m, (DeviceModel{DeviceType::kAnchor, "uwb"}));
  // A protocol of the wrong type is skipped rather than converted to "3".
  EXPECT_EQ(nlohmann::json::parse(R"({"protocol":3})").get<DeviceModel>(),
            DeviceModel{});
}

}  // namespace
}  // namespace vek
