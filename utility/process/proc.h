// The running processes of this machine, read from /proc.
//
// All calls read the live /proc tree and are thread-safe. Another user's
// processes may be listed but their details (executable, descriptors) may be
// unreadable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::process {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;  // see ProcessName; empty when unreadable
  std::string exe;   // see ExePath; empty when unreadable
};

// Every process, in pid order. Fails with kOperationFailed when /proc cannot
// be listed.
Result<std::vector<ProcessInfo>> ListProcesses();

// The absolute path of the process's executable, without the " (deleted)"
// mark of a file that was replaced or removed; "" when unreadable.
std::string ExePath(pid_t pid);

// The process name: the base name of its executable; when that is unreadable,
// the base name of argv[0]; then the kernel's short name (at most 15
// characters). "" when none can be read.
std::string ProcessName(pid_t pid);

// True when the process (or a thread of it) holds a TCP socket listening on
// `port` of any address, IPv4 or IPv6. Fails with kOperationFailed when the
// socket tables or the process's descriptors cannot be read (another user's
// process, or one that has ended).
Result<bool> IsListeningOn(pid_t pid, int port);

// The socket inodes of the rows of a /proc/net/tcp or tcp6 table that listen
// on `port`. Rows that do not parse are skipped.
std::set<uint64_t> ListenInodes(std::string_view table, int port);

}  // namespace vek::process
