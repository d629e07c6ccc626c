#include "common/core/log.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vek::log {
namespace {

// A call's format and arguments, formatted by the logger as its one "{}"
// argument: the logger's own formatting path then runs (the level check
// first, formatting into its buffer, a failure to its error handler).
struct Packed {
  fmt::string_view format;
  fmt::format_args args;
};

spdlog::source_loc Loc(const Site& site) {
  return spdlog::source_loc{site.file, site.line, site.function};
}

spdlog::level::level_enum SpdLevel(Level level) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

}  // namespace
}  // namespace vek::log

template <>
struct fmt::formatter<vek::log::Packed> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vek::log::Packed& p, fmt::format_context& ctx) const {
    return fmt::vformat_to(ctx.out(), p.format, p.args);
  }
};

namespace vek::log {

static_assert(static_cast<int>(Level::kDebug) == spdlog::level::debug);
static_assert(static_cast<int>(Level::kInfo) == spdlog::level::info);
static_assert(static_cast<int>(Level::kWarn) == spdlog::level::warn);
static_assert(static_cast<int>(Level::kError) == spdlog::level::err);

void VWrite(Level level, const Site& site, fmt::string_view format,
            fmt::format_args args) {
  spdlog::default_logger_raw()->log(Loc(site), SpdLevel(level), "{}",
                                    Packed{format, args});
}

void Write(Level level, const Site& site, std::string_view text) {
  spdlog::default_logger_raw()->log(
      Loc(site), SpdLevel(level),
      spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace vek::log
