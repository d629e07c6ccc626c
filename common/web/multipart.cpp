/*
 * Splits a multipart form body into text fields and uploaded files. The boundary comes from the
 * content type; the loop then walks from delimiter to delimiter, reading each part's headers to
 * learn its field name and whether it is a file. The first malformed piece ends the parse with an
 * error, and the parts gathered so far are dropped.
 */
#include "common/web/multipart.h"

#include <strings.h>

#include "common/core/trim.h"

namespace vek::web {
namespace {

Error Bad(std::string_view why) {
  return Error(Code::kInvalidRequest,
               fmt::format("malformed multipart body: {}", why));
}

// The value of parameter `key` in a header value like
// `form-data; name="a"; filename="b.txt"`; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value,
                                       std::string_view key) {
  // pos is the offset in value of the ';' before the parameter being read. For `form-data;
  // name="a;b"; filename=c` it is 9, then that of the ';' after the closing quote.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t next = std::string_view::npos;
    // A quoted value may hold ';'.
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = Trim(rest.substr(0, eq), kHeaderBlanks);
    std::string_view v = rest.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    std::string out;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // The backslash is dropped and the character after it kept, so an escaped quote does not
        // end the value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
      }
      if (i >= v.size()) return std::nullopt;
      next = v.find(';', i);
      // v is a view into value, so the pointer difference turns an offset in v into one in value.
      if (next != std::string_view::npos) next += (v.data() - value.data());
    } else {
      const size_t semi = v.find(';');
      out = std::string(Trim(v.substr(0, semi), kHeaderBlanks));
      if (semi != std::string_view::npos)
        next = semi + (v.data() - value.data());
    }
    if (name.size() == key.size() &&
        strncasecmp(name.data(), key.data(), key.size()) == 0)
      return out;
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

Result<MultipartForm> ParseMultipart(std::string_view content_type,
                                     std::string_view body) {
  auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return Bad("no boundary");
  const std::string delim = "--" + *boundary;
  // The CRLF before a later delimiter counts as part of it and stays out of the data; the first
  // delimiter opens the body and has none.
  const std::string sep = "\r\n" + delim;
  MultipartForm form;

  if (!body.starts_with(delim))
    return Bad("body does not start with the boundary");
  size_t pos = delim.size();
  while (true) {
    // pos stands just after a delimiter and is at most body.size(), so substr cannot throw; a body
    // cut off here gives a short piece and is refused below.
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n")
      return Bad("boundary not followed by CRLF");
    pos += 2;
    const size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos)
      return Bad("part headers not terminated");
    std::string_view headers = body.substr(pos, header_end - pos);
    const size_t data_start = header_end + 4;
    const size_t data_end = body.find(sep, data_start);
    if (data_end == std::string_view::npos)
      return Bad("missing closing boundary");

    std::optional<std::string> name, filename;
    std::string part_type;
    bool has_disposition = false;
    size_t hp = 0;
    while (hp <= headers.size()) {
      size_t eol = headers.find("\r\n", hp);
      if (eol == std::string_view::npos) eol = headers.size();
      std::string_view line = headers.substr(hp, eol - hp);
      hp = eol + 2;
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return Bad("part header without colon");
      std::string_view hname = Trim(line.substr(0, colon), kHeaderBlanks);
      std::string_view hval = Trim(line.substr(colon + 1), kHeaderBlanks);
      // The length test is needed because strncasecmp compares only hname.size() characters:
      // "Content" alone, or an empty name, would otherwise match.
      if (strncasecmp(hname.data(), "Content-Disposition", hname.size()) == 0 &&
          hname.size() == 19) {
        if (hval.size() < 9 || strncasecmp(hval.data(), "form-data", 9) != 0) {
          return Bad("part is not form-data");
        }
        has_disposition = true;
        name = HeaderParam(hval, "name");
        filename = HeaderParam(hval, "filename");
      } else if (strncasecmp(hname.data(), "Content-Type", hname.size()) == 0 &&
                 hname.size() == 12) {
        part_type = std::string(hval);
      }
    }
    if (!has_disposition || !name || name->empty())
      return Bad("part without a field name");
    std::string data(body.substr(data_start, data_end - data_start));
    // A filename parameter makes the part a file even when its value is empty.
    if (filename) {
      form.files.push_back(UploadedFile{
          *name, *filename,
          part_type.empty() ? "application/octet-stream" : part_type,
          std::move(data)});
    } else {
      // Values a, b and c under one name are stored as "a", then ["a","b"], then ["a","b","c"]; a
      // field sent once stays a plain string.
      auto it = form.fields.find(*name);
      if (it == form.fields.end()) {
        form.fields[*name] = std::move(data);
      } else if (it->is_array()) {
        it->push_back(std::move(data));
      } else {
        *it = nlohmann::json::array({*it, std::move(data)});
      }
    }
    pos = data_end + sep.size();
  }
}

}  // namespace vek::web
