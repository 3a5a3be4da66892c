// Text helpers of extra trust, here for their tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/codes.h"

namespace kestrova::host {
class ExtraTrust;
}

namespace kestrova::host::internal {

// For tests: one sweep of the watch now, and the number of sessions whose file counts are held.
void sweepNow(ExtraTrust& et);
size_t heldFileCounts(ExtraTrust& et);

// The name as the local user is shown it: U+FFFD (and so every invalid byte), control and
// format characters dropped; at most 40 characters, a longer name cut there with "…"; white
// space trimmed at both ends.
std::string displayName(std::string_view name);
// True for the characters of general category Cf.
bool isFormatChar(char32_t r);
// The ASCII digits of code, in order.
std::string codeDigits(std::string_view code);
// The digits in groups of three separated by one space ("123 456 7").
std::string displayCode(std::string_view code);
// The text the OS user check is asked with, in lang when it has one of ours.
std::string confirmMessage(std::string_view lang, std::string_view peerID,
                           std::string_view viewerName, std::string_view code);
// The rights in table order without repeats; fails wrapping ErrExtraRights.
base::Result<std::vector<kep::Cap>> normalRights(const std::vector<std::string>& rights);

}  // namespace kestrova::host::internal
