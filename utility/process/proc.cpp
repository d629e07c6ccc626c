/*
 * Answers questions about processes by parsing the text files and links under /proc. ListProcesses
 * walks the numeric entries and fills in each one through ProcessName and ExePath. IsListeningOn
 * joins two sources: ListenInodes takes the inodes of listening sockets from the TCP tables, and
 * the process's descriptor links show whether it holds one of them. Nothing is cached, so a
 * process can end between two reads, and the helpers then give empty results instead of failing.
 */
#include "utility/process/proc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vek::process {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Reads to the end of the stream, because /proc files report no useful size. An empty file still
// returns true with an empty `out`, so callers that need content must check for it.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// A path without a slash comes back whole.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// Succeeds when the entire text is hex that fits: "1F90" gives 8080, while "" or "1F9x" is
// refused.
bool ParseHex(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Runs of blanks count as one separator, so column padding yields no empty fields. The views point
// into `line` and are valid as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::set<uint64_t> ListenInodes(std::string_view table, int port) {
  std::set<uint64_t> out;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t nl = table.find('\n', pos);
    // A last row without a newline is still parsed.
    if (nl == std::string_view::npos) nl = table.size();
    auto f = Fields(table.substr(pos, nl - pos));
    pos = nl + 1;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    // The port follows the last colon: "0100007F:1F90" yields 1F90, port 8080.
    size_t colon = f[1].rfind(':');
    uint64_t local_port = 0, inode = 0;
    if (colon == std::string_view::npos ||
        !ParseHex(f[1].substr(colon + 1), local_port))
      continue;
    // from_chars would accept a leading number in text such as "12ab", so the whole field is
    // checked first; overflow and an empty field are caught by the call below.
    if (!std::all_of(f[9].begin(), f[9].end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec !=
        std::errc())
      continue;
    // Inode 0 identifies no socket, so it is left out.
    if (static_cast<int64_t>(local_port) == port && inode != 0)
      out.insert(inode);
  }
  return out;
}

std::string ExePath(pid_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return {};
  std::string s = p.string();
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted))
    s.resize(s.size() - kDeleted.size());
  return s;
}

std::string ProcessName(pid_t pid) {
  if (std::string exe = ExePath(pid); !exe.empty()) return BaseName(exe);
  std::string text;
  if (ReadFile(fmt::format("/proc/{}/cmdline", pid), text) && !text.empty()) {
    // The arguments in cmdline are separated by NULs, so building from c_str() keeps argv[0]
    // alone.
    std::string argv0(text.c_str());  // up to the first NUL
    if (!argv0.empty()) return BaseName(argv0);
  }
  // Kernel threads end up here, as they have neither an executable link nor a command line.
  if (ReadFile(fmt::format("/proc/{}/comm", pid), text)) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  return {};
}

Result<std::vector<ProcessInfo>> ListProcesses() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec)
    return Error(Code::kOperationFailed, "listing processes failed",
                 ec.message());
  std::vector<ProcessInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return Error(Code::kOperationFailed, "listing processes failed",
                   ec.message());
    std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, which skips entries such as "self" and "net".
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0)
      continue;
    // A process that ended since the directory was read stays in the list with empty strings, so
    // users of the list must expect them.
    out.push_back({pid, ProcessName(pid), ExePath(pid)});
  }
  std::sort(
      out.begin(), out.end(),
      [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return out;
}

// The tables cover the whole network namespace of `pid`, not just its own sockets, so a matching
// row proves nothing until one of the process's descriptors refers to the same inode.
Result<bool> IsListeningOn(pid_t pid, int port) {
  std::set<uint64_t> inodes;
  bool any_table = false;
  // A dual-stack listener on [::] appears only in tcp6, so both are read.
  for (const char* table : {"tcp", "tcp6"}) {
    std::string text;
    // One missing table is tolerated, as when the kernel runs without IPv6; missing both is an
    // error.
    if (!ReadFile(fmt::format("/proc/{}/net/{}", pid, table), text)) continue;
    any_table = true;
    inodes.merge(ListenInodes(text, port));
  }
  if (!any_table) {
    return Error(Code::kOperationFailed, "listing connections failed",
                 fmt::format("pid {}: no socket table", pid));
  }
  std::error_code ec;
  // Opened before the check for empty `inodes`, so unreadable descriptors give an error and not a
  // false "not listening".
  fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  if (ec) {
    return Error(Code::kOperationFailed, "listing connections failed",
                 fmt::format("pid {}: {}", pid, ec.message()));
  }
  if (inodes.empty()) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;  // closed while we looked
    }
    std::string t = target.string();
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    uint64_t inode = 0;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[1111]" has 13
    // characters, so 4 are kept, "1111".
    auto digits = std::string_view(t).substr(8, t.size() - 9);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode)
            .ec != std::errc()) {
      continue;
    }
    if (inodes.contains(inode)) return true;
  }
  // A failed increment moves the iterator to the end, so the loop stops as if finished and `ec`
  // alone tells the difference.
  if (ec) {
    return Error(Code::kOperationFailed, "listing connections failed",
                 fmt::format("pid {}: {}", pid, ec.message()));
  }
  return false;
}

}  // namespace vek::process
