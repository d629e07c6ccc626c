// Binding typed request records from the merged request parameters.
//
// A request record declares its route and binds itself with a Binder:
//
//   struct ListReq {
//     static constexpr RouteMeta kMeta{"/list", "GET", "List things"};
//     int64_t page = 0, pageSize = 0;
//     static Result<ListReq> Bind(const nlohmann::json& params) {
//       ListReq r;
//       Binder b(params);
//       b.Int("pageSize", r.pageSize).Default(20).Max(100, "page size at most
//       100"); b.Int("page", r.page).Default(1).Min(1);
//       RETURN_IF_ERROR(b.status());
//       return r;
//     }
//   };
//
// Conversion is lenient: "20" binds an integer, "true"/"1"/"false"/"0" a
// bool, a number binds text. Defaults apply only to absent fields (null
// counts as absent), never to an explicit 0 or "". Every failure is code 51
// with the rule's message, or "<field> ..." when the rule has none; the first
// failure is kept.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::web {

class Binder;

template <typename T>
class Field {
 public:
  Field(Binder& b, std::string name, T& out, bool present)
      : b_(b), name_(std::move(name)), out_(out), present_(present) {}
  Field& Default(T v) {
    if (!present_) out_ = std::move(v);
    return *this;
  }
  Field& Required(std::string message = "");
  // Numbers: the value; text and lists: the length.
  Field& Min(int64_t v, std::string message = "");
  Field& Max(int64_t v, std::string message = "");

 private:
  Binder& b_;
  std::string name_;
  T& out_;
  bool present_;
};

class Binder {
 public:
  explicit Binder(const nlohmann::json& params) : params_(params) {}

  Field<int64_t> Int(const std::string& name, int64_t& out);
  Field<double> Double(const std::string& name, double& out);
  Field<bool> Bool(const std::string& name, bool& out);
  Field<std::string> String(const std::string& name, std::string& out);
  Field<std::vector<std::string>> Strings(const std::string& name,
                                          std::vector<std::string>& out);
  Field<std::vector<int64_t>> Ints(const std::string& name,
                                   std::vector<int64_t>& out);
  // Any JSON value; a text holding JSON (a multipart or form field) is parsed.
  Field<nlohmann::json> Json(const std::string& name, nlohmann::json& out);

  // Records a failure (the first one is kept).
  void Fail(std::string message);
  Status status() const;

 private:
  const nlohmann::json* Find(const std::string& name) const;
  const nlohmann::json& params_;
  std::optional<Error> error_;
};

}  // namespace vek::web
