/*
 * Uploaded files live in day folders under the data directory, and a table row maps a random key
 * to each file's source path. Upload checks the quota, saves the file and then inserts the row,
 * removing the file if a later step fails. Load and Remove go from the key to the row and let
 * ResolveResourcePath turn its source into a path on disk. Sources without the file scheme are
 * only recorded, not opened or deleted.
 */
#include "internal/system/logic/resource.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/core/random_text.h"
#include "internal/system/model/resource_file.h"

namespace vek::system {

namespace fs = std::filesystem;

namespace {

constexpr char kLegacyUploadDirs[] = "data/upload/";

// The day is taken in the local time zone. Eight digits and the terminator fit the buffer.
std::string UploadDay(int64_t unix_sec) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

bool IsAbsolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return true;
  // "C:/..." of a row written on Windows.
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) &&
         p[1] == ':' && p[2] == '/';
}

// `rel` joined to `base`, refused when it would leave `base`.
Result<std::string> Contained(const fs::path& base, const std::string& rel) {
  // relative_path drops a leading slash, which would otherwise make the join discard root. Dot
  // segments are resolved as text, without looking at the disk: under base d, a/../b gives d/b,
  // while ../x gives x, which seen from d is ../x and is refused.
  const fs::path root = base.lexically_normal();
  const fs::path joined =
      (root / fs::path(rel).relative_path()).lexically_normal();
  const fs::path inside = joined.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    return Error(Code::kInvalidConfiguration, "",
                 "resource path leaves its directory: " + rel);
  }
  return joined.string();
}

