// The firmware-service client against a mutual-TLS service on loopback that
// trusts only the test's CA and requires a client certificate. Certificates
// are made once per test binary; nothing of them is committed.
#include "internal/iot/logic/device/firmware_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/http_peer.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tls_material.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::HttpReply;
using testing::HttpSeen;
using testing::TlsFiles;
namespace fs = std::filesystem;

// The certificates are shared by the whole suite, while each test starts services of its own, so
// the requests a peer has seen belong to one test.
class FirmwareClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("vek_fw_tls_");
    good_ = testing::MakeTestTls(dir_->str(), "good-");
    other_ = testing::MakeTestTls(dir_->str(), "other-");
    // Signed by the good CA, but for another host than 127.0.0.1.
    misnamed_ = testing::MakeTestTls(dir_->str(), "named-", "DNS:other.test");
    // With group or other bits set, CheckFirmwareTls would refuse the configuration with 62 before
    // a test reached its own subject.
    for (const TlsFiles* t : {&good_, &other_, &misnamed_}) {
      fs::permissions(t->client_key, fs::perms::owner_read);
    }
    loose_key_ = dir_->File("loose.key");
    // A copy of a working key with mode 0644, so that its mode is the only reason to refuse it.
    fs::copy_file(good_.client_key, loose_key_);
    fs::permissions(loose_key_, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read |
                                    fs::perms::others_read);
  }
  static void TearDownTestSuite() { delete dir_; }

  // A mutual-TLS service of the good CA answering with `handler`.
  static std::unique_ptr<HttpPeer> Service(HttpPeer::Handler handler,
                                           const TlsFiles& server = good_) {
    // The last argument, the CA for client certificates, stays the good one whichever server
    // certificate is passed, so a test that swaps the server side changes nothing else.
    return std::make_unique<HttpPeer>(std::move(handler), server.server_cert,
                                      server.server_key, good_.ca_cert);
  }

  // The good client configuration pointed at `peer`.
  static FirmwareServiceConfig ConfigFor(const HttpPeer& peer) {
    // The image base gets an extra "/" on purpose: the targets expected in ImageAnswers show that
    // the client strips it.
    return {peer.url(), peer.url() + "/", good_.ca_cert, good_.client_cert,
            good_.client_key};
  }

  // The limits are generous for the exchanges that must succeed (a mutual
  // TLS set-up of a sanitizer build on a loaded machine can take seconds);
  // a test of the time-outs passes short ones.
  static std::shared_ptr<FirmwareClient> Client(
      FirmwareServiceConfig cfg, size_t max_list = 1 << 20,
      std::chrono::milliseconds whole = 20s, std::chrono::seconds stall = 10s) {
    FirmwareClientLimits limits;
    limits.connect_timeout = whole;
    limits.list_timeout = whole;
    limits.image_timeout = whole;
    limits.stall_timeout = stall;
    limits.max_list_bytes = max_list;
    // The configuration is captured by value, so the client outlives the caller's variable.
    return NewHttpsFirmwareClient([cfg](const Context&) { return cfg; },
                                  limits);
  }

  static HttpReply Json(std::string body) {
    HttpReply r;
    r.body = std::move(body);
    return r;
  }

  // Made in SetUpTestSuite and deleted in TearDownTestSuite; the paths in the TlsFiles point into
  // it, so they are usable only in between.
  static testing::TempDir* dir_;
  static TlsFiles good_, other_, misnamed_;
  static std::string loose_key_;
  Context ctx_;
};

testing::TempDir* FirmwareClientTest::dir_ = nullptr;
TlsFiles FirmwareClientTest::good_, FirmwareClientTest::other_,
    FirmwareClientTest::misnamed_;
std::string FirmwareClientTest::loose_key_;

