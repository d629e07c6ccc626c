/*
 * Keeps the current translator in one atomic pointer that is never null: it starts at the built-in
 * default, and a null install puts that default back, so a read needs no check.
 */
#include "common/core/i18n.h"

#include <atomic>

namespace vek {
namespace {

class EmptyTranslator final : public Translator {
 public:
  std::string Translate(const Context&, std::string_view) const override {
    return "";
  }
};

const EmptyTranslator kEmpty;
std::atomic<const Translator*> g_translator{&kEmpty};

}  // namespace

const Translator& GetTranslator() { return *g_translator.load(); }
void SetTranslator(const Translator* t) { g_translator.store(t ? t : &kEmpty); }

}  // namespace vek
