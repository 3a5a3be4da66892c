#include "platform/langsource/langsource.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrova::langsource {
namespace {

Lookup FromMap(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvSourceTest, AnswersTheNameGettextWouldChoose) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"LANGUAGE", "de:en"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
      {{{"LANGUAGE", "de"}, {"LANG", "C"}}, "C"},
      {{{"LANGUAGE", "de"}, {"LANG", "POSIX"}}, "POSIX"},
      {{{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, "C"},
      {{{"LANGUAGE", "de"}}, std::nullopt},  // no message locale: LANGUAGE is ignored
      {{{"LC_ALL", "sr_RS@latin"}}, "sr_RS"},
      {{{"LANG", "C.UTF-8"}}, "C"},
      {{{"LC_ALL", "uk_UA.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "uk_UA"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "de_DE"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ""}}, "fr_FR"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", "::pt_BR.UTF-8:en"}}, "pt_BR"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ":"}}, "fr_FR"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    EnvSource src(FromMap(c.env));
    EXPECT_EQ(src.PreferredName(), c.want);
    EXPECT_EQ(src.DefaultLanguageID(), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrova::langsource