TEST_F(FirmwareClientTest, ListSendsTheEncodedSeriesAndDecodesTheAnswer) {
  // The first record has two versions but one notice, and the second has neither "notices" nor
  // "auto": the decoder must take both as they are, without padding or failing.
  auto peer = Service([](const HttpSeen&) {
    return Json(R"({"code":0,"message":"","data":{"records":[
        {"series":"TDOA","versions":["1.4.0.0","1.4.0.3"],"notices":["a"],
         "auto":false},
        {"series":"X","versions":[]}]}})");
  });
  auto client = Client(ConfigFor(*peer));
  auto got = client->List(ctx_, DeviceType::kAnchor, {"TDOA", "X"});
  ASSERT_TRUE(got) << got.error().ToString();
  ASSERT_EQ(got->Records.size(), 2u);
  EXPECT_EQ(got->Records[0].Series, "TDOA");
  EXPECT_EQ(got->Records[0].Versions,
            (std::vector<std::string>{"1.4.0.0", "1.4.0.3"}));
  EXPECT_EQ(got->Records[0].Notices, std::vector<std::string>{"a"});
  // A series without versions stays in the answer; dropping it is left to the firmware store.
  EXPECT_TRUE(got->Records[1].Versions.empty());

  ASSERT_TRUE(client->List(ctx_, DeviceType::kTag, {"A B,C"}));
  auto seen = peer->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The comma between two series is sent raw here, while the one inside a single name below
  // becomes %2C. The 4 and 5 in the paths are the numeric values of kAnchor and kTag.
  EXPECT_EQ(seen[0].target, "/api/v1/extern/devices/4/firmwares?series=TDOA,X");
  EXPECT_EQ(seen[1].target,
            "/api/v1/extern/devices/5/firmwares?series=A%20B%2CC");
}

TEST_F(FirmwareClientTest, ListFailures) {
  // Longer than the 1024-byte cap on messages, yet the whole body stays under the 4096-byte cap
  // used below, so the message is cut and the answer is not refused for its size.
  const std::string long_message(2000, 'm');
  // "Unknown Error" is the text of code 64 when no message is given. The last body is valid JSON
  // with code 0 and would succeed if the size limit did not apply.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "Unknown Error"},
      {"not json", "Unknown Error"},
      {"[1,2]", "Unknown Error"},
      {R"({"code":7,"message":"no such series"})", "no such series"},
      {R"({"code":7,"message":")" + long_message + R"("})",
       std::string(1024, 'm')},
      {R"({"code":0,"data":{"records":[]},"pad":")" + std::string(5000, 'p') +
           R"("})",
       "Unknown Error"},  // over the test's 4 KiB cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // The handler refers to c, which is fine because the peer is destroyed at the end of the same
    // iteration.
    auto peer = Service([&](const HttpSeen&) { return Json(c.body); });
    auto got = Client(ConfigFor(*peer), 4096)
                   ->List(ctx_, DeviceType::kAnchor, {"TDOA"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kUnknown);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(FirmwareClientTest, ImageAnswers) {
  // The end of the target is the version, so the requested version selects the answer; any other
  // version gets the plain image.
  auto peer = Service([](const HttpSeen& r) {
    HttpReply reply;
    reply.content_type = "application/octet-stream";
    // The length must be given: the literal starts with a zero byte, so a string built without it
    // would be empty and the client would answer "固件不存在".
    reply.body = std::string("\x00\x01img", 5);
    // Sent in lower case while the client asks for "Checksum", so the lookup has to ignore case.
    reply.headers = {{"checksum", "c0ffee"}};
    if (r.target.ends_with("/missing")) reply.status = 404;  // still an image
    if (r.target.ends_with("/refused")) {
      reply.content_type = "application/json";
      reply.body = R"({"code":1})";
    }
    if (r.target.ends_with("/charset")) {
      // The client compares the whole content type, so with a parameter added this answer counts
      // as an image. Without headers its checksum is "".
      reply.content_type = "application/json; charset=utf-8";
      reply.headers.clear();
    }
    if (r.target.ends_with("/empty")) reply.body.clear();
    return reply;
  });
  auto client = Client(ConfigFor(*peer));
  // The last field is the expected checksum when ok is true and the expected error message
  // otherwise.
  const struct {
    std::string version;
    bool ok;
    std::string message_or_checksum;
  } cases[] = {
      {"1.4.0.0", true, "c0ffee"},    {"missing", true, "c0ffee"},
      {"charset", true, ""},          {"refused", false, "获取固件失败"},
      {"empty", false, "固件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto got = client->Image(ctx_, DeviceType::kAnchor, "TDOA", c.version);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().ToString();
      EXPECT_EQ(got->Data, std::string("\x00\x01img", 5));
      EXPECT_EQ(got->CheckSum, c.message_or_checksum);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::kInvalidParameter);
      EXPECT_EQ(got.error().message, c.message_or_checksum);
    }
  }
  // Series and version are path segments: nothing in them changes the path.
  ASSERT_TRUE(client->Image(ctx_, DeviceType::kTag, "a/b?c#d", ".."));
  auto seen = peer->Seen();
  // Five requests from the table and the one above, which is therefore seen[5]. Left raw, "/"
  // would add a segment, "?" start a query, "#" a fragment, and ".." climb a level.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].target, "/api/v1/extern/devices/4/firmwares/TDOA/1.4.0.0");
  EXPECT_EQ(seen[5].target,
            "/api/v1/extern/devices/5/firmwares/a%2Fb%3Fc%23d/%2E%2E");
}

