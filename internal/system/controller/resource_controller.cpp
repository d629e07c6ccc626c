/*
 * Takes uploads in and serves stored files back. An upload goes from the form to the resource
 * service, which supplies the URL returned to the client. Serving loads the record, reads its file
 * completely into memory and only then hands the content to the web layer, so a failed lookup or
 * read can still be returned as an error.
 */
#include <iterator>
#include <sstream>

#include "common/web/serve_content.h"
#include "internal/service/services.h"
#include "internal/system/controller/controller.h"
#include "internal/system/model/resource_file.h"

namespace vek::system {

namespace v1 = api::system::v1;

namespace {

// Types a browser would run or render as a page on the console's own origin:
// an uploaded one is only ever offered as a download.
bool ActiveContent(const std::string& content_type) {
  // Matching parts of the type covers whole families: "xml" also catches application/xhtml+xml and
  // other types ending in "+xml".
  for (const char* t : {"html", "svg", "xml", "javascript", "ecmascript"})
    if (content_type.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace

Result<v1::UploadResourceRes> ControllerV1::UploadResource(web::Ctx& c) const {
  const web::UploadedFile* file = nullptr;
  // The first file under the expected field wins; further ones are ignored.
  for (const auto& f : c.request.files) {
    if (f.field == v1::UploadResourceReq::kFileField) {
      file = &f;
      break;
    }
  }
  if (file == nullptr)
    return Error(Code::kMissingParameter, "file is required");
  AddFileInput in{File::FromString(file->data, file->filename)};
  ASSIGN_OR_RETURN(AddFileOutput out,
                   service::Resource().Upload(c.context, in));
  return v1::UploadResourceRes{out.url};
}

Status ControllerV1::GetResource(web::Ctx& c,
                                 const v1::GetResourceReq& req) const {
  ASSIGN_OR_RETURN(LoadFileOutput out,
                   service::Resource().Load(c.context, {req.key}));
  if (!out.record) return Error(Code::kNotFound);
  if (!out.record->file || !out.record->file->stream) {
    return Error(Code::kInternalError, "",
                 "resource " + req.key + " names no file");
  }
  OpenedFile& f = *out.record->file;
  std::string content((std::istreambuf_iterator<char>(*f.stream)),
                      std::istreambuf_iterator<char>());
  // Tested after the read, because reaching the end of the file does not set bad() while a real
  // I/O error does.
  if (f.stream->bad())
    return Error(Code::kInvalidConfiguration, "", "cannot read " + f.path);
  f.stream.reset();  // closed before the answer goes out

  web::ContentOptions opts;
  // Only the last path component is passed on, which keeps the storage directory out of the
  // options.
  opts.name = std::filesystem::path(f.path).filename().string();
  opts.mtime_sec = f.mtime_sec;
  opts.nosniff = true;
  if (ActiveContent(web::ContentTypeFor(opts.name)))
    opts.disposition = "attachment";
  web::ServeContent(c, content, opts);
  return OkStatus();
}

}  // namespace vek::system
