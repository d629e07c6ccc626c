/*
 * Looks up codes in switches generated from the VEK_ERROR_CODES table, so a new row there is
 * enough for both functions. Two rows with the same number would not compile, as case labels must
 * differ.
 */
#include "common/core/error.h"

namespace vek {

std::string_view CodeText(Code code) {
  switch (code) {
#define VEK_ERROR_CASE(name, number, text) \
  case Code::name:                         \
    return text;
    VEK_ERROR_CODES(VEK_ERROR_CASE)
#undef VEK_ERROR_CASE
  }
  return "Unknown Error";
}

bool IsKnownCode(int code) {
  switch (code) {
#define VEK_ERROR_KNOWN(name, number, text) case number:
    VEK_ERROR_CODES(VEK_ERROR_KNOWN)
#undef VEK_ERROR_KNOWN
    return true;
  }
  return false;
}

std::string Error::ToString() const {
  if (cause.empty()) return message;
  return message + ": " + cause;
}

void Panic(std::string message) { throw PanicError(message); }

}  // namespace vek
