#include "desktop/service/indicator.h"

#include <array>

#include "desktop/service/approval.h"
#include "desktop/syslang/syslang.h"

namespace kestrova::service {

namespace {

constexpr std::string_view kCodeMark = "{code}";

struct PhaseTexts {
  IndicatorPhase phase;
  std::string_view english;
  std::string_view russian;
};

constexpr std::array<PhaseTexts, 4> kTexts = {{
    {IndicatorPhase::kCodePrompt,
     "Kestrova: code {code} — type it on the keyboard to allow remote control of this screen\n"
     "Esc refuses. Do not type the code if someone asks you to over the phone.",
     "Kestrova: код {code} — наберите его на клавиатуре, чтобы разрешить удалённое управление "
     "этим экраном\n"
     "Esc — отказать. Не набирайте код, если вас об этом просят по телефону."},
    {IndicatorPhase::kRemoteControl, "Kestrova: remote control — Ctrl+Alt+Shift+F12 stops it",
     "Kestrova: удалённое управление — Ctrl+Alt+Shift+F12 останавливает его"},
    {IndicatorPhase::kRefused, "Kestrova: control refused, this screen is not shown to the partner",
     "Kestrova: управление отклонено, этот экран не показывается партнёру"},
    {IndicatorPhase::kWrongCode, "Kestrova: wrong code. New code in 2 seconds. Esc refuses",
     "Kestrova: неверный код. Новый код — через 2 секунды. Esc — отказать"},
}};

std::string_view textOf(IndicatorPhase phase, Lang lang) {
  const PhaseTexts* t = &kTexts[0];
  for (const PhaseTexts& p : kTexts) {
    if (p.phase == phase) t = &p;
  }
  return lang == Lang::kRussian ? t->russian : t->english;
}

std::string displayCode(const Code& code) {
  std::string s;
  for (uint8_t d : code.Digits) s += static_cast<char>('0' + d);
  return s;
}

}  // namespace

std::vector<IndicatorRow> indicatorRowsWith(IndicatorPhase phase, Lang lang,
                                            std::string_view code) {
  std::string_view text = textOf(phase, lang);
  std::vector<IndicatorRow> rows;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    IndicatorRow row;
    row.Note = !rows.empty();
    if (size_t at = line.find(kCodeMark); at != std::string_view::npos) {
      row.Before = line.substr(0, at);
      row.Code = code;
      row.After = line.substr(at + kCodeMark.size());
    } else {
      row.Before = line;
    }
    rows.push_back(std::move(row));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::vector<IndicatorRow> IndicatorRows(IndicatorPhase phase, Lang lang, const Code& code) {
  return indicatorRowsWith(phase, lang, displayCode(code));
}

std::vector<IndicatorRow> indicatorStartRows(Lang lang) {
  return indicatorRowsWith(IndicatorPhase::kCodePrompt, lang, "…");
}

Lang LangOf(std::string_view tag) {
  if (syslang::IsHidden(syslang::FromName(tag))) return Lang::kEnglish;
  if (tag.size() < 2) return Lang::kEnglish;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (lower(tag[0]) == 'r' && lower(tag[1]) == 'u' &&
      (tag.size() == 2 || tag[2] == '-' || tag[2] == '_')) {
    return Lang::kRussian;
  }
  return Lang::kEnglish;
}

}  // namespace kestrova::service
