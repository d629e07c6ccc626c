// The bundled companion programs: extracted from the resource tree into the
// bin folder, and the newest version of the gateway service and of the
// location engine started.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek::companion {

// Folder of the resource tree that holds the companion programs.
inline constexpr char kBinResourceDir[] = "manifest/bin";

// Writes every file directly in kBinResourceDir to `bin_dir` (created when
// missing) unless a file of the same name is already there, so a companion
// replaced by hand stays. Each file is written to a temporary file with mode
// 0755 and renamed into place, so an interrupted write never leaves a
// truncated program. Failures skip the file (or, for the folder, everything)
// without a message.
void CopyBinFiles(const std::string& bin_dir);

// The version of a companion file from its base name: the first "v" followed
// by three or four dot-separated numbers; major<<24 | minor<<16 | patch<<8 |
// build, OR-ed in 32 bits (a part over 255 overlaps the parts before it). A
// part that does not read counts 0; no match gives 0.
uint32_t ParseVersion(const std::string& path);

// The ".exe" file (exact, lower case) directly in `dir` whose name begins
// with `prefix` and whose version is highest; "" when there is none. Fails
// with kOperationFailed "find latest version, err ..." when `dir` cannot be
// listed.
Result<std::string> QueryLatestVersion(const std::string& dir,
                                       const std::string& prefix);

// Starts the newest gateway service ("vek_gateway") or location engine
// ("vek_location") of the bin folder with "--data_dir" <data>/gateway or
// <data>/location and "--mq_addr" <mq.addr>, after killing old copies.
// Fails with kNotFound "vek gateway bin file not found" (or location) when
// there is no program, kOperationFailed "exec gateway cmd, err ..." (or
// location) when it does not start, or the QueryLatestVersion failure.
Status RunGateway(const Context& ctx);
Status RunLocation(const Context& ctx);

// CopyBinFiles into the bin folder, then RunGateway, then RunLocation.
Status RunBinFiles(const Context& ctx);

}  // namespace vek::companion
