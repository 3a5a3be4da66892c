#include "desktop/service/indicator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/service/approval.h"

namespace kestrova::service {
namespace {

using ::testing::ElementsAre;

IndicatorRow Row(std::string before, std::string code = "", std::string after = "",
                 bool note = false) {
  return IndicatorRow{std::move(before), std::move(code), std::move(after), note};
}

TEST(IndicatorTest, RowsByPhaseAndLanguage) {
  const Code code{{0, 4, 2}};
  EXPECT_THAT(
      IndicatorRows(IndicatorPhase::kCodePrompt, Lang::kEnglish, code),
      ElementsAre(Row("Kestrova: code ", "042",
                      " — type it on the keyboard to allow remote control of this screen"),
                  Row("Esc refuses. Do not type the code if someone asks you to over the phone.",
                      "", "", true)));
  EXPECT_THAT(indicatorStartRows(Lang::kRussian),
              ElementsAre(Row("Kestrova: код ", "…",
                              " — наберите его на клавиатуре, чтобы разрешить удалённое "
                              "управление этим экраном"),
                          Row("Esc — отказать. Не набирайте код, если вас об этом просят по "
                              "телефону.",
                              "", "", true)));
  struct Case {
    IndicatorPhase phase;
    Lang lang;
    const char* text;
  };
  const Case cases[] = {
      {IndicatorPhase::kRemoteControl, Lang::kEnglish,
       "Kestrova: remote control — Ctrl+Alt+Shift+F12 stops it"},
      {IndicatorPhase::kRemoteControl, Lang::kRussian,
       "Kestrova: удалённое управление — Ctrl+Alt+Shift+F12 останавливает его"},
      {IndicatorPhase::kRefused, Lang::kEnglish,
       "Kestrova: control refused, this screen is not shown to the partner"},
      {IndicatorPhase::kRefused, Lang::kRussian,
       "Kestrova: управление отклонено, этот экран не показывается партнёру"},
      {IndicatorPhase::kWrongCode, Lang::kEnglish,
       "Kestrova: wrong code. New code in 2 seconds. Esc refuses"},
      {IndicatorPhase::kWrongCode, Lang::kRussian,
       "Kestrova: неверный код. Новый код — через 2 секунды. Esc — отказать"},
      // Unknown languages speak English.
      {IndicatorPhase::kRefused, static_cast<Lang>(7),
       "Kestrova: control refused, this screen is not shown to the partner"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(IndicatorRows(c.phase, c.lang, code), ElementsAre(Row(c.text))) << c.text;
  }
  // An unknown phase shows the code prompt.
  EXPECT_EQ(IndicatorRows(static_cast<IndicatorPhase>(9), Lang::kEnglish, code),
            IndicatorRows(IndicatorPhase::kCodePrompt, Lang::kEnglish, code));
}

TEST(IndicatorTest, LangOf) {
  for (const char* tag : {"en-US", "ru", "ru-RU", "RU_ru", "rux", "", "r", "de"}) {
    EXPECT_EQ(LangOf(tag), Lang::kEnglish) << tag;
  }
}

}  // namespace
}  // namespace kestrova::service
