/*
 * Installs the bundled companion programs and starts the newest of each kind. CopyBinFiles fills
 * the bin folder from the resource tree; RunCompanion then picks a program there with
 * QueryLatestVersion and passes it to KillAndExec. The key, such as vek_gateway, serves as file
 * name prefix, as prefix for the kill and as registry key. Extraction has to come before the
 * starts, which look only at the folder.
 */
#include "internal/cmd/companion/bin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <regex>

#include "common/resource/resource_tree.h"
#include "internal/cmd/companion/cmd.h"
#include "utility/options/options.h"

namespace vek::companion {
namespace fs = std::filesystem;
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure, since retrying it could loop forever; a short write goes on
    // with the rest.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `data` as `dest`, executable, through a temporary file in the same
// folder; false (nothing left behind) on any failure.
bool WriteProgram(const fs::path& dest, std::string_view data) {
  // The same folder keeps the temporary file on one file system with dest, which link() and
  // rename() need.
  std::string tmp =
      (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX"))
          .string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  // mkstemp() creates the file with mode 0600, hence the fchmod(). fsync() comes before the file
  // gets its final name, so that name does not appear on data still unwritten.
  bool ok = ::fchmod(fd, 0755) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // link() rather than rename(): a file that appeared meanwhile is kept. A
  // file system without hard links falls back to rename().
  if (::link(tmp.c_str(), dest.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  if (errno != EEXIST && ::rename(tmp.c_str(), dest.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

uint32_t Part(const std::ssub_match& m) {
  if (!m.matched) return 0;
  uint32_t v = 0;
  auto s = m.str();
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

Status RunCompanion(const Context& ctx, const std::string& key,
                    const std::string& what, const std::string& data_dir) {
  ASSIGN_OR_RETURN(std::string program,
                   QueryLatestVersion(options::GetBinPath(ctx), key));
  if (program.empty())
    return Errorf(Code::kNotFound, "vek {} bin file not found", what);
  auto cmd = KillAndExec(
      ctx, key, program, false,
      {"--data_dir", data_dir, "--mq_addr", options::GetMqAddr(ctx)});
  if (!cmd) {
    return Error(Code::kOperationFailed,
                 fmt::format("exec {} cmd, err {}", what, cmd.error().message),
                 cmd.error().cause);
  }
  return OkStatus();
}

}  // namespace

void CopyBinFiles(const std::string& bin_dir) {
  auto files = resource::List(kBinResourceDir);
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  if (ec || !fs::is_directory(bin_dir, ec)) return;
  for (const auto& file : files) {
    fs::path dest = fs::path(bin_dir) / fs::path(file).filename();
    // symlink_status does not follow links, so even a dangling link counts as present and is kept.
    if (fs::exists(fs::symlink_status(dest, ec))) continue;
    auto data = resource::Get(file);
    if (!data) continue;
    (void)WriteProgram(dest, *data);
  }
}

uint32_t ParseVersion(const std::string& path) {
  static const std::regex kVersion(
      R"(.+?v(\d+)\.(\d+)\.(\d+)(?:\.(\d+))?(?:\.exe)?)");
  std::string name = fs::path(path).filename().string();
  std::smatch m;
  if (!std::regex_search(name, m, kVersion)) return 0;
  // For vek_gateway_v1.11.3.exe the parts are 1, 11, 3 and an unmatched fourth that counts 0,
  // giving 0x010B0300.
  return Part(m[1]) << 24 | Part(m[2]) << 16 | Part(m[3]) << 8 | Part(m[4]);
}

Result<std::string> QueryLatestVersion(const std::string& dir,
                                       const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::string best;
  uint32_t best_version = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".exe")) continue;
    if (!it->is_regular_file(ec)) {
      // Trouble with one entry must not end the loop or be reported as a failed listing.
      ec.clear();
      continue;
    }
    uint32_t v = ParseVersion(name);
    // The empty check lets a file with version 0 win when nothing better is there; of equal
    // versions the first one listed stays.
    if (best.empty() || v > best_version) {
      best = it->path().string();
      best_version = v;
    }
  }
  if (ec) {
    return Error(Code::kOperationFailed,
                 fmt::format("find latest version, err {}", ec.message()), dir);
  }
  return best;
}

Status RunGateway(const Context& ctx) {
  return RunCompanion(
      ctx, "vek_gateway", "gateway",
      (fs::path(options::GetDataPath(ctx)) / "gateway").string());
}

Status RunLocation(const Context& ctx) {
  return RunCompanion(
      ctx, "vek_location", "location",
      (fs::path(options::GetDataPath(ctx)) / "location").string());
}

Status RunBinFiles(const Context& ctx) {
  CopyBinFiles(options::GetBinPath(ctx));
  // A gateway failure returns here, and the location engine is then not started.
  RETURN_IF_ERROR(RunGateway(ctx));
  return RunLocation(ctx);
}

}  // namespace vek::companion
