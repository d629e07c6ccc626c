// The open API's REST surface through the running program: every route of
// "/openapi/v1" in one table, each row a request and what must come back,
// forwarded to the console's own handlers and services.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/test_support.h"
#include "common/testing/udp_receiver.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "messages/data_sync_msg.pb.h"
#include "tests/program.h"
#include "utility/device/uid.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
namespace sim = companion::sim;
using namespace std::chrono_literals;
using nlohmann::json;
using ::vek::testing::Curl;
using ::vek::testing::CurlResult;

// Each table is a script played against one running program: Run sends its rows in order through
// curl, so a later row sees what earlier rows stored, changed or removed. Send and Url build the
// command line. Moving a row can therefore change what the rows after it must expect.
class OpenApiRoutesTest : public ServingProgramTest {
 protected:
  // One request under "/openapi/v1" and what it must answer: the envelope's
  // code, or kRaw for a body of its own with HTTP status 200.
  static constexpr int kRaw = -1;
  // The tables fill rows by position, so reordering these fields would change the meaning of each
  // table. The last two may be left out: a row without them expects code 0 and has no further
  // check.
  struct Row {
    std::string name;
    std::string method;
    // Written after "/openapi/v1" and already percent-encoded, as in "keys%5B%5D=" or
    // "anchor%20one". It ends up inside single quotes on a command line, so it must hold no
    // apostrophe.
    std::string path;
    std::string body;  // JSON, or empty
    int code = 0;
    // Checks the envelope's data, or the raw body.
    std::function<void(const json& data, const std::string& raw)> check =
        nullptr;
  };

  // The quotes are part of the result: they keep the "&" and "?" of a query away from the shell,
  // so the whole URL stays one argument.
  std::string Url(const std::string& path) {
    return fmt::format("'http://127.0.0.1:{}{}'", port_, path);
  }
  // The body is wrapped in single quotes as well, so its JSON may hold double quotes but no
  // apostrophe.
  CurlResult Send(const std::string& method, const std::string& path,
                  const std::string& body) {
    std::string args = "-X " + method;
    // An empty body sends neither header nor data. A row that wants an empty JSON object has to
    // say "{}", as the "none" rows of the map devices do.
    if (!body.empty())
      args +=
          " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    return Curl(args + " " + Url(path));
  }
  // The envelope of a console route ("/api/v1").
  json Console(const std::string& method, const std::string& path,
               const std::string& body = "") {
    return json::parse(Send(method, "/api/v1" + path, body).body, nullptr,
                       false);
  }
  // Uploads `content` as a resource; its key.
  std::string UploadResource(const std::string& content) {
    const fs::path file = install_.dir() / "resource.txt";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before curl reads it.
    std::ofstream(file, std::ios::binary) << content;
    json env =
        json::parse(Curl(fmt::format("-X POST -F 'file=@{}' {}", file.string(),
                                     Url("/api/v1/resources")))
                        .body,
                    nullptr, false);
    // A function that returns a value cannot use ASSERT, so a refused upload is only recorded here
    // and the caller checks the key.
    EXPECT_EQ(env["code"], 0) << env.dump();
    const std::string url = env["data"].value("url", "");
    // The key is the last path segment: "/a/b/k1" gives "k1". Without a slash, rfind gives npos,
    // npos + 1 wraps to 0 and the whole string is taken, so an empty url gives an empty key.
    return url.substr(url.rfind('/') + 1);
  }

  // A wrong code is recorded and the next row still runs, but an answer that is not a JSON object
  // ends the table. The ASSERT returns only from Run, so the calling test goes on after it.
  void Run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Names the row in each failure below, including those raised inside its check, whose own
      // line would not tell which request was sent.
      SCOPED_TRACE(row.name + ": " + row.method + " " + row.path);
      CurlResult r = Send(row.method, "/openapi/v1" + row.path, row.body);
      // A raw body has no envelope, so the HTTP status stands in for the code. The check gets a
      // null data value, and the message is cut to 200 bytes because the body may be an image or a
      // long document.
      if (row.code == kRaw) {
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        if (row.check) row.check(json(), r.body);
        continue;
      }
      // Parsing without exceptions turns a broken body into a discarded value, which is no object
      // and so fails the next line with the body shown.
      json env = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(env.is_object()) << r.status << " " << r.body;
      EXPECT_EQ(env["code"], row.code) << env.dump();
      // The check is skipped after a wrong code, so it need not cope with an error's data. An
      // envelope without "data" gives null here, since indexing a non-const object adds the
      // missing member.
      if (row.check && env["code"] == row.code) row.check(env["data"], r.body);
    }
  }
};

