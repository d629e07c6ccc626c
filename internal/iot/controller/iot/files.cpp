/*
 * Turns browser requests into CSV downloads, firmware records and batch updates of network
 * settings. An export queries the device service, writes rows into a TempCsv and hands that to
 * Serve, which reads the finished file back and sends it. A TempCsv needs a successful Create()
 * before its other methods, as its stream is null until then, and its destructor cleans up on
 * early error returns too. Uploads run the other way: FindFile picks the posted file, its name or
 * content is checked, and the service is called last. ImportNetParam reads the column layout that
 * ExportNetParam writes.
 */
#include "internal/iot/controller/iot/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "api/iot/v1/files.h"
#include "common/core/cause.h"
#include "common/core/log.h"
#include "common/enum/device_type.h"
#include "common/net/ipv4/ipv4.h"
#include "common/text/safe_text.h"
#include "common/utils/csv/csv.h"
#include "common/web/serve_content.h"
#include "internal/iot/controller/iot/uids.h"
#include "internal/service/services.h"
#include "utility/device/uid.h"

namespace vek::iot::controller {
namespace {

using nlohmann::json;

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kChecksumLen = 32;
constexpr size_t kWriteBuffer = 4096;
// Leads the message of a failure to create or write the temporary file. Clients see this text, and
// the route test compares the whole message for the create case.
constexpr char kRpcInternal[] = "rpc error: code = Internal desc = ";
constexpr char kNetParam[] = "NetParam";
constexpr char kDeviceInfo[] = "DeviceInfo";

// Checks characters, not structure: "1..2" and even "." pass, while an empty text does not.
bool IsVersionText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.';
  });
}

// True for an empty text as well; the caller passes exactly kChecksumLen characters, so that case
// does not arise there.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
}

// What follows "<series>_v": the version, optionally "_" and the checksum,
// then ".bin".
bool ParseNameRest(std::string_view rest, FirmwareName& out) {
  if (!rest.ends_with(".bin")) return false;
  std::string_view body = rest.substr(0, rest.size() - 4);
  // Looks for the "_" that would stand 33 characters before the end. For "1.2.3_" plus 32 digits
  // the body has 38 characters, index 5 is the "_", and the version is the first 5 characters. The
  // size test comes first because the subtraction would wrap around on a shorter body.
  if (body.size() > kChecksumLen + 1 &&
      body[body.size() - kChecksumLen - 1] == '_') {
    std::string_view sum = body.substr(body.size() - kChecksumLen);
    std::string_view version = body.substr(0, body.size() - kChecksumLen - 1);
    if (IsLowerHex(sum) && IsVersionText(version)) {
      out.version = version;
      out.checksum = sum;
      return true;
    }
  }
  // Also reached when the tail was no valid checksum. Such a body still contains "_", which is no
  // version character, so it is refused here and not taken as a version without checksum.
  if (!IsVersionText(body)) return false;
  out.version = body;
  out.checksum.clear();
  return true;
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
  return s;
}

// The local time as `fmt` (strftime) for a file name.
std::string NowText(const char* fmt) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text doesn't fit, which would make the name empty; a longer format
  // needs a larger buffer.
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// A member of a status or shadow document as a CSV field; a reported text
// stored before control characters were replaced shows without them too.
std::string MemberText(const json& v) {
  if (v.is_string()) return text::ReplaceControls(v.get<std::string>());
  if (v.is_null()) return "";
  // Numbers and booleans come out as JSON text and nested values as compact JSON, so {"k": [1]}
  // fills one field as {"k":[1]}.
  return v.dump();
}

std::string MemberText(const json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  // A missing member and a null one both give an empty field.
  return it == doc.end() ? "" : MemberText(*it);
}

// The lenient truth of a document value.
bool ReadsTrue(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The match is exact and case-sensitive: "off" reads as false, but "OFF" or "False" reads as
    // true. Null, arrays and objects fall through to false below.
    return !(s.empty() || s == "0" || s == "no" || s == "off" || s == "false");
  }
  return false;
}

