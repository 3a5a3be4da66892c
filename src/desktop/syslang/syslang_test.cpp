#include "desktop/syslang/syslang.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/langsource/fake.h"

namespace kestrova::syslang {
namespace {

TEST(SyslangTest, FromNameKeepsTheLetterPrimarySubtag) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" pt_BR ", "pt"}, {"EN-us", "en"}, {"zh-Hans", "zh"}, {"fil-PH", "fil"}, {"\tde\n", "de"},
      {"uk", "uk"},      {"x", ""},       {"english", ""},   {"e1", ""},        {"", ""},
      {"  ", ""},        {"-en", ""},     {"é", ""},         {"d e", ""},       {"DE_de-x", "de"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FromName(in), want) << '"' << in << '"';
}

TEST(SyslangTest, TagAsksThePreferredNameThenTheLanguageIdentifier) {
  struct Case {
    std::optional<std::string> preferred;
    std::optional<uint16_t> id;
    std::string want;
  };
  const Case cases[] = {
      {"uk-UA", 0x07, "uk"},
      {std::nullopt, 0x22, "uk"},
      {std::nullopt, 0x0422, "uk"},  // sublanguage bits are ignored
      {"english", 0x0409, "en"},     // an unreadable name falls through
      {std::nullopt, 0x16, ""},      // not in the table
      {std::nullopt, std::nullopt, ""},
      {"C", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("<none>") + " / " + std::to_string(c.id.value_or(0)));
    langsource::FakeSource src(c.preferred, c.id);
    EXPECT_EQ(Tag(src), c.want);
  }
}

TEST(SyslangTest, TagOnTheEnvironmentSource) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"LANGUAGE", "de:en"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
      {{{"LANGUAGE", "de"}, {"LANG", "C"}}, ""},
      {{{"LC_ALL", "sr_RS@latin"}}, "sr"},
      {{{"LANG", "C.UTF-8"}}, ""},
  };
  for (const Case& c : cases) {
    langsource::EnvSource src([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(Tag(src), c.want);
  }
}

TEST(SyslangTest, PrimaryTableAndHiddenSet) {
  const std::pair<uint16_t, std::string_view> table[] = {
      {0x02, "bg"}, {0x04, "zh"}, {0x07, "de"}, {0x09, "en"}, {0x0A, "es"},
      {0x0D, "he"}, {0x11, "ja"}, {0x19, "ru"}, {0x1F, "tr"}, {0x22, "uk"},
  };
  for (const auto& [id, tag] : table) EXPECT_EQ(PrimaryTag(id), tag);
  EXPECT_EQ(PrimaryTag(0), "");
  EXPECT_EQ(PrimaryTag(0x0C), "");
  EXPECT_TRUE(IsHidden("ru"));
  for (std::string_view tag : {"", "en", "uk", "RU", "ru-RU", "be"}) EXPECT_FALSE(IsHidden(tag));
}

}  // namespace
}  // namespace kestrova::syslang
