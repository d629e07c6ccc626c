// Records of the uploaded resources: files stored under the data directory
// and found again by a random key through the table "system_resource".
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "common/core/error.h"

namespace vek::system {

inline constexpr char kResourceTable[] = "system_resource";
// The scheme of a "src" that names a file under the data directory.
inline constexpr char kFileScheme[] = "file://";
// Every resource URL begins with this.
inline constexpr char kResourceUrlPrefix[] = "/api/v1/resources/";

// Content handed to Upload. Not thread-safe: one upload owns it.
class FileResource {
 public:
  virtual ~FileResource() = default;
  // The extension of the content's file, without the dot; may be empty.
  virtual std::string Format() const = 0;
  // Writes the content into a new file in `dir` (created when missing) and
  // returns the file's path. The file is closed in every case; a failure to
  // create or write it is returned.
  virtual Result<std::string> Save(const std::string& dir) = 0;
};

struct AddFileInput {
  std::shared_ptr<FileResource> file;
  // The content's bytes when known (checked against the upload quota before
  // anything is written); -1 when not known.
  int64_t size = -1;
};
struct AddFileOutput {
  std::string key;
  std::string url;
};
struct LoadFileInput {
  std::string key;
};

// A stored file opened for reading.
struct OpenedFile {
  std::string path;
  std::shared_ptr<std::istream> stream;
  int64_t mtime_sec = 0;
};

struct ResourceRecord {
  std::string key;
  std::string src;
  std::string url;
  // Absent when "src" is not a file reference.
  std::optional<OpenedFile> file;
};

// No record when the key is not stored.
struct LoadFileOutput {
  std::optional<ResourceRecord> record;
};

}  // namespace vek::system
