// The bundled recorder of raw radio traffic: it subscribes to the given
// topics at the console's broker and appends every message it receives to
// one file in its data folder until it is stopped.
//
// The file is "vek_record_<local start time as YYYY-MM-DD_hh.mm.ss>.bin" in
// the data folder (created when missing), mode 0600, opened for appending;
// its name is built from the time alone. Each message is one frame, written
// with a single write so that a recorder killed at any moment leaves whole
// frames behind:
//   8 bytes  receive time, Unix milliseconds, little-endian
//   2 bytes  topic length, little-endian, then the topic
//   4 bytes  payload length, little-endian, then the payload
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::companion_program {

struct RecorderFlags {
  std::string log_level = "info";
  std::string mq_addr;
  std::string data_dir;
  std::vector<std::string> topics;
};

// "--log_level L", "--mq_addr H:P", "--data_dir D" (each also as
// "--key=value") and "--topics" followed by one or more topic names (up to
// the next word beginning with "--"). Fails with kInvalidParameter on an
// unknown word, a flag without a value or a topic that is empty, longer than
// 65535 bytes or holds a NUL, and with kMissingParameter when the address,
// the folder or the topics are missing.
Result<RecorderFlags> ParseRecorderFlags(const std::vector<std::string>& args);

// The recording's file name for a start at `start` (local time).
std::string RecordFileName(time_t start);

// Appends one frame to `out`.
void AppendFrame(std::string& out, int64_t unix_ms, std::string_view topic,
                 std::string_view payload);

// Records until SIGTERM, SIGINT or SIGHUP; the exit status (0 after a stop
// signal, 1 when the folder or the file cannot be made).
int RunRecorder(const RecorderFlags& flags);

}  // namespace vek::companion_program
