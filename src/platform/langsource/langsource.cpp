#include "platform/langsource/langsource.h"

#include <cstdlib>
#include <utility>

namespace kestrova::langsource {
namespace {

std::string CutCodesetAndModifier(std::string_view name) {
  size_t end = name.find_first_of(".@");
  return std::string(name.substr(0, end));
}

}  // namespace

Lookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvSource::EnvSource(Lookup lookup) : lookup_(std::move(lookup)) {
  if (!lookup_) lookup_ = ProcessEnvironment();
}

std::optional<std::string> EnvSource::PreferredName() {
  std::string locale;
  for (std::string_view var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> v = lookup_(var);
    if (v && !v->empty()) {
      locale = std::move(*v);
      break;
    }
  }
  std::string base = CutCodesetAndModifier(locale);
  if (!base.empty() && base != "C" && base != "POSIX") {
    if (std::optional<std::string> language = lookup_("LANGUAGE")) {
      std::string_view rest = *language;
      while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string entry = CutCodesetAndModifier(rest.substr(0, colon));
        if (!entry.empty()) return entry;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  if (base.empty()) return std::nullopt;
  return base;
}

std::unique_ptr<Source> NewSystem() { return std::make_unique<EnvSource>(); }

}  // namespace kestrova::langsource
