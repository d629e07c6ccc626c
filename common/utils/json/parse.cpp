/*
 * Parses JSON text into a value while limiting how deeply it may nest. The library's parser sends
 * events to BoundedSax, which counts open containers and passes accepted events on to the
 * library's own DOM builder. A refused event ends the parse, and Parse then turns the state left
 * in the handler, or a caught exception, into an Error. Both public functions share this path and
 * differ only in the type that holds objects.
 */
#include "common/utils/json/parse.h"

#include <spdlog/spdlog.h>

#include <new>
#include <string>

namespace vek::utils {
namespace {

// Builds the value through nlohmann's own DOM builder, counting the open
// arrays and objects; returning false from an event stops the parser at once,
// so nothing past the limit is read or built.
template <typename BasicJson>
class BoundedSax {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  // The builder writes into `root` as events arrive, so `root` must outlive this object. The false
  // stops the builder from throwing on parse errors.
  explicit BoundedSax(BasicJson& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }

  // Open runs first and the && stops on its refusal, so a container past the limit never reaches
  // the builder.
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool end_object() {
    // Closing gives the level back, so the count is of open containers and not of those seen:
    // [[],[]] runs 1, 2, 1, 2, 1, 0.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The last token is a piece of the text and may hold a secret: keep only
    // the reason and the place.
    error_ = Error(Code::kInvalidRequest, "invalid JSON",
                   fmt::format("parse error {} at byte {}", ex.id, position));
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const Error& error() const { return error_; }

 private:
  // Counts before comparing, so the 512th open container is accepted and the 513th refused. The
  // flag is needed because stopping from an event does not lead to parse_error.
  bool Open() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  Error error_{Code::kInvalidRequest, "invalid JSON"};
};

template <typename BasicJson>
Result<BasicJson> Parse(std::string_view text) {
  // Declared before the handler that refers to it, and returned only on success, so a half-built
  // value is dropped.
  BasicJson out;
  BoundedSax<BasicJson> sax(out);
  bool ok = false;
  try {
    // sax_parse is strict by default: bytes after the first complete value are an error, apart
    // from whitespace.
    ok = BasicJson::sax_parse(text, &sax);
  } catch (const std::bad_alloc&) {
    // Has to precede the std::exception handler, which would also match bad_alloc.
    return Error(Code::kInvalidRequest, "invalid JSON",
                 fmt::format("out of memory parsing {} bytes", text.size()));
  } catch (const std::exception& e) {
    return Error(Code::kInvalidRequest, "invalid JSON", e.what());
  }
  if (ok) return out;
  // Checked before sax.error(), which after a depth stop still holds its initial "invalid JSON"
  // and would hide the real reason.
  if (sax.too_deep()) {
    spdlog::warn(
        "json: refused a text of {} bytes nested deeper than {} levels",
        text.size(), kMaxJsonDepth);
    return Error(
        Code::kInvalidRequest,
        fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
  }
  return sax.error();
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

}  // namespace vek::utils
