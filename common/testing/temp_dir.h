// A temporary directory for a test, removed with its contents when the
// object is destroyed. For tests only.
#pragma once

#include <filesystem>
#include <string>

namespace vek::testing {

class TempDir {
 public:
  // Creates a fresh directory "<system temp>/<prefix>XXXXXX"; aborts the test
  // program when it cannot (nothing of the test could run without it).
  explicit TempDir(const std::string& prefix = "vek_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory as text.
  std::string str() const { return path_.string(); }
  // The path of `rel` inside the directory (not created).
  std::string File(const std::string& rel) const {
    return (path_ / rel).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vek::testing
