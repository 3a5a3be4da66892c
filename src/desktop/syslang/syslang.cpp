#include "desktop/syslang/syslang.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace kestrova::syslang {
namespace {

struct Primary {
  uint16_t id;
  std::string_view tag;
};

constexpr std::array<Primary, 10> kPrimaryTable = {{
    {0x02, "bg"},
    {0x04, "zh"},
    {0x07, "de"},
    {0x09, "en"},
    {0x0A, "es"},
    {0x0D, "he"},
    {0x11, "ja"},
    {0x19, "ru"},
    {0x1F, "tr"},
    {0x22, "uk"},
}};

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string FromName(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  // "_" counts as "-", so the primary part ends at the first of either.
  name = name.substr(0, name.find_first_of("-_"));
  if (name.size() < 2 || name.size() > 3) return "";
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return "";
    out.push_back(c);
  }
  return out;
}

std::string_view PrimaryTag(uint16_t languageID) {
  uint16_t primary = languageID & 0x3FF;
  for (const Primary& p : kPrimaryTable) {
    if (p.id == primary) return p.tag;
  }
  return "";
}

std::string Tag(langsource::Source& source) {
  if (std::optional<std::string> preferred = source.PreferredName()) {
    std::string tag = FromName(*preferred);
    if (!tag.empty()) return tag;
  }
  if (std::optional<uint16_t> id = source.DefaultLanguageID()) return std::string(PrimaryTag(*id));
  return "";
}

std::string Tag() {
  std::unique_ptr<langsource::Source> source = langsource::NewSystem();
  return Tag(*source);
}

bool IsHidden(std::string_view tag) { return tag == "ru"; }

}  // namespace kestrova::syslang
