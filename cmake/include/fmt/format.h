// Stands in front of the system's <fmt/format.h> (this folder comes first on
// every target's include path). fmt 9 defines its formatting loop,
// detail::vformat_to<char>, in this header without declaring that a compiled
// copy exists, so every source that logs (spdlog calls it from a template)
// compiled the whole formatting machinery again: about a thousand functions
// and several seconds of each sanitizer compile. The declaration below makes
// those sources call one copy: the shared library's under g++, and under
// Clang cmake/instances/fmt_instances.cpp's, because Clang mangles the
// function's dependent parameter type differently from the g++ that built
// the library, so it would not find the library's symbol.
#pragma once

#include_next <fmt/format.h>

#if !defined(FMT_HEADER_ONLY)
#if defined(__clang__)
#define VEK_FMT_VFORMAT_TO_API
#else
#define VEK_FMT_VFORMAT_TO_API FMT_API
#endif
#define VEK_FMT_SPECIALIZATIONS(kind)                                          \
  FMT_BEGIN_NAMESPACE                                                          \
  namespace detail {                                                           \
  kind VEK_FMT_VFORMAT_TO_API void vformat_to<char>(                           \
      buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, \
      locale_ref);                                                             \
  }                                                                            \
  FMT_END_NAMESPACE
VEK_FMT_SPECIALIZATIONS(extern template)
#endif