// A private temporary CSV file, removed when this goes away.
class TempCsv {
 public:
  TempCsv() = default;
  // A copy would close the same stream and unlink the same path a second time, and its stream
  // would still use the first object's buffer.
  TempCsv(const TempCsv&) = delete;
  TempCsv& operator=(const TempCsv&) = delete;
  ~TempCsv() {
    // Handles a half-finished Create() too: each step is skipped if its member was not set.
    // Failures are just logged, since a destructor has no way to return them.
    if (file_ != nullptr && fclose(file_) != 0) {
      VLOG_WARN("Close temp file fail, err = {}", strerror(errno));
    }
    if (!path_.empty() && unlink(path_.c_str()) != 0) {
      VLOG_WARN("Remove temp file fail, err = {}", strerror(errno));
    }
  }

  // Creates the file and writes the byte order mark.
  Status Create() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return CreateError(ec.message());
    std::string tmpl = (dir / "vek-export-XXXXXX").string();
    // mkstemp replaces the X's in place, so it needs a writable string and path_ can be taken only
    // afterwards.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return CreateError(strerror(errno));
    // Set before fdopen, so that the destructor removes the file even if no stream can be opened
    // on it.
    path_ = tmpl;
    // Opened for update because Finish() reads through the same stream that Record() writes to.
    file_ = fdopen(fd, "w+");
    if (file_ == nullptr) {
      close(fd);
      return CreateError(strerror(errno));
    }
    // setvbuf has to precede the first read or write on the stream, hence its place before the
    // byte order mark. The buffer is a member because it must outlive the stream.
    setvbuf(file_, buf_, _IOFBF, sizeof buf_);
    return Put("\xEF\xBB\xBF");
  }

  Status Record(const std::vector<std::string>& fields) {
    line_.clear();
    utils::csv::AppendExportRecord(line_, fields);
    return Put(line_);
  }

  // Flushes and reads the whole file back.
  Result<std::string> Finish() {
    // A stream may not switch from writing to reading without a flush or a seek. The flush is also
    // where a full disk can first show, as small rows may have been merely buffered until now.
    if (fflush(file_) != 0) return WriteError();
    std::string out;
    if (fseek(file_, 0, SEEK_SET) != 0) return WriteError();
    char chunk[kWriteBuffer];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
    // fread returns 0 both at the end and on an error; without this check a failed read would be
    // served as a shortened file.
    if (ferror(file_)) return WithPlainCause(Code::kInternalError, "", errno);
    return out;
  }

  // The file's own modification time.
  Result<int64_t> MTime() {
    struct stat st {};
    if (fstat(fileno(file_), &st) != 0) {
      return WithPlainCause(Code::kInternalError, "", errno);
    }
    return static_cast<int64_t>(st.st_mtime);
  }

 private:
  Status Put(std::string_view s) {
    // Success means the stream took the bytes, not that they reached the disk; Finish() catches
    // what fails later.
    if (fwrite(s.data(), 1, s.size(), file_) != s.size()) return WriteError();
    return OkStatus();
  }
  static Error CreateError(std::string cause) {
    return Error(Code::kInternalError,
                 std::string(kRpcInternal) + "创建临时文件失败",
                 std::move(cause));
  }
  Error WriteError() const {
    // Saved first, because building the strings below may itself change errno.
    const int err = errno;
    return Error(Code::kInternalError,
                 std::string(kRpcInternal) + PlainCause(err),
                 path_ + ": " + strerror(err));
  }

  std::string path_;
  FILE* file_ = nullptr;
  char buf_[kWriteBuffer];
  std::string line_;
};

// Serves the finished file as a download.
Result<json> Serve(web::Ctx& c, TempCsv& file, const std::string& name,
                   int64_t mtime) {
  // Reads everything before touching the response, so a failure here can still be answered as an
  // ordinary error.
  ASSIGN_OR_RETURN(std::string content, file.Finish());
  web::ContentOptions opts;
  opts.name = name;
  opts.disposition = "attachment";
  opts.name_form = web::ContentOptions::NameForm::kQueryEscaped;
  opts.mtime_sec = mtime;
  web::ServeContent(c, content, opts);
  return json();
}

