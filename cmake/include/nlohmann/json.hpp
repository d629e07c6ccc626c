// Stands in front of the system's <nlohmann/json.hpp> (this folder comes
// first on every target's include path): includes it, then declares the
// specializations that nearly every source uses as instantiated elsewhere,
// in cmake/instances/json_instances.cpp. Without this each of the few
// hundred sources that touch JSON compiled its own copy of the document
// type, its serializer and its parsers (an eighth of the sanitizer tree's
// object code was such copies). What the code does is unchanged: only where
// the compiler emits these functions. A specialization is listed here only
// when all of its members compile for the default document type.
#pragma once

#include_next <nlohmann/json.hpp>
#include <string>

// One list for both sides: `extern template` here, `template` in the source
// that instantiates them, so the two cannot drift apart.
#define VEK_JSON_SPECIALIZATIONS(kind)                                         \
  NLOHMANN_JSON_NAMESPACE_BEGIN                                                \
  kind class basic_json<>;                                                     \
  namespace detail {                                                           \
  kind class serializer<json>;                                                 \
  kind class json_sax_dom_parser<json>;                                        \
  kind class json_sax_dom_callback_parser<json>;                               \
  kind class lexer<json, iterator_input_adapter<const char*>>;                 \
  kind class parser<json, iterator_input_adapter<const char*>>;                \
  kind class lexer<json, iterator_input_adapter<std::string::const_iterator>>; \
  kind class parser<json,                                                      \
                    iterator_input_adapter<std::string::const_iterator>>;      \
  }                                                                            \
  NLOHMANN_JSON_NAMESPACE_END

VEK_JSON_SPECIALIZATIONS(extern template)