// Checks that `data` equals `want`.
auto Is(json want) {
  // The expected value is captured by copy because the row keeps the check after this call has
  // returned. Objects compare equal in any key order, but an additional member or another array
  // order fails.
  return
      [want](const json& data, const std::string&) { EXPECT_EQ(data, want); };
}

// The refused list, the check that nothing of it was stored and the successful registration share
// the key "open.e2e.a", so these rows must stay in this order.
TEST_F(OpenApiRoutesTest, SettingsAndResources) {
  const std::string key = UploadResource("resource body\n");
  ASSERT_FALSE(key.empty());
  // The first entry would be accepted alone; the second has the wrong prefix for this route. A
  // later row asks for both keys and must find neither, which shows that the list is refused as a
  // whole.
  const std::string rejected =
      R"({"configs":[{"key":"open.e2e.a","value":{"x":1}},)"
      R"({"key":"h5.e2e.b","value":1}]})";
  Run({
      {"#1 a push setting registered at start", "GET", "/configs/open.api.udp",
       "", 0,
       [](const json& d, const std::string&) {
         EXPECT_TRUE(d["value"].contains("address")) << d.dump();
       }},
      {"#1 a key of neither prefix", "GET", "/configs/system.web", "", 53},
      {"#2 an empty list", "POST", "/configs", R"({"configs":[]})", 53},
      {"#2 one h5. key among open. keys", "POST", "/configs", rejected, 53},
      {"#4 nothing of the refused list stored", "GET",
       "/configs?keys%5B%5D=open.e2e.a&keys%5B%5D=h5.e2e.b", "", 0,
       Is({{"records", json::array()}})},
      {"#2 registered", "POST", "/configs",
       R"({"configs":[{"key":"open.e2e.a","value":{"x":1},)"
       R"("properties":{"name":"e2e"}}]})",
       0},
      {"#1 read back", "GET", "/configs/open.e2e.a", "", 0,
       Is({{"value", {{"x", 1}}}})},
      {"#3 an h5. key accepted", "PUT", "/configs/h5.e2e.c", R"({"value":"v"})",
       0},
      {"#3 a key of neither prefix", "PUT", "/configs/other.c",
       R"({"value":"v"})", 53},
      {"#4 keys win over the prefix", "GET",
       "/configs?keys%5B%5D=open.e2e.a&prefix=h5.", "", 0,
       Is({{"records",
            {{{"key", "open.e2e.a"},
              {"value", {{"x", 1}}},
              {"properties", {{"name", "e2e"}}}}}}})},
      {"#4 by prefix", "GET", "/configs?prefix=h5.e2e", "", 0,
       Is({{"records", {{{"key", "h5.e2e.c"}, {"value", "v"}}}}})},
      {"#4 neither keys nor prefix", "GET", "/configs", "", 53},
      {"#21 a key with a dot", "GET", "/resources/" + key + ".txt", "", kRaw,
       [](const json&, const std::string& raw) {
         EXPECT_EQ(raw, "resource body\n");
       }},
      {"#21 an unknown key", "GET", "/resources/nosuchkey", "", 65},
  });
}

