// A plain message window for what must reach a person before any page can: the program's
// start-up failures. Started from a menu, the program has no terminal to print on.
#pragma once

#include <string>

namespace kestrova::webview {

struct FailureMessage {
  std::string title;   // the window's title and headline
  std::string reason;  // what went wrong, as the error says it
  std::string advice;  // what the person can do about it
};

// Shows m in a modal window on the display and returns once the person has closed it; returns
// false at once when there is no display to show it on. Call it on the program's main thread,
// before or instead of the shell's loop.
bool ShowFailure(const FailureMessage& m);

}  // namespace kestrova::webview
