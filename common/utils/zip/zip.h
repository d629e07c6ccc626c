// Zipping a directory tree for download.
#pragma once

#include <string>

#include "common/core/error.h"

namespace vek::utils {

// Writes a zip archive of the tree at `dir` to the file `out_path`
// (created or replaced). Entries are walked in lexical order, the directory
// itself first; names are relative to the parent of `dir` (so each begins
// with the directory's own name) with "/" separators; directories end in "/"
// and carry no data; files are deflated and keep their size, modification
// time and mode.
//
// Errors (kOperationFailed, the path in the cause): the first failure to
// read the tree, add an entry or open a file ends the walk and is the result;
// when the walk succeeded, a failure to write the archive (which happens when
// it is closed) is the result, so a broken archive is never reported as
// written. Thread-safe for distinct output files.
Status ZipDir(const std::string& dir, const std::string& out_path);

}  // namespace vek::utils
