// Forced into every translation unit that uses the generated messages when
// the tree is built with ThreadSanitizer.
//
// protobuf's map_field.h gives MapFieldBase two extra members when
// __SANITIZE_THREAD__ is defined. The installed libprotobuf is built without
// the sanitizer, so instrumented code and the library would disagree on the
// layout of every map field: reflection over a map (the UTF-8 walk before
// encoding, text printing) then reads the wrong member and crashes. Reading
// the header once with the macro hidden keeps the layout the library's.
#ifndef VEK_MESSAGES_PROTOBUF_TSAN_ABI_H_
#define VEK_MESSAGES_PROTOBUF_TSAN_ABI_H_

// The standard library's configuration is read first, with the macro still
// defined, so that its own sanitizer annotations stay on.
#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")

#endif  // VEK_MESSAGES_PROTOBUF_TSAN_ABI_H_