// Two tables are needed because the paths of the second contain the id that the first one's answer
// assigns.
TEST_F(OpenApiRoutesTest, FencesAndMaps) {
  // A fragment without outer braces, spliced into several bodies after a comma. The ring has four
  // corners and does not repeat the first, while the row with two points must be refused.
  const std::string square =
      R"("bounds":[[[0,0],[10,0],[10,10],[0,10]]],"leaveBuffer":1)";
  // Set by the first row's check through its reference capture. It stays 0 when that row fails,
  // and the ASSERT after the table then stops the test before "/fences/0" is asked for.
  uint32_t id = 0;
  Run({
      {"#5 added", "POST", "/fences",
       R"({"mapId":1,"name":"f1","enable":true,)" + square + "}", 0,
       [&](const json& d, const std::string&) {
         id = d.value("id", 0u);
         EXPECT_GT(id, 0u) << d.dump();
       }},
      {"#5 a ring of two points", "POST", "/fences",
       R"({"mapId":1,"name":"f0","bounds":[[[0,0],[1,1]]]})", 53},
      {"#5 map id 0", "POST", "/fences",
       R"({"mapId":0,"name":"f0",)" + square + "}", 53},
  });
  ASSERT_GT(id, 0u);
  const std::string path = "/fences/" + std::to_string(id);
  // The whole record expected after the update. The update's body names no mapId, so the 1 must
  // survive from the creation. Pairs of numbers become arrays, giving bounds
  // [[[0,0],[10,0],[10,10],[0,10]]], while a pair that starts with a string becomes an object
  // member.
  const json updated = {{"id", id},
                        {"mapId", 1},
                        {"name", "f2"},
                        {"enable", false},
                        {"bounds", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}},
                        {"leaveBuffer", 1},
                        {"userData", {{"k", "v"}}}};
  // The update with bad bounds comes between the good one and the load, so the load also proves
  // that the refused request changed nothing. A deleted fence answers code 0 with an empty object,
  // not an error.
  Run({
      {"#7 loaded", "GET", path, "", 0,
       [](const json& d, const std::string&) {
         EXPECT_EQ(d["record"]["name"], "f1") << d.dump();
         EXPECT_EQ(d["record"]["enable"], true);
       }},
      {"#10 updated", "PUT", path,
       R"({"name":"f2","enable":false,"userData":{"k":"v"},)" + square + "}",
       0},
      {"#10 bad bounds", "PUT", path, R"({"name":"f3","bounds":[]})", 53},
      {"#7 loaded after the update", "GET", path, "", 0,
       Is({{"record", updated}})},
      {"#8 the fences of map 1", "GET", "/maps/1/fences", "", 0,
       Is({{"records", {updated}}})},
      {"#8 map 0", "GET", "/maps/0/fences", "", 54},
      {"#9 searched", "GET", "/fences?mapId=1&query=f", "", 0,
       Is({{"records", {updated}}, {"total", 1}})},
      {"#9 a page size above 100", "GET", "/fences?pageSize=101", "", 51},
      {"#6 deleted", "DELETE", path, "", 0},
      {"#7 gone", "GET", path, "", 0, Is(json::object())},
      {"#9 none left", "GET", "/fences", "", 0,
       Is({{"records", json::array()}, {"total", 0}})},

      {"#22 the default building", "GET", "/buildings", "", 0,
       [](const json& d, const std::string&) {
         EXPECT_EQ(d["total"], 1) << d.dump();
         EXPECT_EQ(d["records"][0]["id"], 1);
       }},
      {"#22 a page size above 100", "GET", "/buildings?pageSize=101", "", 51},
      {"#23 building 1 with map 1", "GET", "/buildings/1", "", 0,
       [](const json& d, const std::string&) {
         EXPECT_EQ(d["id"], 1) << d.dump();
         // Indexing an empty const array is undefined, so the check leaves here first. The ASSERT
         // returns from this lambda only and the table goes on.
         ASSERT_FALSE(d["maps"].empty()) << d.dump();
         EXPECT_EQ(d["maps"][0]["id"], 1);
       }},
      {"#24 map 1", "GET", "/maps/1", "", 0,
       [](const json& d, const std::string&) {
         EXPECT_EQ(d["id"], 1) << d.dump();
       }},
      {"#24 a map that does not exist", "GET", "/maps/77", "", 53},
      {"#25 the style document", "GET", "/maps/1/style.json", "", kRaw,
       [](const json&, const std::string& raw) {
         json doc = json::parse(raw, nullptr, false);
         EXPECT_TRUE(doc.is_object() && doc.contains("sources")) << raw;
       }},
      {"#26 a tile never stored", "GET",
       "/map_sources/nosource/tiles/3/1/2.png", "", kRaw,
       [](const json&, const std::string& raw) {
         // The first four bytes of the PNG signature. The hex escape ends at "P", which is no hex
         // digit. A tile that was never stored must still answer with status 200 and an image.
         EXPECT_TRUE(raw.starts_with("\x89PNG")) << raw.substr(0, 16);
       }},
  });
}

// Requests send uids through this while the checks look for BuildUid's own spelling, so the routes
// have to match a uid in either case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

// The device of `uid` in a list of devices; null when it is not there.
json Find(const json& list, const std::string& uid) {
  for (const auto& d : list)
    if (d.value("uid", "") == uid) return d;
  // Null rather than an empty object, so callers can tell an absent device with is_null or
  // is_object. Reading a member of a non-const null gives null again, so a comparison fails
  // without throwing.
  return json();
}

// A link has no direction here: the pair matches whichever end is listed as oneUid. The case of
// the uids must match exactly.
bool HasLink(const json& links, const std::string& a, const std::string& b) {
  for (const auto& l : links) {
    const std::string one = l.value("oneUid", ""), two = l.value("twoUid", "");
    if ((one == a && two == b) || (one == b && two == a)) return true;
  }
  return false;
}

