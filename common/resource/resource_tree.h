// The program's embedded resource tree: files packed into the executable at
// build time (see scripts/pack-resources.py), addressed by their path from the
// repository root, e.g. "manifest/config/config.yaml".
//
// Packs are added once at program initialisation, before any reader runs;
// afterwards the tree is read-only and reads are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::resource {

// Adds every file of a pack blob. Later packs shadow earlier files of the same
// path. Fails with kInvalidConfiguration on a malformed blob (nothing added).
Status AddPack(std::string_view blob);

// The content of the file at `path` ("a/b" or "/a/b"), or nullopt.
std::optional<std::string_view> Get(std::string_view path);
bool Exists(std::string_view path);
// True when `path` names a folder of the tree (some file lies below it).
bool IsDir(std::string_view path);
// Paths of the files directly in folder `dir` (not recursive), sorted.
std::vector<std::string> List(std::string_view dir);
// Paths of all files below folder `dir`, sorted.
std::vector<std::string> ListRecursive(std::string_view dir);

// Removes every file: for tests only.
void ResetForTest();

}  // namespace vek::resource
