// The consent window's answer to a prompt: one JSON object of at most 4096 bytes with the
// members "prompt_id", "decision" and "scope_choice".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/consent/records.h"
#include "agent/consent/scope.h"
#include "base/error.h"

namespace kestrova::consent {

inline constexpr size_t kMaxPromptReply = 4096;

struct PromptReply {
  PromptID promptID;
  Decision decision;
  std::optional<ScopeChoice> choice;  // absent, or the JSON literal null
  friend bool operator==(const PromptReply&, const PromptReply&) = default;
};

// Reads one reply strictly: exactly one JSON object, only the known member names, each at
// most once, nothing after it; numbers are integers. Values are not judged against any
// prompt here (Reply does that). Every failure wraps ErrBadPromptReply.
base::Result<PromptReply> ParsePromptReply(std::string_view data);

// A fresh prompt identity: 16 random bytes as 32 lower-case hexadecimal digits.
PromptID newPromptID();

}  // namespace kestrova::consent
