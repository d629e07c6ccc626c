/*
 * Makes a uniquely named directory and deletes the whole tree on destruction.
 */
#include "common/testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vek::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so tmpl holds the real name only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vek::testing