TEST_F(FirmwareClientTest, StoppedOrSilentServiceIsATransportFailure) {
  uint16_t stopped_port = 0;
  {
    // Started only to obtain a port; the service is gone at the end of this block, so nothing of
    // it listens there any more.
    auto gone = Service([](const HttpSeen&) { return HttpReply{}; });
    stopped_port = gone->port();
  }
  auto silent = Service([](const HttpSeen&) {
    HttpReply r;
    // The request is accepted but no header is sent, so only the client's own time-outs can end
    // the call.
    r.hold = HttpReply::Hold::kBeforeHeaders;
    return r;
  });
  // Keeps the valid TLS files and changes just the URLs, so the failure comes from connecting and
  // not from the checks before it.
  FirmwareServiceConfig stopped = ConfigFor(*silent);
  stopped.list_url = stopped.image_url =
      "https://127.0.0.1:" + std::to_string(stopped_port);
  for (const auto& cfg : {stopped, ConfigFor(*silent)}) {
    SCOPED_TRACE(cfg.list_url);
    // A request may take 1.5 s as a whole and stall for 1 s, which keeps the two held calls short.
    auto client = Client(cfg, 1 << 20, 1500ms, 1s);
    auto list = client->List(ctx_, DeviceType::kAnchor, {"TDOA"});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, Code::kUnknown);
    auto image = client->Image(ctx_, DeviceType::kAnchor, "TDOA", "1.0.0.0");
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, Code::kUnknown);
  }
  // One list and one image request, both from the second configuration; the first one points at
  // the stopped port.
  EXPECT_EQ(silent->Seen().size(), 2u);  // both held until the time-out
}

