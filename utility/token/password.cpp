/*
 * Hashes passwords with bcrypt through the system's crypt interface and checks them by hashing
 * again. A stored hash carries its own version, cost and salt, so VerifyPassword passes the whole
 * hash back as the setting and compares the output with it.
 */
#include "utility/token/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vek::token {

namespace {

bool IsBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") ||
         hash.starts_with("$2y$");
}

// crypt_data is large (tens of KiB): keep it off the stack.
std::unique_ptr<crypt_data> NewWorkArea() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos)
    return Error(Code::kInvalidParameter, "password holds a NUL byte");
  // bcrypt's cost is a base-2 logarithm: each step up doubles the time a hash takes.
  if (cost < 4 || cost > 31)
    return Error(Code::kInvalidParameter, "bcrypt cost out of range");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // NULL random bytes: libxcrypt draws the salt from the system's source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0,
                       salt, sizeof salt) == nullptr) {
    return Error(Code::kInternalError, "",
                 std::string("crypt_gensalt: ") + std::strerror(errno));
  }
  auto data = NewWorkArea();
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // Failure can show as a null pointer or as a string starting with '*', which no bcrypt hash
  // does.
  if (out == nullptr || out[0] == '*') {
    return Error(Code::kInternalError, "",
                 std::string("crypt: ") + std::strerror(errno));
  }
  // The result lies inside the work area, so it is copied before data is freed.
  return std::string(out);
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (!IsBcrypt(hash) || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos)
    return false;
  auto data = NewWorkArea();
  const std::string pw(password);
  // crypt_rn needs NUL-terminated strings, which a string_view does not promise.
  const std::string setting(hash);
  const char* out =
      crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  const size_t len = std::strlen(out);
  return len == setting.size() && CRYPTO_memcmp(out, setting.data(), len) == 0;
}

}  // namespace vek::token
