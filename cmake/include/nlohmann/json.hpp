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

NLOHMANN_JSON_NAMESPACE_BEGIN
extern template class basic_json<>;
namespace detail {
extern template class serializer<json>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_callback_parser<json>;
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class lexer<
    json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<
    json, iterator_input_adapter<std::string::const_iterator>>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END
