// The service interface of the uploaded resources: files stored under the
// data directory and served back by key. Implementations are registered
// through services.h and are thread-safe.
#pragma once

#include <string>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/system/model/resource.h"

namespace vek {

class IResource {
 public:
  virtual ~IResource() = default;

  // Resolves the key and opens its file. No row: no record and no error. A
  // "src" that is not a file reference: a record without a file. Errors:
  // kInternalError wrapping a database failure; kInvalidConfiguration when
  // the file cannot be opened or lies outside the data directory.
  virtual Result<system::LoadFileOutput> Load(
      const Context& ctx, const system::LoadFileInput& in) = 0;
  // Stores the content under the upload directory of today, records it under
  // a new random key and returns the key and the URL that serves it. A
  // failure to save or record the file is returned; kOperationFailed "upload
  // quota reached ..." when the upload folder would pass its quota (nothing
  // is kept then).
  virtual Result<system::AddFileOutput> Upload(
      const Context& ctx, const system::AddFileInput& in) = 0;
  // Takes back an upload whose request was refused: its row and its file
  // under the upload folder go. An unknown key is no error; a database
  // failure is kInternalError.
  virtual Status Remove(const Context& ctx, const std::string& key) = 0;
};

}  // namespace vek
