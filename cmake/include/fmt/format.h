// Stands in front of the system's <fmt/format.h> (this folder comes first on
// every target's include path). fmt 9 defines its formatting loop,
// detail::vformat_to<char>, in this header without declaring that its shared
// library already holds it, so every source that logs (spdlog calls it from
// a template) compiled the whole formatting machinery again: about a
// thousand functions and several seconds of each sanitizer compile. The
// declaration below makes those sources call the library's copy.
#pragma once

#include_next <fmt/format.h>

#if !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(
    buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
    locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
