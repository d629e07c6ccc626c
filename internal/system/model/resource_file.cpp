/*
 * Turns uploaded content into a new file on disk under a name the server makes up. File::Save
 * passes its stream and the extension chosen by Format to WriteNewFile, which builds a name from
 * clock time and random characters, creates the file exclusively and copies the stream in blocks.
 * The client's name contributes at most a plain extension. A failed copy removes the file again,
 * so a returned path belongs to a completely written file.
 */
#include "internal/system/model/resource_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/core/random_text.h"

namespace vek::system {

namespace fs = std::filesystem;

namespace {

constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits come out lowest first, so each is inserted at the front: 37 gives "1", then 1 again,
// hence "11". Zero needs its own case because the loop would leave the text empty.
std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), kAlnum[v % 36]);
    v /= 36;
  }
  return out;
}

// write may accept only part of the block: if 4 of 10 bytes go out, p advances by 4 and 6 remain.
// An interrupted call is repeated, and a result of 0 counts as failure so the loop cannot spin.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool IsPlainExtension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string PlainExtension(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot + 1);
  return IsPlainExtension(ext) ? std::string(ext) : "";
}

Result<std::string> WriteNewFile(const Clock& clock, const std::string& dir,
                                 std::string_view ext, std::istream& content) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Error(Code::kOperationFailed, "cannot create the upload directory",
                 fmt::format("{}: {}", dir, ec.message()));
  }
  // The clock gives milliseconds, so names made within the same millisecond share this prefix and
  // differ only in the random part.
  const uint64_t ns = static_cast<uint64_t>(clock.NowMs()) * 1'000'000ull;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ASSIGN_OR_RETURN(std::string random, RandomLowerAlnum(6));
    std::string name = Base36(ns) + random;
    if (IsPlainExtension(ext)) name += "." + std::string(ext);
    const std::string path = (fs::path(dir) / name).string();
    // O_EXCL makes the check for an existing name and the creation one atomic step; only EEXIST
    // leads to another attempt with new random characters.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      return Error(Code::kOperationFailed, "cannot create the file",
                   fmt::format("{}: {}", path, std::strerror(errno)));
    }
    char buf[64 * 1024];
    bool ok = true;
    while (ok && content) {
      // The last read usually comes up short and sets the fail bit, yet gcount still reports its
      // bytes: 70000 bytes arrive as 65536 and then 4464.
      content.read(buf, sizeof buf);
      const auto got = content.gcount();
      if (got > 0) ok = WriteAll(fd, buf, static_cast<size_t>(got));
    }
    // Taken before close and unlink, which may overwrite errno.
    const int saved_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed || content.bad()) {
      ::unlink(path.c_str());
      return Error(Code::kOperationFailed, "cannot write the file",
                   fmt::format("{}: {}", path, std::strerror(saved_errno)));
    }
    return path;
  }
  return Error(Code::kOperationFailed, "cannot create the file",
               "name collisions in " + dir);
}

std::shared_ptr<File> File::FromString(std::string content, std::string name,
                                       std::string format, const Clock& clock) {
  return std::make_shared<File>(
      std::make_shared<std::istringstream>(std::move(content)), std::move(name),
      std::move(format), clock);
}

std::string File::Format() const {
  // A format that is set but not plain gives no extension at all; the name is not used as a
  // fallback.
  if (!format_.empty()) return IsPlainExtension(format_) ? format_ : "";
  return PlainExtension(name_);
}

Result<std::string> File::Save(const std::string& dir) {
  if (!content_) return Error(Code::kInvalidParameter, "no file content");
  return WriteNewFile(clock_, dir, Format(), *content_);
}

}  // namespace vek::system
