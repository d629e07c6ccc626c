#include "internal/system/logic/resource.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "internal/system/model/resource_file.h"

namespace vek::system {

namespace fs = std::filesystem;

namespace {

constexpr char kLegacyUploadDirs[] = "data/upload/";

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

}  // namespace

Result<std::string> ResolveResourcePath(const std::string& data_dir,
                                        std::string src_path) {
  for (char& c : src_path)
    if (c == '\\') c = '/';
  if (!IsAbsolute(src_path)) return Contained(data_dir, src_path);
  const size_t at = src_path.find(kLegacyUploadDirs);
  if (at == std::string::npos) return src_path;
  const std::string rest = src_path.substr(at + sizeof(kLegacyUploadDirs) - 1);
  return Contained(fs::path(data_dir) / "server" / "upload", rest);
}

Result<AddFileOutput> sResource::Upload(const Context& ctx,
                                        const AddFileInput& in) {
  if (!in.file) return Error(Code::kInvalidParameter, "no file");
  const std::string rel_dir =
      (fs::path("server") / "upload" / UploadDay(clock_.NowSec())).string();
  ASSIGN_OR_RETURN(std::string path,
                   in.file->Save((fs::path(data_dir_) / rel_dir).string()));
  ASSIGN_OR_RETURN(std::string key, RandomAlnum(32));
  const std::string src =
      kFileScheme + (fs::path(rel_dir) / fs::path(path).filename()).string();
  RETURN_IF_ERROR(dao_->Insert(ctx, {key, src}));
  return AddFileOutput{key, ResourceUrl(key, in.file->Format())};
}

Result<LoadFileOutput> sResource::Load(const Context& ctx,
                                       const LoadFileInput& in) {
  auto row = dao_->Load(ctx, in.key);
  if (!row) return Error(Code::kInternalError, "", row.error().ToString());
  LoadFileOutput out;
  if (!*row) return out;
  ResourceRecord rec{(*row)->key, (*row)->src, "", std::nullopt};
  if (!rec.src.starts_with(kFileScheme)) {
    out.record = std::move(rec);
    return out;
  }
  ASSIGN_OR_RETURN(
      std::string path,
      ResolveResourcePath(data_dir_, rec.src.substr(sizeof(kFileScheme) - 1)));
  auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code ec;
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
