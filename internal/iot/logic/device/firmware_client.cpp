/*
 * Fetches version lists and images from the firmware service and turns each outcome into a Result.
 * A request reads the configuration, checks the three TLS files, then the base URL, and only after
 * that builds the percent-encoded target, so a bad setting fails before any connection. Both kinds
 * of request go through Get, which adds the limits and TLS files; List then decodes a JSON body,
 * while Image tells a refusal from an image by its content type. Transport trouble becomes
 * kUnknown with the cause kept for the log.
 */
#include "internal/iot/logic/device/firmware_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/core/log.h"
#include "common/core/var.h"
#include "common/http/http_client.h"
#include "utility/options/options.h"

namespace vek::iot::device {

namespace {

constexpr char kRefused[] = "获取固件失败";
constexpr char kNoFirmware[] = "固件不存在";
constexpr size_t kMaxMessage = 1024;

// A transport failure: code 64 with the code's text; the reason for the log.
Error Transport(std::string cause) {
  return Error(Code::kUnknown, "", std::move(cause));
}

// The file can be opened for reading; a private key must also be closed to
// its group and others.
Status CheckFile(const char* option, const std::string& path,
                 bool private_key) {
  // Tested before the open, so that an unset option gives 57 and not the 56 of a file that cannot
  // be opened.
  if (path.empty())
    return Errorf(Code::kMissingConfiguration, "{} is not set", option);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(Code::kInvalidConfiguration,
                 fmt::format("{} cannot be read", option),
                 fmt::format("{}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  // Taken from the open descriptor, so type and mode belong to the very file that was opened. The
  // result is kept so that the descriptor is closed before either return.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  // A directory can be opened with O_RDONLY, so this test is what turns it away.
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    return Error(Code::kInvalidConfiguration,
                 fmt::format("{} cannot be read", option), path);
  }
  // Any group or other bit counts, not just read: 0400 and 0600 pass, while 0640 and even 0610
  // fail.
  if (private_key && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error(Code::kSecurityReason,
                 fmt::format("{} must be readable only by its owner", option),
                 path);
  }
  return OkStatus();
}

// Works on its own copy, lowercased and without trailing dots: "A.INVALID." becomes "a.invalid"
// and matches. The dot in the suffix keeps "notinvalid" from matching.
bool EndsWithInvalid(std::string host) {
  for (char& c : host)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

// The base URL without a trailing "/", or why it cannot be used: only https
// (56), and never a placeholder host (64, before any name lookup).
Result<std::string> CheckBase(const char* option, std::string base) {
  const Error bad(Code::kInvalidConfiguration,
                  fmt::format("{} must be an https URL", option), base);
  CURLU* u = curl_url();
  if (u == nullptr) return Transport("out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  // The chain stops at the first failure and leaves the later pointers null, hence the null tests
  // below. curl_free accepts null.
  const bool parsed =
      curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // Copied before curl_free, because the host is still needed for the checks and the error text.
  const std::string s = scheme ? scheme : "";
  const std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!parsed || s != "https" || h.empty() || !base.starts_with("https://")) {
    return bad;
  }
  if (EndsWithInvalid(h)) {
    return Transport(
        fmt::format("{} names the placeholder host {}", option, h));
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The first `max` bytes of `text`, not cutting a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // moves back to the lead byte: for a three-byte character at offsets 1023 to 1025 and max 1024,
  // n goes to 1023 and the whole character is left out.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

// A missing or non-array member gives an empty list. An element that is not a string becomes ""
// instead of being dropped, so the entries after it keep their index.
std::vector<std::string> Texts(const Json& doc, const char* name) {
  std::vector<std::string> out;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    out.push_back(v.is_string() ? v.get<std::string>() : "");
  return out;
}

Result<FirmwareListAnswer> DecodeList(const std::string& body) {
  if (body.empty()) return Transport("empty version list");
  // With false as the third argument a syntax error yields a discarded value instead of an
  // exception.
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Transport("version list is not a JSON object");
  }
  // An absent "code" counts as success. For a non-zero one the service's message goes to the
  // caller, cut to 1024 bytes, and the code itself only to the log cause.
  if (auto code = doc.find("code");
      code != doc.end() && Var(*code).Int() != 0) {
    auto msg = doc.find("message");
    return Error(
        Code::kUnknown,
        CutUtf8(
            msg != doc.end() && msg->is_string() ? msg->get<std::string>() : "",
            kMaxMessage),
        fmt::format("firmware service code {}", code->dump()));
  }
  FirmwareListAnswer out;
  auto data = doc.find("data");
  // A missing "data" or "records" is a successful answer with no records, not an error.
  if (data == doc.end() || !data->is_object()) return out;
  auto records = data->find("records");
  if (records == data->end() || !records->is_array()) return out;
  for (const Json& r : *records) {
    if (!r.is_object()) continue;
    model::FirmwareSeries fs;
    if (auto s = r.find("series"); s != r.end() && s->is_string())
      fs.Series = s->get<std::string>();
    fs.Versions = Texts(r, "versions");
    fs.Notices = Texts(r, "notices");
    if (auto a = r.find("auto"); a != r.end()) fs.Auto = Var(*a).Bool();
    out.Records.push_back(std::move(fs));
  }
  return out;
}

class HttpsFirmwareClient final : public FirmwareClient {
 public:
  HttpsFirmwareClient(FirmwareConfigSource config, FirmwareClientLimits limits)
      : config_(std::move(config)), limits_(limits) {}

  Result<FirmwareListAnswer> List(
      const Context& ctx, DeviceType kind,
      const std::vector<std::string>& series) override {
    // One copy serves the whole call, so the files checked are the files used even if the
    // configuration changes meanwhile.
    const FirmwareServiceConfig cfg = config_(ctx);
    RETURN_IF_ERROR(CheckFirmwareTls(cfg));
    ASSIGN_OR_RETURN(std::string base,
                     CheckBase("firmware.listUrl", cfg.list_url));
    std::string query;
    // The commas between series stay raw as separators, while a comma inside a name is encoded:
    // {"A B,C", "X"} gives "A%20B%2CC,X".
    for (const auto& s : series) {
      if (!query.empty()) query += ',';
      query += PercentEncode(s, false);
    }
    ASSIGN_OR_RETURN(
        http::Response resp,
        Get(cfg,
            fmt::format("{}/api/v1/extern/devices/{}/firmwares?series={}", base,
                        static_cast<int>(kind), query),
            limits_.list_timeout, limits_.max_list_bytes));
    return DecodeList(resp.body);
  }

  Result<FirmwareImage> Image(const Context& ctx, DeviceType kind,
                              const std::string& series,
                              const std::string& version) override {
    const FirmwareServiceConfig cfg = config_(ctx);
    RETURN_IF_ERROR(CheckFirmwareTls(cfg));
    ASSIGN_OR_RETURN(std::string base,
                     CheckBase("firmware.url", cfg.image_url));
    ASSIGN_OR_RETURN(
        http::Response resp,
        Get(cfg,
            fmt::format("{}/api/v1/extern/devices/{}/firmwares/{}/{}", base,
                        static_cast<int>(kind), PercentEncode(series, true),
                        PercentEncode(version, true)),
            limits_.image_timeout, limits_.max_image_bytes));
    // The status is not looked at: the service answers a refusal as JSON.
    if (resp.content_type == "application/json") {
      return Error(Code::kInvalidParameter, kRefused,
                   CutUtf8(resp.body, kMaxMessage));
    }
    // Tested after the content type, so an empty answer marked as JSON is still a refusal.
    if (resp.body.empty()) return Error(Code::kInvalidParameter, kNoFirmware);
    return FirmwareImage{std::move(resp.body), resp.Header("Checksum")};
  }

 private:
  Result<http::Response> Get(const FirmwareServiceConfig& cfg, std::string url,
                             std::chrono::milliseconds timeout, size_t max) {
    http::Request req;
    req.url = std::move(url);
    req.timeout = timeout;
    req.header_timeout = std::chrono::milliseconds(0);
    req.connect_timeout = limits_.connect_timeout;
    req.stall_timeout = limits_.stall_timeout;
    req.keep_body = true;
    req.max_body = max;
    // Image reads the "Checksum" header from the response.
    req.keep_headers = true;
    req.https_only = true;
    // No connection made with earlier TLS files is reused, so replaced files take effect at the
    // next request.
    req.fresh_connection = true;
    req.path_as_is = true;  // already encoded: nothing to normalise
    req.ca_file = cfg.ca_file;
    req.cert_file = cfg.cert_file;
    req.key_file = cfg.key_file;
    auto resp = http_.Do(std::move(req));
    // Wrapped again so that callers see code 64 whatever code the HTTP client gave.
    if (!resp) return Transport(resp.error().ToString());
    return resp;
  }

  const FirmwareConfigSource config_;
  const FirmwareClientLimits limits_;
  http::HttpClient http_;
};

}  // namespace

FirmwareConfigSource OptionsFirmwareConfig() {
  return [](const Context& ctx) {
    // Filled by position: the order must follow the fields of FirmwareServiceConfig. All five are
    // strings, so a swap would still compile.
    return FirmwareServiceConfig{
        options::GetFirmwareListUrl(ctx), options::GetFirmwareUrl(ctx),
        options::GetFirmwareTlsCa(ctx), options::GetFirmwareTlsCert(ctx),
        options::GetFirmwareTlsKey(ctx)};
  };
}

Status CheckFirmwareTls(const FirmwareServiceConfig& config) {
  RETURN_IF_ERROR(CheckFile("firmware.tls.ca", config.ca_file, false));
  RETURN_IF_ERROR(CheckFile("firmware.tls.cert", config.cert_file, false));
  return CheckFile("firmware.tls.key", config.key_file, true);
}

void WarnIfFirmwareServiceDisabled(const Context& ctx,
                                   const FirmwareConfigSource& config) {
  const FirmwareServiceConfig cfg = config(ctx);
  // Looks for empty names only; a file that is set but unreadable shows up as an error of the
  // first request.
  if (cfg.ca_file.empty() || cfg.cert_file.empty() || cfg.key_file.empty()) {
    VLOG_WARN("firmware service disabled: firmware.tls.* not set");
  }
}

std::shared_ptr<FirmwareClient> NewHttpsFirmwareClient(
    FirmwareConfigSource config, FirmwareClientLimits limits) {
  return std::make_shared<HttpsFirmwareClient>(std::move(config), limits);
}

std::string PercentEncode(std::string_view text, bool path_segment) {
  // Dots are unreserved, so the loop below would pass these two segments unchanged. Only a whole
  // segment matters: "x..y" needs no such care.
  if (path_segment && (text == "." || text == "..")) {
    return text.size() == 1 ? "%2E" : "%2E%2E";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because a byte such as 0xE4 could be negative as a char and c >> 4 would then
    // index outside kHex. Here it gives 'E' and '4'.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace vek::iot::device
