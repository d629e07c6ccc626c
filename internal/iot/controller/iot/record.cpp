// The raw-traffic recording and serial-node routes.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "api/iot/v1/recording.h"
#include "common/core/log.h"
#include "common/utils/zip/zip.h"
#include "common/web/serve_content.h"
#include "internal/iot/controller/iot/controller.h"
#include "internal/iot/controller/iot/uids.h"
#include "internal/service/services.h"

namespace vek::iot::controller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kSerialPort[] = "SerialPort";

// Checks a node request: the one type known and a config with members.
Status CheckNode(const v1::Node& n) {
  if (n.type != kSerialPort || !n.config.is_object() || n.config.empty()) {
    return InvalidParameter();
  }
  return OkStatus();
}

// The whole content of the file at `path`.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  if (!in || in.bad()) {
    return Error(Code::kInternalError, "",
                 fmt::format("read {}: {}", path, strerror(errno)));
  }
  return std::move(out).str();
}

// A temporary "<base>-XXXXXX.zip" beside the directory it packs, removed
// when this goes away.
class TempZip {
 public:
  TempZip() = default;
  TempZip(const TempZip&) = delete;
  TempZip& operator=(const TempZip&) = delete;
  ~TempZip() {
    if (!path_.empty() && unlink(path_.c_str()) != 0) {
      VLOG_WARN("Remove temp zip file fail, err = {}", strerror(errno));
    }
  }

  Status Create(const fs::path& dir) {
    std::string tmpl =
        (dir.parent_path() / (dir.filename().string() + "-XXXXXX.zip"))
            .string();
    int fd = mkstemps(tmpl.data(), 4);
    if (fd < 0) return Error(Code::kInternalError, "", strerror(errno));
    close(fd);
    path_ = tmpl;
    return OkStatus();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The packed directory's bytes; 50 with the download name on a failure.
Result<std::string> ZipRecording(const vek::nodes::RecordFile& rec) {
  TempZip zip;
  if (auto st = zip.Create(rec.path); !st) {
    return Error(Code::kInternalError,
                 fmt::format("create temp zip file {}", rec.name),
                 st.error().cause);
  }
  if (auto st = utils::ZipDir(rec.path, zip.path()); !st) {
    return Error(Code::kInternalError, fmt::format("zip dir {}", rec.name),
                 st.error().ToString());
  }
  return ReadWhole(zip.path());
}

Json RecordStatusJson(const vek::nodes::RecordStatus& s) {
  Json out = Json::object();
  if (s.recording) out["recording"] = true;
  if (s.start_time != 0) out["startTime"] = s.start_time;
  if (s.duration != 0) out["duration"] = s.duration;
  if (s.total_duration != 0) out["totalDuration"] = s.total_duration;
  if (!s.device_uids.empty()) out["deviceUids"] = s.device_uids;
  return out;
}

}  // namespace

Status OpenNode(const Context& ctx, const v1::OpenNodeReq& req) {
  RETURN_IF_ERROR(CheckNode(req));
  return service::Nodes().Open(ctx, req.type, req.config.dump());
}

Status CloseNode(const Context& ctx, const v1::CloseNodeReq& req) {
  RETURN_IF_ERROR(CheckNode(req));
  return service::Nodes().Close(ctx, req.type, req.config.dump());
}

Result<nlohmann::json> QuerySerialPorts(const Context& ctx,
                                        const v1::QuerySerialPortsReq&) {
  ASSIGN_OR_RETURN(std::vector<std::string> ports,
                   service::Nodes().QuerySerialPort(ctx));
  return nlohmann::json{{"ports", ports}};
}

Status StartDeviceRecord(const Context& ctx,
                         const v1::StartDeviceRecordReq& req) {
  if (req.duration < std::numeric_limits<int32_t>::min() ||
      req.duration > std::numeric_limits<int32_t>::max()) {
    return InvalidParameter();
  }
  return service::Nodes().StartRecord(ctx, static_cast<int32_t>(req.duration),
                                      req.device_uids);
}

Status StopDeviceRecord(const Context& ctx, const v1::StopDeviceRecordReq&) {
  return service::Nodes().StopRecord(ctx);
}

Result<nlohmann::json> RecordDeviceStatus(const Context& ctx,
                                          const v1::RecordDeviceStatusReq&) {
  ASSIGN_OR_RETURN(vek::nodes::RecordStatus s,
                   service::Nodes().RecordStatus(ctx));
  return RecordStatusJson(s);
}

Result<nlohmann::json> DownloadDeviceRecord(
    web::Ctx& c, const v1::DownloadDeviceRecordReq&) {
  ASSIGN_OR_RETURN(vek::nodes::RecordFile rec,
                   service::Nodes().DownloadRecordFile(c.context));
  Result<std::string> content =
      rec.is_dir ? ZipRecording(rec) : ReadWhole(rec.path);
  if (!content) return content.error();
  web::ContentOptions opts;
  opts.name = rec.name;
  opts.disposition = "attachment";
  opts.name_form = web::ContentOptions::NameForm::kQueryEscaped;
  web::ServeContent(c, *content, opts);
  return json();
}

}  // namespace vek::iot::controller
