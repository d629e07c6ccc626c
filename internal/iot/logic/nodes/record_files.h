// The recordings of the record directory: a file "vek_record_<local start
// time as YYYY-MM-DD_hh.mm.ss><four-character extension>", or a directory
// named by its local start time as YYYYMMDDhhmmss.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "internal/service/nodes.h"

namespace vek::iot::nodes {

inline constexpr char kRecordFileNotFound[] = "record file not found";

// The start time (Unix seconds) that an entry's name gives, read in the
// local time zone; nullopt when the name is neither form or names no real
// time (the whole name must match, every field as two digits, four for the
// year).
std::optional<int64_t> RecordingTime(std::string_view name);

// The newest recording directly in `dir` (not recursive): the latest time
// strictly wins, ties keep the first listed, a time not after the epoch is
// never chosen; entries that are neither a regular file nor a directory
// (links included) are passed over. A directory is named "<name>.zip", a
// file "<name less its extension>.bin".
// Errors: kOperationFailed "record file not found" when `dir` is missing,
// empty or holds no recording; kOperationFailed with the cause when it
// cannot be listed.
Result<vek::nodes::RecordFile> NewestRecording(const std::string& dir);

}  // namespace vek::iot::nodes
