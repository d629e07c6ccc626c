// sResource: uploaded files under "<data>/server/upload/YYYYMMDD/" (the
// upload day in local time), recorded in "system_resource" under a random
// key of 32 [a-z0-9]. Stateless; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "common/core/clock.h"
#include "internal/service/resource.h"
#include "internal/system/dao/resource_dao.h"

namespace vek::system {

// Where a stored "src" (without "file://") lies on disk. Backslashes count as
// separators (rows written on Windows). An absolute path that holds the
// folders "data/upload/" is cut after them and the rest is placed under
// "<data>/server/upload"; another absolute path is used as it is; a relative
// path is placed under `data_dir`. kInvalidConfiguration when a relative or
// cut path would leave its directory.
Result<std::string> ResolveResourcePath(const std::string& data_dir,
                                        std::string src_path);

class sResource final
    : public IResource {  // NOLINT(readability-identifier-naming)
 public:
  // `data_dir` is the data directory; `clock` (outliving this) dates uploads.
  sResource(std::shared_ptr<dao::ResourceDao> dao, std::string data_dir,
            const Clock& clock = DefaultClock())
      : dao_(std::move(dao)), data_dir_(std::move(data_dir)), clock_(clock) {}

  Result<LoadFileOutput> Load(const Context& ctx,
                              const LoadFileInput& in) override;
  Result<AddFileOutput> Upload(const Context& ctx,
                               const AddFileInput& in) override;

 private:
  std::shared_ptr<dao::ResourceDao> dao_;
  const std::string data_dir_;
  const Clock& clock_;
};

}  // namespace vek::system
