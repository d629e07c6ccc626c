// A temporary directory for test databases, removed with its contents when
// the object is destroyed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vek::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vekdb-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

inline constexpr char kTestKey[] =
    "x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace vek::db::testing
