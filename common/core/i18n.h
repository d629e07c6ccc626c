// Translation of text keys into the language of a request context. No
// translation files ship, so the default translator answers "" and callers
// fall back to their own text.
#pragma once

#include <string>
#include <string_view>

#include "common/core/context.h"

namespace vek {

class Translator {
 public:
  virtual ~Translator() = default;
  virtual std::string Translate(const Context& ctx,
                                std::string_view key) const = 0;
};

// The installed translator (the default answers ""). Not owned by the caller.
const Translator& GetTranslator();
// Installs `t` (nullptr restores the default); `t` must outlive its use.
void SetTranslator(const Translator* t);

}  // namespace vek
