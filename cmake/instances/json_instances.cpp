// The one copy of the JSON specializations that cmake/include/nlohmann/
// json.hpp declares as instantiated elsewhere.
#include <nlohmann/json.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
template class basic_json<>;
namespace detail {
template class serializer<json>;
template class json_sax_dom_parser<json>;
template class json_sax_dom_callback_parser<json>;
template class lexer<json, iterator_input_adapter<const char*>>;
template class parser<json, iterator_input_adapter<const char*>>;
template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<json,
                      iterator_input_adapter<std::string::const_iterator>>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END
