/*
 * Reads settings through the cache, redacts URLs for logs, encodes base64 and gives background
 * tasks a stoppable wait. A missing setting, a null value or a member of another type comes back
 * as an empty result, while a failed query stays an error. TaskWaiter keeps one flag under its
 * mutex that nothing clears, so one Stop also ends later waits.
 */
#include "internal/open_api/logic/support.h"

#include <openssl/evp.h>

#include "internal/service/services.h"

namespace vek::open_api {

SettingReader CacheSettingReader() {
  // The service is looked up on each read, so the reader itself holds no state.
  return [](const Context& ctx,
            const std::string& key) -> Result<std::optional<Json>> {
    system::QueryConfigOutput out;
    Status st = service::Config().QueryCacheConfig(ctx, {{key}, ""}, out);
    if (!st) return std::move(st).error();
    for (auto& r : out.records) {
      if (r.key == key && !r.value.is_null())
        return std::optional<Json>(std::move(r.value));
    }
    return std::optional<Json>();
  };
}

std::string StringMember(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool HasUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end - start);
  return authority.find('@') != std::string_view::npos;
}

std::string RedactUrl(std::string_view url) {
  std::string out;
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  out.append(url.substr(0, start));
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' splits, so a password containing one is hidden whole: "u:p@q@h" becomes "…@h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.append("…@");
    authority.remove_prefix(at + 1);
  }
  out.append(authority);
  std::string_view rest = url.substr(end);
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
  } else {
    out.append(rest.substr(0, q + 1));
    out.append("…");
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 2 bytes need 4 + 1, and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool TaskWaiter::Wait(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  const auto deadline =
      clock_.MonotonicNow() +
      std::chrono::duration_cast<Clock::Monotonic::duration>(d);
  WaitUntil(clock_, cv_, lock, deadline, [this] { return stopped_; });
  return !stopped_;
}

void TaskWaiter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool TaskWaiter::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace vek::open_api