int64_t MtimeSec(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

std::string ResourceUrl(const std::string& key, const std::string& ext) {
  return ext.empty() ? kResourceUrlPrefix + key
                     : kResourceUrlPrefix + key + "." + ext;
}

constexpr int64_t kMiB = 1 << 20;

// The bytes of the regular files under `dir`; what cannot be read counts 0.
int64_t FolderBytes(const fs::path& dir) {
  std::error_code ec;
  int64_t total = 0;
  // A missing folder sets ec here, so the loop does not run and the total is 0.
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code lets one unreadable file be skipped without ending the walk.
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const auto size = it->file_size(size_ec);
    if (!size_ec) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace

Result<std::string> ResolveResourcePath(const std::string& data_dir,
                                        std::string src_path) {
  for (char& c : src_path)
    if (c == '\\') c = '/';
  if (!IsAbsolute(src_path)) return Contained(data_dir, src_path);
  const size_t at = src_path.find(kLegacyUploadDirs);
  if (at == std::string::npos) return src_path;
  // sizeof counts the terminator, hence the 1 taken off.
  const std::string rest = src_path.substr(at + sizeof(kLegacyUploadDirs) - 1);
  return Contained(fs::path(data_dir) / "server" / "upload", rest);
}

// Add keeps a quota that is already stored, so running this again does not reset it.
Status sResource::Init(const Context& ctx) {
  if (!config_) return OkStatus();
  AddConfigInput add;
  add.configs.push_back({kUploadQuotaKey,
                         Json{{kUploadQuotaMember, kDefaultUploadQuotaMiB}},
                         Json{{"name", "upload quota"}}});
  return config_->Add(ctx, add);
}

std::string sResource::UploadRoot() const {
  // Upload and ResolveResourcePath build this same folder themselves; the three must agree, or the
  // quota and Remove would look in the wrong place.
  return (fs::path(data_dir_) / "server" / "upload").string();
}

// A result of 0 means no limit. A failed read or a value that is not a number falls back to the
// default quota.
int64_t sResource::QuotaBytes(const Context& ctx) const {
  if (!config_) return 0;
  auto stored = config_->LoadConfig(ctx, {kUploadQuotaKey});
  int64_t mib = kDefaultUploadQuotaMiB;
  if (stored && stored->value.is_object()) {
    auto it = stored->value.find(kUploadQuotaMember);
    if (it != stored->value.end() && it->is_number()) {
      // Read as a double so that no stored value can overflow the cast.
      const double v = it->get<double>();
      // Written as !(v > 0) so that NaN also ends as 0. A fraction below 1, such as 0.5, is cut to
      // 0 and so also means no limit.
      mib = !(v > 0)    ? 0
            : v >= 1e12 ? int64_t{1} << 40
                        : static_cast<int64_t>(v);
    }
  }
  // A quota past a petabyte is no quota worth counting in bytes.
  return mib <= 0 ? 0 : std::min<int64_t>(mib, int64_t{1} << 30) * kMiB;
}

Status sResource::CheckQuota(const Context& ctx, int64_t adding) const {
  const int64_t quota = QuotaBytes(ctx);
  // Leaving here also spares the walk over the whole upload folder.
  if (quota == 0) return OkStatus();
  const int64_t used = FolderBytes(UploadRoot());
  if (used + adding <= quota) return OkStatus();
  // The used size is rounded up to whole MiB: one byte over 5 MiB is shown as 6.
  return Errorf(Code::kOperationFailed,
                "upload quota reached: the upload folder holds {} MiB of "
                "its {} MiB",
                (used + kMiB - 1) / kMiB, quota / kMiB);
}

Result<AddFileOutput> sResource::Upload(const Context& ctx,
                                        const AddFileInput& in) {
  if (!in.file) return Error(Code::kInvalidParameter, "no file");
  // A negative size means it is not known yet. It counts as 0 here, which still refuses the upload
  // when the folder is already over its quota.
  RETURN_IF_ERROR(CheckQuota(ctx, std::max<int64_t>(in.size, 0)));
  const std::string rel_dir =
      (fs::path("server") / "upload" / UploadDay(clock_.NowSec())).string();
  ASSIGN_OR_RETURN(std::string path,
                   in.file->Save((fs::path(data_dir_) / rel_dir).string()));
  std::error_code ec;
  if (in.size < 0) {
    // The size shows only now: the new file counts in the folder.
    if (Status st = CheckQuota(ctx, 0); !st) {
      fs::remove(path, ec);
      return st.error();
    }
  }
  auto key = RandomLowerAlnum(32);
  // The source is stored relative to the data directory, so the rows stay valid when that
  // directory moves.
  const std::string src =
      kFileScheme + (fs::path(rel_dir) / fs::path(path).filename()).string();
  // A failed key takes the same path as a failed insert, so the saved file is removed in both
  // cases. Past that check the key is known to exist.
  Status inserted = key ? dao_->Insert(ctx, {*key, src}) : Status(key.error());
  if (!inserted) {
    fs::remove(path, ec);
    return inserted.error();
  }
  return AddFileOutput{*key, ResourceUrl(*key, in.file->Format())};
}

Status sResource::Remove(const Context& ctx, const std::string& key) {
  auto row = dao_->Load(ctx, key);
  if (!row) return Error(Code::kInternalError, "", row.error().ToString());
  // Removing an unknown key succeeds, so a repeated call does no harm.
  if (!*row) return OkStatus();
  if (Status st = dao_->Delete(ctx, key); !st) {
    return Error(Code::kInternalError, "", st.error().ToString());
  }
  const std::string& src = (*row)->src;
  if (!src.starts_with(kFileScheme)) return OkStatus();
  auto path =
      ResolveResourcePath(data_dir_, src.substr(sizeof(kFileScheme) - 1));
  // The row is already deleted by now, so a source that cannot be resolved still ends in success.
  if (!path) return OkStatus();
  // Only files of the upload folder are ours to delete.
  const fs::path inside = fs::path(*path).lexically_normal().lexically_relative(
      fs::path(UploadRoot()).lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return OkStatus();
  std::error_code ec;
  // The outcome is ignored: a file that is already gone or cannot be deleted does not fail the
  // call.
  fs::remove(*path, ec);
  return OkStatus();
}

Result<LoadFileOutput> sResource::Load(const Context& ctx,
                                       const LoadFileInput& in) {
  auto row = dao_->Load(ctx, in.key);
  if (!row) return Error(Code::kInternalError, "", row.error().ToString());
  LoadFileOutput out;
  // An unknown key is a success without a record; errors are kept for a failed table read or a
  // file that cannot be opened.
  if (!*row) return out;
  ResourceRecord rec{(*row)->key, (*row)->src, "", std::nullopt};
  // Such a source is handed back as stored, with an empty url and no open file.
  if (!rec.src.starts_with(kFileScheme)) {
    out.record = std::move(rec);
    return out;
  }
  ASSIGN_OR_RETURN(
      std::string path,
      ResolveResourcePath(data_dir_, rec.src.substr(sizeof(kFileScheme) - 1)));
  auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so it needs its own test.
  if (!*stream || fs::is_directory(path, ec)) {
    return Error(Code::kInvalidConfiguration, "",
                 "cannot open resource file " + path);
  }
  rec.url =
      ResourceUrl(rec.key, PlainExtension(fs::path(path).filename().string()));
  rec.file = OpenedFile{path, std::move(stream), MtimeSec(path)};
  out.record = std::move(rec);
  return out;
}

}  // namespace vek::system
