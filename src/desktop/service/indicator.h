// The bar at the top of the secure display that tells the person at the computer what the
// helper is doing: the code to type, that the screen is under remote control, that control
// was refused, or that a wrong code was typed. Its texts, their two languages and the choice
// of language live here; the window itself is drawn by the platform layer on a thread of its
// own (platform/x11/securebar.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/service/protocol.h"

namespace kestrova::service {

struct Code;

// What the bar says.
enum class IndicatorPhase : uint8_t {
  kCodePrompt = 0,
  kRemoteControl = 1,
  kRefused = 2,
  kWrongCode = 3,
};

// One line of the bar: Before, then Code in the code's own face and colour, then After. A
// note is a secondary line, smaller and dimmer.
struct IndicatorRow {
  std::string Before;
  std::string Code;
  std::string After;
  bool Note = false;
  bool operator==(const IndicatorRow&) const = default;
};

// The rows of a phase in a language with the code text in place of "{code}". A phase or a
// language without texts falls back to the code prompt, respectively English.
std::vector<IndicatorRow> indicatorRowsWith(IndicatorPhase phase, Lang lang, std::string_view code);
// The same with the code's three digits written without separators.
std::vector<IndicatorRow> IndicatorRows(IndicatorPhase phase, Lang lang, const Code& code);
// The code prompt shown before the first code exists ("…" in place of the code).
std::vector<IndicatorRow> indicatorStartRows(Lang lang);

// The bar's language for a language tag: English unless the tag names Russian and Russian
// texts are not withheld for it (syslang::IsHidden), which today they always are.
Lang LangOf(std::string_view tag);

// A shown bar, as the guard uses it. Implemented over the platform's window (StartIndicator)
// and by a fake in tests.
class Indicator {
 public:
  virtual ~Indicator() = default;
  // Replaces the text and waits up to limit until the bar has painted it.
  virtual base::Error show(const std::vector<IndicatorRow>& rows, base::Duration limit) = 0;
  // Closes the bar and waits up to 2 s for its thread; at once without error when the window
  // is already gone.
  virtual base::Error Close() = 0;
  // Ends when the bar's window thread has ended (closed, or its display went away).
  virtual const base::Context& Done() const = 0;
};

// Shows the bar on the current display with rows. One bar per process: a second start while
// the first lives fails with "indicator already shown". Errors: "indicator text: %w",
// "indicator window: %w" and the bar's other start errors.
base::Result<std::unique_ptr<Indicator>> StartIndicator(const std::vector<IndicatorRow>& rows);

}  // namespace kestrova::service
