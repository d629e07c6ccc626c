#include "internal/cmd/companion/bin_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "common/core/log.h"
#include "common/resource/resource_tree.h"
#include "internal/cmd/companion/cmd.h"
#include "utility/options/options.h"
#include "utility/process/proc.h"

namespace vek::companion {
namespace fs = std::filesystem;
namespace {

constexpr char kWrittenRecord[] = ".vek_bundled";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `data` as `dest`, executable, through a temporary file in the same
// folder; false (nothing left behind) on any failure. Without `replace` a
// file that appeared at `dest` meanwhile is kept; with it the file is
// replaced in one step (a process running the old one keeps running it).
bool WriteProgram(const fs::path& dest, std::string_view data, bool replace) {
  std::string tmp =
      (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX"))
          .string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0755) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (replace) {
    if (::rename(tmp.c_str(), dest.c_str()) == 0) return true;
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

// SHA-256 of the bytes fed in, as lower-case hex.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      Reset();
  }
  ~Digest() { Reset(); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Add(const void* data, size_t n) {
    if (ctx_ != nullptr && EVP_DigestUpdate(ctx_, data, n) != 1) Reset();
  }
  // "" when the digest failed.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return "";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  void Reset() {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  EVP_MD_CTX* ctx_;
};

std::string HashOf(std::string_view data) {
  Digest d;
  d.Add(data.data(), data.size());
  return d.Hex();
}

// The hash of the regular file at `path` when its size is `size`; "" when it
// has another size, is no regular file or cannot be read.
std::string HashOfFile(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == size) {
    Digest d;
    char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) d.Add(buf, static_cast<size_t>(n));
    }
    if (n == 0) out = d.Hex();
  }
  ::close(fd);
  return out;
}

// What was last written to the bin folder: base name -> hash, one
// "<hash> <name>" line each.
using WrittenFiles = std::map<std::string, std::string>;

WrittenFiles ReadWritten(const fs::path& record) {
  WrittenFiles out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos && sp > 0 && sp + 1 < line.size()) {
      out[line.substr(sp + 1)] = line.substr(0, sp);
    }
  }
  return out;
}

void SaveWritten(const fs::path& record, const WrittenFiles& files) {
  std::string text;
  for (const auto& [name, hash] : files) text += hash + " " + name + "\n";
  std::string tmp = record.string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  bool ok = WriteAll(fd, text);
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), record.c_str()) != 0) ::unlink(tmp.c_str());
}

// True when a process of this machine runs the program at `path`.
bool IsRunning(const fs::path& path) {
  auto procs = process::ListProcesses();
  if (!procs) return true;  // unknown: leave the file alone
  for (const auto& p : *procs) {
    if (!p.exe.empty() && fs::path(p.exe) == path) return true;
  }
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
  const fs::path record = fs::path(bin_dir) / kWrittenRecord;
  const WrittenFiles before = ReadWritten(record);
  WrittenFiles after = before;
  for (const auto& file : files) {
    const std::string name = fs::path(file).filename().string();
    if (name == kWrittenRecord) continue;
    auto data = resource::Get(file);
    if (!data) continue;
    const fs::path dest = fs::path(bin_dir) / name;
    const fs::file_status st = fs::symlink_status(dest, ec);
    const std::string want = HashOf(*data);
    if (!fs::exists(st)) {
      if (WriteProgram(dest, *data, false) && !want.empty()) after[name] = want;
      continue;
    }
    if (!fs::is_regular_file(st) || want.empty()) continue;
    const uint64_t size = fs::file_size(dest, ec);
    if (ec) continue;
    if (size == data->size() && HashOfFile(dest, size) == want) {
      after[name] = want;
      continue;
    }
    // Not what was written last time: someone put it there on purpose.
    if (auto it = before.find(name);
        it != before.end() && HashOfFile(dest, size) != it->second) {
      VLOG_INFO("bin file {} was replaced by hand, kept", name);
      continue;
    }
    if (IsRunning(fs::canonical(dest, ec))) {
      VLOG_WARN(
          "bin file {} differs from the bundled one but is running, "
          "kept until the next start",
          name);
      continue;
    }
    if (WriteProgram(dest, *data, true)) {
      VLOG_INFO("bin file {} replaced by the bundled one", name);
      after[name] = want;
    }
  }
  if (after != before) SaveWritten(record, after);
}

uint32_t ParseVersion(const std::string& path) {
  static const std::regex kVersion(
      R"(.+?v(\d+)\.(\d+)\.(\d+)(?:\.(\d+))?(?:\.exe)?)");
  std::string name = fs::path(path).filename().string();
  std::smatch m;
  if (!std::regex_search(name, m, kVersion)) return 0;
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
      ec.clear();
      continue;
    }
    uint32_t v = ParseVersion(name);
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
  RETURN_IF_ERROR(RunGateway(ctx));
  return RunLocation(ctx);
}

}  // namespace vek::companion
