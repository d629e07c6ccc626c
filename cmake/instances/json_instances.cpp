// The one copy of the JSON specializations that cmake/include/nlohmann/
// json.hpp declares as instantiated elsewhere.
#include <nlohmann/json.hpp>

VEK_JSON_SPECIALIZATIONS(template)