// Each side trusts only its own configured CA, and the name must match.
TEST_F(FirmwareClientTest, MutualTlsRefusals) {
  // This body decodes to a successful answer without records, so the errors expected in the table
  // cannot come from decoding.
  auto ok = [](const HttpSeen&) { return Json(R"({"code":0})"); };
  auto good = Service(ok);
  auto foreign_server = Service(ok, other_);
  auto misnamed_server = Service(ok, misnamed_);
  FirmwareServiceConfig foreign_client = ConfigFor(*good);
  // Certificate and key are swapped together: they still match each other, and only the CA behind
  // them is wrong.
  foreign_client.cert_file = other_.client_cert;
  foreign_client.key_file = other_.client_key;
  FirmwareServiceConfig trusts_other = ConfigFor(*good);
  trusts_other.ca_file = other_.ca_cert;
  // The peer of a row is the service its configuration points at, and it must see no request.
  const struct {
    const char* name;
    FirmwareServiceConfig cfg;
    HttpPeer* peer;
  } cases[] = {
      {"client certificate of another CA", foreign_client, good.get()},
      {"server certificate of another CA", ConfigFor(*foreign_server),
       foreign_server.get()},
      {"client trusting another CA", trusts_other, good.get()},
      {"server certificate for another name", ConfigFor(*misnamed_server),
       misnamed_server.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Client(c.cfg)->List(ctx_, DeviceType::kAnchor, {"TDOA"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kUnknown);
    // The error alone would not show when the refusal happened; an empty list shows that no
    // request was served before it.
    EXPECT_TRUE(c.peer->Seen().empty()) << "a request got through";
  }
  // The counter-check: the good service answers the right configuration. The count of one below
  // also confirms that the two table rows aimed at this service left no request there.
  auto fine = Client(ConfigFor(*good))->List(ctx_, DeviceType::kAnchor, {"T"});
  ASSERT_TRUE(fine) << fine.error().ToString();
  EXPECT_TRUE(fine->Records.empty());
  EXPECT_EQ(good->Seen().size(), 1u);
}

TEST_F(FirmwareClientTest, ConfigurationIsCheckedBeforeAnyConnection) {
  auto peer = Service([](const HttpSeen&) { return Json("{}"); });
  // Starts each row from a working configuration, so the change made by the row is what decides
  // its error.
  auto with = [&](auto change) {
    FirmwareServiceConfig cfg = ConfigFor(*peer);
    change(cfg);
    return cfg;
  };
  using C = FirmwareServiceConfig&;
  const struct {
    FirmwareServiceConfig cfg;
    Code code;
    std::string message;
  } cases[] = {
      {with([](C c) { c.ca_file.clear(); }), Code::kMissingConfiguration,
       "firmware.tls.ca is not set"},
      {with([](C c) {
         // Two names are missing but only the root is reported, which pins the order of the
         // checks.
         c.ca_file.clear();
         c.cert_file.clear();
       }),
       Code::kMissingConfiguration, "firmware.tls.ca is not set"},
      {with([](C c) { c.cert_file.clear(); }), Code::kMissingConfiguration,
       "firmware.tls.cert is not set"},
      {with([](C c) { c.key_file.clear(); }), Code::kMissingConfiguration,
       "firmware.tls.key is not set"},
      {with([](C c) { c.ca_file = "/nonexistent/ca.pem"; }),
       Code::kInvalidConfiguration, "firmware.tls.ca cannot be read"},
      {with([](C c) { c.key_file = dir_->str(); }), Code::kInvalidConfiguration,
       "firmware.tls.key cannot be read"},
      {with([](C c) { c.key_file = loose_key_; }), Code::kSecurityReason,
       "firmware.tls.key must be readable only by its owner"},
      {with([&](C c) {
         // Points at the port of the running peer, so a client that did not insist on https would
         // connect and show up in the count at the end.
         c.list_url = "http://127.0.0.1:" + std::to_string(peer->port());
       }),
       Code::kInvalidConfiguration, "firmware.listUrl must be an https URL"},
      {with([](C c) { c.list_url = "https://firmware.invalid:17204"; }),
       Code::kUnknown, "Unknown Error"},
      {with([](C c) { c.list_url = "https://A.INVALID./"; }), Code::kUnknown,
       "Unknown Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.cfg.list_url);
    auto got = Client(c.cfg)->List(ctx_, DeviceType::kAnchor, {"TDOA"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
  FirmwareServiceConfig image = ConfigFor(*peer);
  // The list URL stays valid, so the error shows that Image checks its own base and names its own
  // option.
  image.image_url = "ftp://127.0.0.1/";
  auto got = Client(image)->Image(ctx_, DeviceType::kAnchor, "TDOA", "1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "firmware.url must be an https URL");
  // Counts connections and not requests, so it also rules out a TLS handshake that was begun and
  // then dropped.
  EXPECT_EQ(peer->Accepted(), 0u);
}

TEST(FirmwarePercentEncodeTest, Table) {
  // The segment flag matters only for a whole "." or "..": without it ".." passes unchanged, and
  // "x..y" is left alone even with it. The three-byte character shows that encoding goes byte by
  // byte, one %XX for each.
  const struct {
    std::string in;
    bool segment;
    std::string want;
  } cases[] = {
      {"TDOA", false, "TDOA"},
      {"ZX_SERIES", true, "ZX_SERIES"},
      {"1.4.0.0", true, "1.4.0.0"},
      {"A B,C", false, "A%20B%2CC"},
      {"a/b?c#d&e=f", false, "a%2Fb%3Fc%23d%26e%3Df"},
      {"..", true, "%2E%2E"},
      {".", true, "%2E"},
      {"..", false, ".."},
      {"x..y", true, "x..y"},
      {"\xe4\xb8\xad", false, "%E4%B8%AD"},
      {"~-._", true, "~-._"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in, c.segment), c.want);
  }
}

}  // namespace
}  // namespace vek::iot::device
