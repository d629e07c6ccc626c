/*
 * Keeps one process-wide sorted map from path to file content, where the content is a view into
 * the pack blob and not a copy. AddPack parses a whole blob into a local map and merges it under
 * the exclusive lock; lookups take the shared lock. Folders are not stored: a folder exists
 * because some key starts with its path and a slash, which the sorted order turns into one range
 * scan.
 */
#include "common/resource/resource_tree.h"

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace vek::resource {
namespace {

struct Tree {
  std::shared_mutex mu;
  std::map<std::string, std::string_view, std::less<>> files;  // guarded by mu
};

Tree& GetTree() {
  // Allocated once and never freed, so the tree stays usable while other static objects are being
  // built or destroyed.
  static Tree* t = new Tree();
  return *t;
}

std::string_view Normalize(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

template <typename T>
bool ReadLe(std::string_view& blob, T& out) {
  if (blob.size() < sizeof(T)) return false;
  out = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The lowest byte comes first whatever the host's byte order: 01 02 00 00 gives 0x0201.
    out |= static_cast<T>(static_cast<unsigned char>(blob[i])) << (8 * i);
  }
  blob.remove_prefix(sizeof(T));
  return true;
}

}  // namespace

Status AddPack(std::string_view blob) {
  constexpr std::string_view kMagic = "VEKPACK1";
  if (blob.substr(0, kMagic.size()) != kMagic) {
    return Error(Code::kInvalidConfiguration, "resource pack has no header");
  }
  blob.remove_prefix(kMagic.size());
  std::map<std::string, std::string_view, std::less<>> parsed;
  while (!blob.empty()) {
    // A trailing NUL is added after the blob by the assembler stub.
    if (blob.size() == 1 && blob[0] == '\0') break;
    uint32_t path_len = 0;
    uint64_t data_len = 0;
    if (!ReadLe(blob, path_len) || blob.size() < path_len) {
      return Error(Code::kInvalidConfiguration, "resource pack truncated");
    }
    std::string path(blob.substr(0, path_len));
    blob.remove_prefix(path_len);
    if (!ReadLe(blob, data_len) || blob.size() < data_len) {
      return Error(Code::kInvalidConfiguration, "resource pack truncated");
    }
    // The view points into the caller's blob, so that storage must outlive the entry. A path
    // repeated within one pack keeps its last content.
    parsed[std::move(path)] = blob.substr(0, data_len);
    blob.remove_prefix(data_len);
  }
  std::unique_lock lock(GetTree().mu);
  for (auto& [k, v] : parsed) GetTree().files[k] = v;
  return OkStatus();
}

std::optional<std::string_view> Get(std::string_view path) {
  std::shared_lock lock(GetTree().mu);
  auto it = GetTree().files.find(Normalize(path));
  if (it == GetTree().files.end()) return std::nullopt;
  return it->second;
}

bool Exists(std::string_view path) { return Get(path).has_value(); }

bool IsDir(std::string_view path) {
  std::string prefix(Normalize(path));
  if (!prefix.empty()) prefix += '/';
  std::shared_lock lock(GetTree().mu);
  // The added slash lets "a" match "a/x" but not "ab/x". As lower_bound gives the first key not
  // less than the prefix, testing that one key is enough.
  auto it = GetTree().files.lower_bound(prefix);
  return it != GetTree().files.end() &&
         it->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> ListRecursive(std::string_view dir) {
  std::string prefix(Normalize(dir));
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  std::shared_lock lock(GetTree().mu);
  for (auto it = GetTree().files.lower_bound(prefix);
       it != GetTree().files.end() &&
       it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

std::vector<std::string> List(std::string_view dir) {
  std::string prefix(Normalize(dir));
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  for (auto& p : ListRecursive(dir)) {
    // For "a" the search starts after "a/": "a/x.txt" has no further slash and stays, "a/b/c.txt"
    // is dropped.
    if (p.find('/', prefix.size()) == std::string::npos)
      out.push_back(std::move(p));
  }
  return out;
}

void ResetForTest() {
  std::unique_lock lock(GetTree().mu);
  GetTree().files.clear();
}

}  // namespace vek::resource