const web::UploadedFile* FindFile(const web::Ctx& c) {
  for (const web::UploadedFile& f : c.request.files) {
    // Takes the first upload in the field "file" and ignores further ones. The pointer leads into
    // the request held by `c` and is valid as long as that list is unchanged.
    if (f.field == "file") return &f;
  }
  return nullptr;
}

// The fixed columns of the status export. The row built in ExportDeviceStatus lists its values in
// this same order, so a change here needs one there.
const std::vector<std::string> kStatusHeader = {
    "type", "uid", "name", "product", "series", "version", "time"};

}  // namespace

std::optional<FirmwareName> ParseFirmwareName(std::string_view name) {
  if (name.size() > kMaxNameBytes || !name.ends_with(".bin")) {
    return std::nullopt;
  }
  // The series may hold any character but a line end.
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    char prev = name[i - 1];
    if (prev == '\n' || prev == '\r') return std::nullopt;
    if (name[i] != '_' || name[i + 1] != 'v') continue;
    FirmwareName out;
    if (ParseNameRest(name.substr(i + 2), out)) {
      out.series = name.substr(0, i);
      return out;
    }
  }
  return std::nullopt;
}

std::string LocalTimeText(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

Result<json> AddDeviceFirmware(web::Ctx& c,
                               const v1::AddDeviceFirmwareReq& req) {
  const web::UploadedFile* file = FindFile(c);
  // A missing type or file is reported as a missing parameter before the name is looked at; a name
  // of the wrong form gives an invalid parameter instead.
  if (req.device_type == 0 || file == nullptr) {
    return Error(Code::kMissingParameter);
  }
  std::optional<FirmwareName> name = ParseFirmwareName(file->filename);
  if (!name) return InvalidParameter();
  model::AddDeviceFirmwareInput in;
  in.DeviceType = Kind(req.device_type);
  in.Series = std::move(name->series);
  in.Version = std::move(name->version);
  in.CheckSum = std::move(name->checksum);
  in.Data = file->data;
  RETURN_IF_ERROR(service::Device().AddFirmware(c.context, in));
  return json();
}

Result<json> ExportDevice(web::Ctx& c, const v1::ExportDeviceReq& req) {
  model::SearchDevicesInput in;
  in.page_size = 0;  // every match
  in.Kind = Kind(req.device_type);
  in.Query = req.query;
  in.Online = req.online;
  in.NotVersion = req.not_version;
  ASSIGN_OR_RETURN(model::SearchDevicesOutput out,
                   service::Device().Search(c.context, in));
  TempCsv file;
  RETURN_IF_ERROR(file.Create());
  RETURN_IF_ERROR(file.Record({"uid", "设备名", "类型", "型号", "固件版本",
                               "电量", "状态", "状态时间"}));
  for (const model::Device& d : out.Records) {
    RETURN_IF_ERROR(
        file.Record({Upper(d.Uid), d.Name, ToString(d.Model.Type), d.Product,
                     d.Version, d.Power ? std::to_string(*d.Power) : "",
                     d.Online ? "在线" : "离线", LocalTimeText(d.OnlineTime)}));
  }
  // Without a match the answer is the plain null result and the file just written is dropped.
  // ExportDeviceStatus differs: it serves its header row alone.
  if (out.Records.empty()) return json();
  return Serve(c, file, NowText("devices-%Y-%m-%d-%H-%M-%S.csv"),
               time(nullptr));
}

Result<json> ExportDeviceStatus(web::Ctx& c,
                                const v1::ExportDeviceStatusReq& req) {
  if (req.source.empty()) return InvalidParameter();
  const std::string name =
      "devices-" + req.source + NowText("-%Y-%m-%d-%H-%M-%S.csv");
  TempCsv file;
  RETURN_IF_ERROR(file.Create());
  auto header_alone = [&]() -> Result<json> {
    RETURN_IF_ERROR(file.Record(kStatusHeader));
    return Serve(c, file, name, time(nullptr));
  };

  std::map<std::string, model::Device> devices;
  model::SearchSomeStatusInput status_in;
  status_in.page_size = 0;
  status_in.Sources = {req.source};
  status_in.StartTime = req.start_time;
  status_in.EndTime = req.end_time;
  // With a type, the devices are searched first and their uids narrow the status search. Without
  // one, the status search runs over all devices and the devices are looked up afterwards from the
  // uids it returned.
  if (req.type > 0) {
    model::SearchDevicesInput in;
    in.page_size = 0;
    in.Kind = Kind(req.type);
    ASSIGN_OR_RETURN(model::SearchDevicesOutput out,
                     service::Device().Search(c.context, in));
    // Needed, not just a shortcut: an empty uid list would make the status search cover every
    // device.
    if (out.Records.empty()) return header_alone();
    for (model::Device& d : out.Records) {
      status_in.Uids.push_back(d.Uid);
      // The key is copied out before `d` is moved into the map; one call using both d.Uid and the
      // moved `d` could read an emptied string.
      std::string uid = d.Uid;
      devices.emplace(std::move(uid), std::move(d));
    }
  }
  ASSIGN_OR_RETURN(model::SearchSomeStatusOutput status,
                   service::Device().SearchSomeStatus(c.context, status_in));
  // Guards front() below and, when no type was given, keeps the device search from running with an
  // empty uid list.
  if (status.Records.empty()) return header_alone();
  if (req.type <= 0) {
    std::set<std::string> distinct;
    model::SearchDevicesInput in;
    in.page_size = 0;
    for (const model::DeviceStatus& s : status.Records) {
      if (distinct.insert(s.Uid).second) in.Uids.push_back(s.Uid);
    }
    ASSIGN_OR_RETURN(model::SearchDevicesOutput out,
                     service::Device().Search(c.context, in));
    for (model::Device& d : out.Records) {
      std::string uid = d.Uid;
      devices.emplace(std::move(uid), std::move(d));
    }
  }

  std::vector<std::string> header = kStatusHeader;
  std::vector<std::string> members;
  // The first report alone decides the extra columns. Members that appear just in later reports
  // get no column, and a first report that is no object adds none.
  if (const json& first = status.Records.front().Reported; first.is_object()) {
    for (const auto& [key, _] : first.items()) members.push_back(key);
  }
  header.insert(header.end(), members.begin(), members.end());
  RETURN_IF_ERROR(file.Record(header));
  std::vector<std::string> row;
  for (const model::DeviceStatus& s : status.Records) {
    auto it = devices.find(s.Uid);
    if (it == devices.end()) continue;  // deleted since it reported
    const model::Device& d = it->second;
    row = {ToString(d.Model.Type),
           Upper(s.Uid),
           d.Name,
           d.Product,
           d.Series,
           d.Version,
           LocalTimeText(s.ReportedTime)};
    // Walks the chosen columns rather than the report's own members, so that rows keep the
    // header's width; a member this report lacks becomes an empty field.
    for (const std::string& m : members) {
      row.push_back(MemberText(s.Reported, m.c_str()));
    }
    RETURN_IF_ERROR(file.Record(row));
  }
  return Serve(c, file, name, time(nullptr));
}

Result<json> ExportNetParam(web::Ctx& c, const v1::ExportNetParamReq& req) {
  ASSIGN_OR_RETURN(
      model::QueryDeviceSomeShadowsOutput shadows,
      service::Device().QuerySomeShadows(
          c.context, {InInstallationCase(req.devices.uids), {kNetParam}}));
  TempCsv file;
  RETURN_IF_ERROR(file.Create());
  RETURN_IF_ERROR(file.Record(
      {"uid", "useDHCP", "ip", "subnetMask", "gateway", "dns", "mac"}));
  if (shadows.Records.empty()) return json();

  std::vector<std::vector<std::string>> rows;
  std::map<std::string, size_t> row_of;
  model::SearchSomeStatusInput status_in;
  status_in.page_size = 0;
  status_in.Sources = {kDeviceInfo};
  for (const model::DeviceShadow& s : shadows.Records) {
    // The desired settings win as a whole and are not merged with the reported ones, which serve
    // only when nothing is desired.
    const json& doc = s.Desired.is_null() ? s.Reported : s.Desired;
    // contains() has to come first: operator[] on a const document requires the key to exist.
    bool static_ip = doc.is_object() && doc.contains("enableStaticIp") &&
                     ReadsTrue(doc["enableStaticIp"]);
    // Stores an index, as pointers into `rows` would break when it grows. The indexes hold until
    // the sort below, so the status values must be filled in before it.
    row_of[s.Uid] = rows.size();
    // The column says useDHCP while the document says enableStaticIp, so the value is inverted; a
    // document without the member counts as DHCP.
    rows.push_back({Upper(s.Uid), static_ip ? "false" : "true",
                    MemberText(doc, "ip"), MemberText(doc, "subnetMask"),
                    MemberText(doc, "gateway"), MemberText(doc, "dns"), ""});
    status_in.Uids.push_back(s.Uid);
  }
  ASSIGN_OR_RETURN(model::SearchSomeStatusOutput status,
                   service::Device().SearchSomeStatus(c.context, status_in));
  std::set<std::string> seen;
  for (const model::DeviceStatus& s : status.Records) {
    auto it = row_of.find(s.Uid);
    // Takes the first DeviceInfo record of a uid in the order the service returned them and skips
    // the later ones.
    if (it == row_of.end() || !seen.insert(s.Uid).second) continue;
    // The address the device reports replaces the configured one, so column 2 shows, and the sort
    // uses, the reported address.
    rows[it->second][2] = MemberText(s.Reported, "ip");
    rows[it->second][6] = MemberText(s.Reported, "mac");
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return net::IpStrCmp(a[2], b[2]);
  });
  for (const auto& r : rows) RETURN_IF_ERROR(file.Record(r));
  ASSIGN_OR_RETURN(int64_t mtime, file.MTime());
  return Serve(c, file, NowText("device-net-%y-%m-%d-%H-%M-%S.csv"), mtime);
}

