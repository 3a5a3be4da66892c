// The restart hand-over's parts, for its own sources, tests and fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::app::internal {

// The value of "KESTROVA_RESTART_OF" as a decimal integer: an optional sign ("+" or "-") and
// ASCII digits only, within 64 bits. nullopt for anything else (empty, spaces, other text,
// overflow). Callers wait only for a result above 0.
std::optional<int64_t> parseRestartOf(std::string_view value);

}  // namespace kestrova::app::internal
