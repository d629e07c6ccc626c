// sResource: uploaded files under "<data>/server/upload/YYYYMMDD/" (the
// upload day in local time), recorded in "system_resource" under a random
// key of 32 [a-z0-9].
//
// The upload folder has a quota, the setting "system.upload.quota"
// {"maxMegabytes": N} (registered by Init with kDefaultUploadQuotaMiB; 0 or
// less: no quota). An upload that would take the folder's files past it is
// refused with kOperationFailed; the folder is measured at every upload, so
// files removed by hand count at once.
//
// Stateless; thread-safe (two uploads at once may both pass the quota check
// by at most one file each).
#pragma once

#include <memory>
#include <string>

#include "common/core/clock.h"
#include "internal/service/config.h"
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

inline constexpr char kUploadQuotaKey[] = "system.upload.quota";
inline constexpr char kUploadQuotaMember[] = "maxMegabytes";
inline constexpr int64_t kDefaultUploadQuotaMiB = 2048;

class sResource final
    : public IResource {  // NOLINT(readability-identifier-naming)
 public:
  // `data_dir` is the data directory; `clock` (outliving this) dates uploads;
  // `config` holds the quota setting (null: no quota).
  sResource(std::shared_ptr<dao::ResourceDao> dao, std::string data_dir,
            const Clock& clock = DefaultClock(),
            std::shared_ptr<IConfig> config = nullptr)
      : dao_(std::move(dao)),
        data_dir_(std::move(data_dir)),
        clock_(clock),
        config_(std::move(config)) {}

  // Registers the quota setting with its default; its error is returned.
  Status Init(const Context& ctx);

  Result<LoadFileOutput> Load(const Context& ctx,
                              const LoadFileInput& in) override;
  Result<AddFileOutput> Upload(const Context& ctx,
                               const AddFileInput& in) override;
  Status Remove(const Context& ctx, const std::string& key) override;

 private:
  // The quota in bytes; 0 for none.
  int64_t QuotaBytes(const Context& ctx) const;
  // kOperationFailed when `adding` more bytes would pass the quota.
  Status CheckQuota(const Context& ctx, int64_t adding) const;
  std::string UploadRoot() const;

  std::shared_ptr<dao::ResourceDao> dao_;
  const std::string data_dir_;
  const Clock& clock_;
  std::shared_ptr<IConfig> config_;
};

}  // namespace vek::system
