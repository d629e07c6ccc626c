#include "internal/location/logic/pos_json.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "common/core/error.h"
#include "common/utils/json/escape.h"

namespace vek::location {

namespace {

// nlohmann's own serialiser over a per-thread scratch text, so that numbers
// and strings come out exactly as the standard encoder writes them, without
// a new text per value.
struct Dumper {
  std::string scratch;
  nlohmann::detail::serializer<Json> ser{
      nlohmann::detail::output_adapter<char, std::string>(scratch), ' ',
      Json::error_handler_t::replace};

  void Append(std::string& out, const Json& v) {
    scratch.clear();
    ser.dump(v, false, false, 0);
    utils::AppendStandardEscaped(out, scratch);
  }
};

Dumper& ThreadDumper() {
  thread_local Dumper dumper;
  return dumper;
}

// Printable ASCII that neither JSON nor the HTML escaping changes.
bool Plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' ||
        c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

}  // namespace

void PosJsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (has_element_[depth_ - 1]) out_ += ',';
  has_element_[depth_ - 1] = true;
}

void PosJsonWriter::Open() {
  // The messages nest a few levels; deeper values are written whole by
  // Value, so running out of levels is a programming error.
  if (depth_ == has_element_.size()) throw PanicError("pos json too deep");
  has_element_[depth_++] = false;
}

void PosJsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  Open();
}

void PosJsonWriter::EndObject() {
  out_ += '}';
  --depth_;
}

void PosJsonWriter::BeginList() {
  Separate();
  out_ += '[';
  Open();
}

void PosJsonWriter::EndList() {
  out_ += ']';
  --depth_;
}

void PosJsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  after_key_ = true;
}

void PosJsonWriter::String(std::string_view s) {
  Separate();
  AppendString(s);
}

void PosJsonWriter::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void PosJsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void PosJsonWriter::Double(double v) {
  Separate();
  AppendDouble(v);
}

void PosJsonWriter::AppendDouble(double v) {
  if (!std::isfinite(v)) {
    ok_ = false;
    return;
  }
  // The digits and the form of nlohmann's own float output.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void PosJsonWriter::AppendString(std::string_view s) {
  if (Plain(s)) {
    out_ += '"';
    out_ += s;
    out_ += '"';
    return;
  }
  ThreadDumper().Append(out_, Json(std::string(s)));
}

void PosJsonWriter::Value(const Json& v) {
  Separate();
  AppendValue(v);
}

// The tree written as nlohmann's compact dump writes it (objects in their
// own, sorted, key order), with the standard escaping of strings. A
// non-finite number makes the writer fail; the rest of the text is then
// dropped by the caller, so writing stops there.
void PosJsonWriter::AppendValue(const Json& v) {
  char buf[24];
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out_ += "null";
      return;
    case Json::value_t::boolean:
      out_ += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out_.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out_.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      AppendDouble(v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out_ += '[';
      bool first = true;
      for (const Json& e : v.get_ref<const Json::array_t&>()) {
        if (!first) out_ += ',';
        first = false;
        AppendValue(e);
        if (!ok_) return;
      }
      out_ += ']';
      return;
    }
    case Json::value_t::object: {
      out_ += '{';
      bool first = true;
      for (const auto& [key, e] : v.get_ref<const Json::object_t&>()) {
        if (!first) out_ += ',';
        first = false;
        AppendString(key);
        out_ += ':';
        AppendValue(e);
        if (!ok_) return;
      }
      out_ += '}';
      return;
    }
    case Json::value_t::binary:
      ThreadDumper().Append(out_, v);
      return;
  }
}

void PosJsonWriter::Doubles(const std::vector<double>& v) {
  BeginList();
  for (double d : v) Double(d);
  EndList();
}

void PosJsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
}

bool IsEmptyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::binary:
      return v.get_binary().empty();
  }
  return true;
}

}  // namespace vek::location