Result<json> ImportNetParam(web::Ctx& c, const DocumentCheck& check) {
  const web::UploadedFile* file = FindFile(c);
  if (file == nullptr) return InvalidParameter();
  auto records = utils::csv::ReadAll(file->data);
  if (!records) {
    return Error(Code::kInvalidParameter, "file read error",
                 records.error().ToString());
  }
  std::map<std::string, json> fields_of;
  // Record 0 is taken as the header and skipped without checking its names, so columns are
  // recognized by position alone.
  for (size_t i = 1; i < records->size(); ++i) {
    const utils::csv::Record& r = (*records)[i];
    // Indexes 0 to 5 are read below. A seventh column is allowed and ignored, which lets a file
    // from ExportNetParam, with its mac column, be imported as it is.
    if (r.size() < 6 || r[0].empty()) {
      return Error(Code::kInvalidParameter, "file content format error");
    }
    if (!utility::CheckUid(r[0])) {
      return Error(Code::kInvalidParameter, "uid format error");
    }
    // Undoes the inversion of the export. The comparison is exact: any text other than "true"
    // switches the static address on.
    json fields = {{"enableStaticIp", r[1] != "true"},
                   {"ip", r[2]},
                   {"subnetMask", r[3]},
                   {"gateway", r[4]},
                   {"dns", r[5]}};
    // What the check returns is stored, not the fields passed to it, so changes the validator
    // makes take effect.
    ASSIGN_OR_RETURN(json checked, check(kNetParam, fields));
    if (!checked.is_object()) return InvalidParameter();
    // If a uid occurs twice, in whatever case, the later record replaces the earlier one.
    fields_of[utility::ToInstallationCase(r[0])] = std::move(checked);
  }
  // Reached by an empty file and by one with just a header, as neither runs the loop above.
  if (fields_of.empty()) {
    return Error(Code::kInvalidParameter, "file content not empty");
  }
  RETURN_IF_ERROR(service::Device().BatchUpdateDesiredFields(
      c.context, {kNetParam, std::move(fields_of)}));
  return json();
}

}  // namespace vek::iot::controller