// Service calls reach the gateway service's topic; the default map's devices
// and links are placed, linked, unlinked and removed; the device list shows
// the placements. The anchors are those the bundled companions bring online.
TEST_F(OpenApiRoutesTest, DevicesServicesAndTheDefaultMap) {
  const sim::Installation inst = sim::Installation::Build({});
  // A set makes the comparison with the online list independent of order, and its first two
  // elements are two different anchors.
  std::set<std::string> anchors;
  for (const sim::Anchor& a : inst.anchors())
    anchors.insert(utility::BuildUid(a.id));
  ASSERT_GE(anchors.size(), 2u);
  const std::string a1 = *anchors.begin();
  const std::string a2 = *std::next(anchors.begin());

  json online;
  ASSERT_TRUE(::vek::testing::WaitUntil(
      [&] {
        online = json::parse(
            Send("GET",
                 "/openapi/v1/devices?deviceType=4&online=true&pageSize=100",
                 "")
                .body,
            nullptr, false);
        std::set<std::string> got;
        // A search can succeed with null data, as the row for a page beyond the last shows, so the
        // records are read only from an object.
        if (online.value("code", -1) == 0 && online["data"].is_object())
          for (const auto& d : online["data"]["records"])
            got.insert(d.value("uid", ""));
        // Equality, not inclusion: an unexpected anchor keeps the wait going just as a missing one
        // does.
        return got == anchors;
      },
      60s))
      << online.dump() << program_->Output();

  // Each call is asked again until its request is seen on the broker (the
  // test's client subscribes on its own schedule).
  sim::testing::Listener peer(mq_addr_, {sim::kTopicCmdRequest});
  ASSERT_TRUE(peer.WaitConnections(1));
  // True once a matching command is seen, within 15 tries of up to a second's wait each. An empty
  // uid accepts any anchor, for the broadcast. The calls use durations 3, 4 and 5, so a late
  // command from one call cannot satisfy the next.
  auto published = [&](const std::string& method, const std::string& path,
                       const std::string& body, const std::string& uid,
                       float duration) {
    for (int i = 0; i < 15; ++i) {
      CurlResult r = Send(method, "/openapi/v1" + path, body);
      json env = json::parse(r.body, nullptr, false);
      const int code = env.is_object() ? env.value("code", -1) : -1;
      // Right after the start the console's command client may still be
      // connecting to the broker: that call fails (60) and is made again.
      if (code == 60) {
        // A try that fails with 60 still counts among the 15, and the pause keeps them from being
        // used up at once.
        std::this_thread::sleep_for(1s);
        continue;
      }
      // Only an EXPECT, so a wrong code is recorded and the loop still waits for the command and
      // tries again.
      EXPECT_EQ(code, 0) << r.status << " " << r.body;
      if (peer.WaitFor<data_sync_msg::DeviceCmdRequestMsg>(
              sim::kTopicCmdRequest,
              [&](const data_sync_msg::DeviceCmdRequestMsg& m) {
                return m.type() == data_sync_msg::COMMAND_ANCHOR_CONTROL_LED &&
                       (uid.empty() ||
                        utility::BuildUid(m.anchor().id()) == uid) &&
                       m.anchor().control_led().duration() == duration;
              },
              1s)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(published("PUT", "/devices/" + Upper(a1) + "/services/Find",
                        R"({"data":{"duration":3}})", a1, 3))
      << "#13";
  EXPECT_TRUE(published(
      "PUT", "/services/Find/batch",
      R"({"uids":[")" + Upper(a2) + R"("],"data":{"duration":4}})", a2, 4))
      << "#11";
  EXPECT_TRUE(published("PUT", "/broadcast/services/Find",
                        R"({"deviceType":4,"data":{"duration":5}})", "", 5))
      << "#12";

  // Doubled braces are fmt's escape for single ones. For uids A and B this gives
  // {"coordinates":{"A":{"coords":[1.5,2,0]},"B":{"coords":[4,5,1]}}}. One uid is sent in upper
  // case and the other as listed, so both spellings are tried in one request.
  const std::string place =
      fmt::format(R"({{"coordinates":{{"{}":{{"coords":[1.5,2,0]}},)"
                  R"("{}":{{"coords":[4,5,1]}}}}}})",
                  Upper(a1), a2);
  const std::string link = fmt::format(
      R"({{"links":[{{"oneUid":"{}","twoUid":"{}"}}]}})", Upper(a1), Upper(a2));
  auto placed = [&](const std::string& uid, json coords) {
    // Captured by copy, since the returned check outlives the uid and coords parameters.
    return [=](const json& d, const std::string&) {
      json dev = Find(d["devices"], uid);
      ASSERT_TRUE(dev.is_object()) << d.dump();
      // The additional parentheses keep the preprocessor from splitting the macro's argument at
      // the comma inside the braces.
      EXPECT_EQ(dev["coordinate"], (json{{"coords", coords}})) << dev.dump();
      EXPECT_FALSE(dev.contains("sid")) << dev.dump();
    };
  };
  // Placing comes before linking, and unlinking before removal. The refused placement offers a
  // valid [9,9,9] for the first anchor beside a bad entry for the second; the first must still be
  // at [1.5,2,0] afterwards, so one bad entry rejects the whole request.
  Run({
      {"#11 no uids", "PUT", "/services/Find/batch", R"({"data":{}})", 53},
      {"#14 renamed (the uid in the other case)", "PUT",
       "/devices/" + Upper(a1), R"({"name":"anchor one","userData":{"k":1}})",
       0},
      {"#15 found by name", "GET", "/devices?query=anchor%20one", "", 0,
       [&](const json& d, const std::string&) {
         EXPECT_EQ(d["total"], 1) << d.dump();
         json dev = Find(d["records"], a1);
         EXPECT_EQ(dev["name"], "anchor one") << d.dump();
         EXPECT_EQ(dev["userData"], (json{{"k", 1}}));
         EXPECT_EQ(dev["type"], 4);
         EXPECT_FALSE(dev.contains("sid") || dev.contains("sidGroup"));
       }},
      {"#15 a page beyond the last", "GET", "/devices?page=1000", "", 0,
       Is(json())},
      {"#15 a page size above 100", "GET", "/devices?pageSize=101", "", 51},
      {"#18 none", "PUT", "/map_devices/update_coordinate", "{}", 53},
      {"#18 placed", "PUT", "/map_devices/update_coordinate", place, 0},
      {"#16 with their coordinates", "GET", "/map_devices", "", 0,
       placed(a2, {4, 5, 1})},
      {"#16 the other one", "GET", "/map_devices", "", 0,
       placed(a1, {1.5, 2, 0})},
      {"#15 anchors with their coordinates", "GET",
       "/devices?deviceType=4&pageSize=100", "", 0,
       [&](const json& d, const std::string&) {
         // The placement was made through the map route and is read here from the device list, so
         // both must show the same coordinates.
         EXPECT_EQ(Find(d["records"], a1)["coordinate"],
                   (json{{"coords", {1.5, 2, 0}}}))
             << d.dump();
       }},
      {"#18 one coordinate of two numbers", "PUT",
       "/map_devices/update_coordinate",
       fmt::format(R"({{"coordinates":{{"{}":{{"coords":[9,9,9]}},)"
                   R"("{}":{{"coords":[9,9]}}}}}})",
                   a1, a2),
       53, nullptr},
      {"#16 nothing changed", "GET", "/map_devices", "", 0,
       placed(a1, {1.5, 2, 0})},
      {"#19 none", "PUT", "/map_devices/update_links", "{}", 53},
      {"#19 linked", "PUT", "/map_devices/update_links", link, 0},
      {"#16 the link", "GET", "/map_devices", "", 0,
       [&](const json& d, const std::string&) {
         EXPECT_TRUE(HasLink(d["links"], a1, a2)) << d.dump();
       }},
      {"#20 none", "PUT", "/map_devices/delete_links", "{}", 53},
      {"#20 unlinked", "PUT", "/map_devices/delete_links", link, 0},
      {"#16 no link", "GET", "/map_devices", "", 0,
       [&](const json& d, const std::string&) {
         EXPECT_FALSE(HasLink(d["links"], a1, a2)) << d.dump();
       }},
      {"#17 removed", "DELETE", "/map_devices/" + Upper(a1), "", 0},
      {"#16 gone", "GET", "/map_devices", "", 0,
       [&](const json& d, const std::string&) {
         EXPECT_TRUE(Find(d["devices"], a1).is_null()) << d.dump();
         // The second anchor must stay on the map, which shows that the removal took only the
         // device named in the path.
         EXPECT_TRUE(Find(d["devices"], a2).is_object()) << d.dump();
       }},
  });
}

}  // namespace
}  // namespace vek::e2e
