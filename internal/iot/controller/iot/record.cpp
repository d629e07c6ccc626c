// The raw-traffic recording and serial-node routes.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "api/iot/v1/recording.h"
#include "common/core/cause.h"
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
  // The type must match exactly, case included. An empty config {} is refused like one that is no
  // object.
  if (n.type != kSerialPort || !n.config.is_object() || n.config.empty()) {
    return InvalidParameter();
  }
  return OkStatus();
}

// A temporary "<base>-XXXXXX.zip" beside the directory it packs, removed
// when this goes away.
class TempZip {
 public:
  TempZip() = default;
  TempZip(const TempZip&) = delete;
  TempZip& operator=(const TempZip&) = delete;
  ~TempZip() {
    // path_ stays empty until Create has succeeded, so a failed Create leaves nothing to remove. A
    // failed removal is only logged, as a destructor has no status to return.
    if (!path_.empty() && unlink(path_.c_str()) != 0) {
      VLOG_WARN("Remove temp zip file fail, err = {}", strerror(errno));
    }
  }

  // For the directory /data/rec the file becomes something like /data/rec-a1B2c3.zip. It lies in
  // the parent, so the zip never packs itself.
  Status Create(const fs::path& dir) {
    std::string tmpl =
        (dir.parent_path() / (dir.filename().string() + "-XXXXXX.zip"))
            .string();
    // The 4 is the length of ".zip", which mkstemps leaves alone while it replaces the six X
    // before it. The final name is written back into `tmpl`.
    int fd = mkstemps(tmpl.data(), 4);
    if (fd < 0) {
      // Saved first, because building the strings below may change errno.
      const int err = errno;
      return Error(Code::kInternalError, PlainCause(err),
                   tmpl + ": " + strerror(err));
    }
    // Only the reserved name is needed; the empty file stays on disk for ZipDir to fill.
    close(fd);
    path_ = tmpl;
    return OkStatus();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Packs the directory into `zip`; 50 with the download name and the kind
// of the failure.
Status ZipRecording(const vek::nodes::RecordFile& rec, TempZip& zip) {
  if (auto st = zip.Create(rec.path); !st) {
    return WithPlainCause(Code::kInternalError,
                          fmt::format("create temp zip file {}", rec.name),
                          st.error());
  }
  // Relies on the Create above, since the path is empty before it.
  if (auto st = utils::ZipDir(rec.path, zip.path()); !st) {
    return WithPlainCause(Code::kInternalError,
                          fmt::format("zip dir {}", rec.name), st.error());
  }
  return OkStatus();
}

// Zero, false and empty members are left out, so an idle status comes out as {} and not as a list
// of zeros.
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

// The config travels to the service as JSON text, not as an object.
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
  // The inner pair starts with a string, so nlohmann::json reads the braces as an object:
  // {"ports": [...]}.
  return nlohmann::json{{"ports", ports}};
}

Status StartDeviceRecord(const Context& ctx,
                         const v1::StartDeviceRecordReq& req) {
  // The range is checked before the narrowing cast, which would otherwise change the value:
  // 2147483648 does not fit and is refused. Zero and negative values within the range are passed
  // on.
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

// Serves a plain file directly; a directory is packed first and the zip is served in its place.
// `zip` lives until the function returns, so it is removed after a failed packing or a failed
// serve as well.
Result<nlohmann::json> DownloadDeviceRecord(
    web::Ctx& c, const v1::DownloadDeviceRecordReq&) {
  ASSIGN_OR_RETURN(vek::nodes::RecordFile rec,
                   service::Nodes().DownloadRecordFile(c.context));
  // The answer reads the file while it is sent; the temporary zip's name
  // goes when this returns, its content once the answer is written.
  TempZip zip;
  if (rec.is_dir) RETURN_IF_ERROR(ZipRecording(rec, zip));
  web::ContentOptions opts;
  opts.name = rec.name;
  opts.disposition = "attachment";
  opts.name_form = web::ContentOptions::NameForm::kQueryEscaped;
  RETURN_IF_ERROR(web::ServeFile(c, rec.is_dir ? zip.path() : rec.path, opts));
  // ServeFile has already dealt with the body, so the result is only a null value.
  return json();
}

}  // namespace vek::iot::controller
