// Uploaded content and the files it is saved to (the one record of this
// folder that touches the disk: saving is part of what an upload is).
//
// Stored names are "<base36 of the Unix time in ns><6 random [a-z0-9]>",
// then "." and the extension when there is one. An extension is taken only
// when it is plain (1 to 16 ASCII letters and digits, case kept): anything
// else is dropped, so a client's file name can never reach the path. The
// random part comes from the system's cryptographic source.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "internal/system/model/resource.h"

namespace vek::system {

// True for 1 to 16 ASCII letters and digits.
bool IsPlainExtension(std::string_view ext);
// The plain extension of a client's file name (base name after the last "/"
// or "\", text after its last "."), or "" when it has none or it is not plain.
std::string PlainExtension(std::string_view name);

// Creates a new file with a fresh name in `dir` (made when missing) and
// writes all of `content` into it; returns its path. `ext` must be plain or
// empty (anything else is dropped). The file is never one that existed.
// kOperationFailed when the directory or file cannot be made or written.
Result<std::string> WriteNewFile(const Clock& clock, const std::string& dir,
                                 std::string_view ext, std::istream& content);

// An uploaded file: its content, the name it came with, and an optional
// format that overrides the name's extension.
class File final : public FileResource {
 public:
  File(std::shared_ptr<std::istream> content, std::string name,
       std::string format = "", const Clock& clock = DefaultClock())
      : content_(std::move(content)),
        name_(std::move(name)),
        format_(std::move(format)),
        clock_(clock) {}
  // From content held in memory.
  static std::shared_ptr<File> FromString(std::string content, std::string name,
                                          std::string format = "",
                                          const Clock& clock = DefaultClock());

  // The format when set and plain, else the plain extension of the name.
  std::string Format() const override;
  Result<std::string> Save(const std::string& dir) override;

 private:
  std::shared_ptr<std::istream> content_;
  std::string name_;
  std::string format_;
  const Clock& clock_;
};

}  // namespace vek::system
