// Stands in front of libstdc++ 12's <bits/stl_tempbuf.h> (this folder comes
// first on every target's include path). Under C++23 that header's own
// std::stable_sort and std::inplace_merge helpers call
// std::get_temporary_buffer, which the same library marks deprecated, and
// Clang reports the library's call at every instantiation from our code;
// newer libstdc++ releases wrap the call in the same pragma. Only the
// library's own lines are covered: a deprecated call in our code is still
// reported by both compilers.
#pragma once

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include_next <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#else
#include_next <bits/stl_tempbuf.h>
#endif
