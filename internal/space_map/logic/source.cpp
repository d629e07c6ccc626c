/*
 * Takes one source of a map save from its file to the handler's result. processSource checks the
 * uid and file type, then either stores a new file or reopens the one that the map's document
 * names, so that both kinds reach the handler in the same shape. The handler is chosen by
 * extension and size. If it fails, a file stored by this call is removed again. Once processSource
 * has succeeded, the caller owns the uploaded key and must pass it to RemoveUploads if the save
 * fails later.
 */
#include "internal/space_map/logic/source.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/core/log.h"
#include "common/utils/unique_id/unique_id.h"
#include "internal/service/services.h"
#include "internal/system/model/resource_file.h"

namespace vek::space_map {

namespace {

constexpr size_t kMaxSourceUid = 64;

// Cuts off the folders first, so that a dot in a folder name is not taken for an extension:
// "a.b/plan" gives "", and "maps\Plan.PNG" gives "png".
std::string LowerExtension(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can have for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return ext;
}

// Returns a pointer into `h`, so `h` must outlive it, or null when the file cannot be handled. A
// png of 1048575 bytes goes to `image`, one byte more sends it to `raster`.
const SourceHandler* Pick(const SourceHandlers& h, std::string_view ext,
                          int64_t size) {
  const bool tiled = size >= kTileThreshold;
  const SourceHandler* picked = nullptr;
  if (ext == "jpg" || ext == "jpeg" || ext == "png") {
    picked = tiled ? &h.raster : &h.image;
  } else if (ext == "geojson") {
    picked = tiled ? &h.vector : &h.geojson;
  }
  // The second test catches a std::function that was left unset, as calling it would throw.
  return picked && *picked ? picked : nullptr;
}

// The stored file and URL of the source, its file opened at its start.
struct StoredFile {
  std::string key;
  std::string url;
};

Result<StoredFile> Upload(const Context& ctx, UploadFile& file) {
  // Shares the stream with `file`, so storing it may move the read position that the handler uses
  // next. That is why it is rewound below.
  auto content = std::make_shared<system::File>(file.file, file.name);
  auto up = service::Resource().Upload(ctx, {content, file.size});
  if (!up) {
    // A full upload folder is the client's to hear; the rest is internal.
    if (up.error().code == Code::kOperationFailed) return up.error();
    return InternalError(up.error());
  }
  // The error bits must go first, or the seek would fail after a read up to the end.
  file.file->clear();
  file.file->seekg(0);
  if (!*file.file) {
    return Error(Code::kInternalError, "", "map source file cannot rewind");
  }
  return StoredFile{up->key, up->url};
}

// Fills `file` from the stored resource, so that the steps after it treat a kept source like a new
// one. The uid must be checked before, since it becomes part of the lookup path.
Result<StoredFile> Reopen(const Context& ctx, const Properties& doc,
                          const std::string& uid,
                          std::optional<UploadFile>& file) {
  std::optional<Json> key =
      doc.Get(Properties::Part::kData, {"sources", uid, "resKey"});
  // A missing entry and an empty key are treated alike.
  const std::string res_key = key ? Var(*key).String() : "";
  if (res_key.empty()) {
    return Error(Code::kInvalidParameter, "map source file not found");
  }
  ASSIGN_OR_RETURN_AS(auto loaded, service::Resource().Load(ctx, {res_key}),
                      Code::kInternalError);
  if (!loaded.record) {
    return Error(Code::kInvalidParameter, "map source file not found");
  }
  const system::ResourceRecord& rec = *loaded.record;
  if (!rec.file || !rec.file->stream) {
    return Error(Code::kInternalError, "",
                 "map source resource " + res_key + " has no file");
  }
  std::error_code ec;
  // The size is needed again because it decides between the whole and the tiled handler. The
  // error_code form reports a missing file without throwing.
  const auto size = std::filesystem::file_size(rec.file->path, ec);
  if (ec) {
    return Error(Code::kInternalError, "",
                 "map source file " + rec.file->path + ": " + ec.message());
  }
  file = UploadFile{rec.file->stream,
                    std::filesystem::path(rec.file->path).filename().string(),
                    static_cast<int64_t>(size)};
  return StoredFile{res_key, rec.url};
}

}  // namespace

bool IsValidSourceUid(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxSourceUid) return false;
  return std::all_of(uid.begin(), uid.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

Result<SourceResult> processSource(const Context& ctx,
                                   const SourceHandlers& handlers,
                                   const Properties& doc,
                                   SpaceMapSourceWithFile source) {
  // A reference into `source`, so a uid made below is also the one that the handler sees.
  std::string& uid = source.source.uid;
  const bool has_file = source.file && source.file->file;
  if (uid.empty() && !has_file) {
    return Error(Code::kInvalidParameter, "map source needs a uid or a file");
  }
  if (!uid.empty() && !IsValidSourceUid(uid)) {
    return Error(Code::kInvalidParameter, "invalid map source uid");
  }
  if (has_file) {
    // Refused before anything is written.
    if (!Pick(handlers, LowerExtension(source.file->name), source.file->size)) {
      return Error(Code::kNotSupported, "unsupported map source file");
    }
  }
  StoredFile stored;
  if (has_file) {
    ASSIGN_OR_RETURN(stored, Upload(ctx, *source.file));
    if (uid.empty()) uid = utils::NewUniqueId();
  } else {
    // Drops an entry that has a name but no stream; Reopen then sets the file anew.
    source.file.reset();
    ASSIGN_OR_RETURN(stored, Reopen(ctx, doc, uid, source.file));
  }
  // For a kept source this is the first choice of a handler, as its name and size are known only
  // now. For a new file it repeats the check made before the upload.
  const SourceHandler* handler =
      Pick(handlers, LowerExtension(source.file->name), source.file->size);
  auto processed =
      handler ? (*handler)(ctx, source, stored.key, stored.url)
              : Result<ProcessedMapSource>(
                    Error(Code::kNotSupported, "unsupported map source file"));
  if (!processed) {
    // A kept file still belongs to the stored map and must stay.
    if (has_file) RemoveUploads(ctx, {stored.key});
    return processed.error();
  }
  // Added here for every kind of source, because Reopen looks for this entry when a later save
  // keeps the source by its uid.
  processed->source.Properties.Add(
      Properties::Part::kData, std::vector<std::string>{"resKey"}, stored.key);
  return SourceResult{uid, std::move(*processed),
                      has_file ? stored.key : std::string()};
}

void RemoveUploads(const Context& ctx, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // A failed removal does not end the loop, so the remaining files are still tried.
    if (Status st = service::Resource().Remove(ctx, key); !st) {
      VLOG_WARN("upload {} of a refused map save not removed: {}", key,
                st.error());
    }
  }
}

}  // namespace vek::space_map
