// Language names from the settings and the environment: a normalised tag is empty or 2-3
// letters a-z and normalising it again gives the same; the environment's answer never holds
// a codeset or a modifier and gives a tag only through the same normalisation.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "desktop/syslang/syslang.h"
#include "fuzz/fuzz_util.h"
#include "platform/langsource/langsource.h"

namespace {

bool ValidTag(const std::string& t) {
  if (t.empty()) return true;
  if (t.size() < 2 || t.size() > 3) return false;
  for (char c : t)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sl = kestrova::syslang;
  const std::string_view in = kestrova::fuzz::AsText(data, size);
  const std::string tag = sl::FromName(in);
  FUZZ_CHECK(ValidTag(tag), tag);
  FUZZ_CHECK(sl::FromName(tag) == tag, tag);

  // The input as LC_ALL, LC_MESSAGES, LANG and LANGUAGE, cut at 0xFF bytes.
  auto parts = kestrova::fuzz::Split(in, "\xff");
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> env;
  for (size_t i = 0; i < parts.size() && i < 4; ++i) env[names[i]] = std::string(parts[i]);
  kestrova::langsource::EnvSource src([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  std::optional<std::string> preferred = src.PreferredName();
  if (preferred) {
    FUZZ_CHECK(!preferred->empty(), in);
    FUZZ_CHECK(preferred->find_first_of(".@") == std::string::npos, *preferred);
  }
  const std::string t = sl::Tag(src);
  FUZZ_CHECK(ValidTag(t) && t == (preferred ? sl::FromName(*preferred) : ""), t);
  return 0;
}
