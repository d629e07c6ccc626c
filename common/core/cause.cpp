/*
 * Builds errors whose client message ends in a short reason, while the full detail goes to the
 * cause for the log. Each WithPlainCause overload reduces its input (a system error, an errno
 * value, an inner error) to that reason, and the text is put together in Joined.
 */
#include "common/core/cause.h"

#include <utility>

namespace vek {
namespace {

Error Joined(Code code, std::string_view text, const std::string& plain,
             std::string cause) {
  std::string message =
      text.empty() ? std::string(CodeText(code)) : std::string(text);
  if (!plain.empty()) message += ": " + plain;
  return Error(code, std::move(message), std::move(cause));
}

}  // namespace

std::string PlainCause(std::error_code ec) {
  if (!ec) return "";
  const std::error_condition cond = ec.default_error_condition();
  // A system category errno known to the standard library maps to the generic category here; one
  // it can't map keeps its own category and gets the fixed text.
  if (cond.category() != std::generic_category()) {
    return std::string(CodeText(Code::kUnknown));
  }
  return std::generic_category().message(cond.value());
}

std::string PlainCause(int errno_value) {
  return PlainCause(std::error_code(errno_value, std::generic_category()));
}

Error WithPlainCause(Code code, std::string_view text, std::error_code ec,
                     std::string cause) {
  if (cause.empty() && ec) cause = ec.message();
  return Joined(code, text, PlainCause(ec), std::move(cause));
}

Error WithPlainCause(Code code, std::string_view text, int errno_value,
                     std::string cause) {
  return WithPlainCause(code, text,
                        std::error_code(errno_value, std::generic_category()),
                        std::move(cause));
}

Error WithPlainCause(Code code, std::string_view text, const Error& inner) {
  return Joined(code, text, inner.message, inner.ToString());
}

}  // namespace vek
