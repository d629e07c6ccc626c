// The one copy of fmt's formatting loop for sources compiled by Clang, which
// cmake/include/fmt/format.h declares as instantiated elsewhere (under g++ the
// library's own copy serves).
#include <fmt/format.h>

VEK_FMT_SPECIALIZATIONS(template)
