// The assistant service of the pages. This build carries no assistant: every method answers
// at once, either with the empty state the pages show as "no assistant" or with
// ErrNoAssistant for every method that would start or change something.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/webview/webview.h"

namespace kestrova::host {

inline const base::Error ErrNoAssistant =
    base::Error::New("host: this build carries no AI assistant");

class AIService {
 public:
  bool AIEnabled() const { return false; }
  // Sequence 0, phase "idle", every other field zero or empty, no log, terms not accepted.
  std::string AISnapshot() const;
  // State "disabled", not enabled, every amount 0.
  std::string AIBalance() const;
  // No chord and no presets.
  std::string AIHotkey() const;
  base::Error AIStop() const { return {}; }

  // The methods that would act; their arguments do not matter. Each fails with
  // ErrNoAssistant.
  static constexpr const char* kRefused[] = {
      "AIStart",    "AIResume",     "AISetHotkey", "AIAcceptTerms", "AIConsent",
      "AISendChat", "AIPlanAnswer", "AIUndo",      "AIForget",      "AIOpenPoints"};

  // The binding the shell registers as "/internal/desktop/host.AIService".
  webview::Service Binding() const;
};

}  // namespace kestrova::host
