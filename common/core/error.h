// Coded errors and results.
//
// Every fallible function returns a Result<T> (or Status): the value, or an
// Error {code, message, cause}. `message` is what the client sees; `cause` is
// internal detail for the log (errno, a path, a library's message) and never
// holds a secret. Ordinary failures never travel as exceptions: only
// programming errors throw, as PanicError.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vek {

// X(name, code, default text). The one table of every code the system answers.
#define VEK_ERROR_CODES(X)                                        \
  X(kOk, 0, "OK")                                                 \
  X(kInternalError, 50, "Internal Error")                         \
  X(kValidationFailed, 51, "Validation Failed")                   \
  X(kDbOperationError, 52, "Database Operation Error")            \
  X(kInvalidParameter, 53, "Invalid Parameter")                   \
  X(kMissingParameter, 54, "Missing Parameter")                   \
  X(kInvalidOperation, 55, "Invalid Operation")                   \
  X(kInvalidConfiguration, 56, "Invalid Configuration")           \
  X(kMissingConfiguration, 57, "Missing Configuration")           \
  X(kNotImplemented, 58, "Not Implemented")                       \
  X(kNotSupported, 59, "Not Supported")                           \
  X(kOperationFailed, 60, "Operation Failed")                     \
  X(kNotAuthorized, 61, "Not Authorized")                         \
  X(kSecurityReason, 62, "Security Reason")                       \
  X(kServerBusy, 63, "Server Is Busy")                            \
  X(kUnknown, 64, "Unknown Error")                                \
  X(kNotFound, 65, "Not Found")                                   \
  X(kInvalidRequest, 66, "Invalid Request")                       \
  X(kInternalPanic, 68, "Internal Panic")                         \
  X(kBusinessValidationFailed, 300, "Business Validation Failed") \
  X(kOperationTimeout, 1002, "Operation Timeout")                 \
  X(kPreconditionFailed, 1003, "Precondition Failed")             \
  X(kTokenExpired, 10001, "Token Expired")

enum class Code : int {
#define VEK_ERROR_ENUM(name, code, text) name = code,
  VEK_ERROR_CODES(VEK_ERROR_ENUM)
#undef VEK_ERROR_ENUM
};

// The default text of a code; "Unknown Error" for a number outside the table.
std::string_view CodeText(Code code);
// True when `code` is one of the table's codes.
bool IsKnownCode(int code);

struct Error {
  Code code = Code::kInternalError;
  std::string message;  // shown to the client; the code's text when empty
  std::string cause;    // for the log only

  Error() = default;
  explicit Error(Code c) : code(c), message(CodeText(c)) {}
  Error(Code c, std::string msg, std::string cause_text = {})
      : code(c),
        message(msg.empty() ? std::string(CodeText(c)) : std::move(msg)),
        cause(std::move(cause_text)) {}

  int code_number() const { return static_cast<int>(code); }
  // "message" or "message: cause", for log lines.
  std::string ToString() const;
  bool operator==(const Error&) const = default;
};

// Builds an Error with a formatted message.
template <typename... Args>
Error Errorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(code, fmt::format(f, std::forward<Args>(args)...));
}

// std::expected with [[nodiscard]] (g++ 12's is not).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
  Result(Base b) : Base(std::move(b)) {}                  // NOLINT
};

using Status = Result<void>;
inline Status OkStatus() { return {}; }

// Mapping the error of a layer below to the code this caller answers with.
//
// The one decision: a mapped error wraps. The client sees the new code's own
// text, and the whole inner error (its message and its cause) is kept as the
// cause for the log. The inner message was written for another caller; the
// code's text is what this one means. Where the behaviour asks for the
// failure's own text as the message ("code 50 with its text"), kKeepText
// keeps the inner message, which is client text by the rule of
// Error::message, and its cause; nothing of the log's detail reaches the
// client either way.
enum class MappedText { kCodeText, kKeepText };

inline Error ErrorAs(Code code, const Error& inner,
                     MappedText text = MappedText::kCodeText) {
  if (text == MappedText::kKeepText) {
    return Error(code, inner.message, inner.cause);
  }
  return Error(code, "", inner.ToString());
}

// The mapping of most failures below a service (the database, the memory
// store, a lock): kInternalError wrapping `inner`.
inline Error InternalError(const Error& inner) {
  return ErrorAs(Code::kInternalError, inner);
}

// Programming errors only: a service used before registration, a broken
// invariant, the Must... forms. The request runner answers it with code 68 and
// its message; a thread entry logs it; the start-up aborts with it.
class PanicError : public std::logic_error {
 public:
  explicit PanicError(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void Panic(std::string message);

template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  Panic(fmt::format(f, std::forward<Args>(args)...));
}

// Unwraps a result or panics with its error: for the Must... forms.
template <typename T>
T MustValue(Result<T> r) {
  if (!r) Panic(r.error().ToString());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vek

#define VEK_CONCAT_INNER(a, b) a##b
#define VEK_CONCAT(a, b) VEK_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    auto&& vek_status_ = (expr);                                           \
    if (!vek_status_) return ::vek::Error(std::move(vek_status_).error()); \
  } while (0)

// `lhs = value of expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(VEK_CONCAT(vek_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                     \
  if (!tmp) return ::vek::Error(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// RETURN_IF_ERROR with the error mapped by ErrorAs(code, error[, text]).
#define RETURN_IF_ERROR_AS(expr, code, ...)                                  \
  do {                                                                       \
    auto&& vek_status_ = (expr);                                             \
    if (!vek_status_) {                                                      \
      return ::vek::ErrorAs((code),                                          \
                            vek_status_.error() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                        \
  } while (0)

// ASSIGN_OR_RETURN with the error mapped by ErrorAs(code, error[, text]).
#define ASSIGN_OR_RETURN_AS(lhs, expr, code, ...)                        \
  ASSIGN_OR_RETURN_AS_IMPL(VEK_CONCAT(vek_result_, __LINE__), lhs, expr, \
                           code __VA_OPT__(, ) __VA_ARGS__)
#define ASSIGN_OR_RETURN_AS_IMPL(tmp, lhs, expr, code, ...)                \
  auto tmp = (expr);                                                       \
  if (!tmp) {                                                              \
    return ::vek::ErrorAs((code), tmp.error() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                        \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<vek::Error> : fmt::formatter<std::string> {
  auto format(const vek::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.ToString(), ctx);
  }
};
