/*
 * Reads an uploaded file into memory and builds the first properties of a source. Both are common
 * steps of the source handlers, which add their own results afterwards.
 */
#include "internal/space_map/logic/processed_source.h"

#include <fmt/format.h>

#include <istream>

namespace vek::space_map {

Result<std::string> ReadUploadedFile(const SpaceMapSourceWithFile& source,
                                     std::string_view kind) {
  if (!source.file || !source.file->file) {
    return Error(Code::kInvalidParameter, fmt::format("missing {} file", kind));
  }
  std::istream& in = *source.file->file;
  const auto read_failed = [&] {
    return Error(Code::kInternalError, fmt::format("read {} file failed", kind),
                 source.file->name);
  };
  // An earlier reader may have left the stream at its end with error bits set, and seeking does
  // nothing while the fail bit is on.
  in.clear();
  in.seekg(0, std::ios::end);
  // The position is -1 when the stream cannot tell it, hence the check for a negative size before
  // the buffer is made.
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (!in || size < 0) return read_failed();
  std::string bytes(static_cast<size_t>(size), '\0');
  // A file that turns out shorter than measured sets the fail bit, so a partial read becomes an
  // error and not a string padded with zeros.
  if (!in.read(bytes.data(), size)) return read_failed();
  return bytes;
}

Properties SourceProperties(const SpaceMapSourceWithFile& source, Json style) {
  Properties p;
  p.Add(Properties::Part::kStyle, std::vector<std::string>{}, std::move(style));
  p.Add(Properties::Part::kParam, std::vector<std::string>{},
        source.source.properties.is_object() ? source.source.properties
                                             : Json::object());
  return p;
}

}  // namespace vek::space_map
