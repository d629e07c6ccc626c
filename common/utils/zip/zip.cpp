/*
 * Builds a zip archive with libzip from a depth-first walk of a directory tree. ZipDir opens the
 * archive, reduces the directory to a path with a usable last name and hands it to AddPath, which
 * adds one entry per path and calls itself for the children. The walk only registers the entries;
 * the file contents are read and the output is written in zip_close, so its result matters as much
 * as that of the walk.
 */
#include "common/utils/zip/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vek::utils {
namespace fs = std::filesystem;
namespace {

Error ZipError(std::string what, const std::string& path, std::string detail) {
  return Error(Code::kOperationFailed, std::move(what), path + ": " + detail);
}

std::string ArchiveError(zip_t* za) { return zip_strerror(za); }

// Size, time and mode of the entry at `index` from the file's own stat.
Status SetAttributes(zip_t* za, zip_int64_t index, const struct stat& st,
                     const std::string& path) {
  // With the Unix system code, the upper 16 bits of the external attributes hold the mode. A
  // regular file with mode 0640 has st_mode 0x81A0, stored as 0x81A00000.
  if (zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), st.st_mtime,
                         0) != 0 ||
      zip_file_set_external_attributes(
          za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
          static_cast<zip_uint32_t>(st.st_mode) << 16) != 0) {
    return ZipError("zip: cannot set entry attributes", path, ArchiveError(za));
  }
  return OkStatus();
}

Status AddPath(zip_t* za, const fs::path& path, const std::string& name) {
  struct stat st {};
  // stat follows symbolic links, so a link is stored as the file or directory it points to.
  if (::stat(path.c_str(), &st) != 0) {
    return ZipError("zip: cannot read file information", path.string(),
                    std::generic_category().message(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    zip_int64_t idx = zip_dir_add(za, (name + "/").c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0)
      return ZipError("zip: cannot add directory", path.string(),
                      ArchiveError(za));
    RETURN_IF_ERROR(SetAttributes(za, idx, st, path.string()));

    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      children.push_back(it->path());
    }
    // A failed listing also ends the loop, so without this test an unreadable directory would look
    // like an empty or shorter one.
    if (ec)
      return ZipError("zip: cannot list directory", path.string(),
                      ec.message());
    // Directory iteration has no defined order; sorting by name makes the entry order repeatable.
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) {
                return a.filename().string() < b.filename().string();
              });
    for (const fs::path& child : children) {
      RETURN_IF_ERROR(
          AddPath(za, child, name + "/" + child.filename().string()));
    }
    return OkStatus();
  }
  // The archive reads the contents only when it is written; opening the file
  // now reports an unreadable file during the walk, with its own path.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    return ZipError("zip: cannot open file", path.string(),
                    std::generic_category().message(errno));
  }
  std::fclose(f);
  // Start 0 and length -1 select the whole file.
  zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
  if (!src)
    return ZipError("zip: cannot read file", path.string(), ArchiveError(za));
  zip_int64_t idx =
      zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // libzip takes over the source only when the add succeeds, so on failure it must be freed
    // here.
    zip_source_free(src);
    return ZipError("zip: cannot add file", path.string(), ArchiveError(za));
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                               ZIP_CM_DEFLATE, 0) != 0) {
    return ZipError("zip: cannot set compression", path.string(),
                    ArchiveError(za));
  }
  return SetAttributes(za, idx, st, path.string());
}

}  // namespace

Status ZipDir(const std::string& dir, const std::string& out_path) {
  int err = 0;
  zip_t* za = zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e = ZipError("zip: cannot create archive", out_path,
                       zip_error_strerror(&ze));
    // The error text belongs to ze, so it has to be copied into the result before this call.
    zip_error_fini(&ze);
    return e;
  }
  fs::path root = fs::path(dir).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // "a/b/" -> "a/b"
  // The last name of the root becomes the prefix of the entries: for "a/b" they are "b/", "b/x"
  // and so on.
  Status walked = AddPath(za, root, root.filename().string());
  // Closing writes the entries and the central directory.
  if (zip_close(za) != 0) {
    // A failed close leaves the archive open. Its error text is copied first, because zip_discard
    // frees the archive that owns it.
    std::string detail = ArchiveError(za);
    zip_discard(za);
    if (walked) return ZipError("zip: cannot write archive", out_path, detail);
  }
  // An error from the walk takes precedence over one from the close, as it came first and names
  // the path at fault.
  return walked;
}

}  // namespace vek::utils
