// Device IDs: nine decimal digits, the first not 0, the last a Damm check digit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::kep {

// The wire form: exactly 9 ASCII digits, the first not '0', passing the Damm check.
bool ValidID(std::string_view id);
// Removes every space and '-' and returns the wire form; anything else that is not a valid ID
// fails with "parse ID %q: %w" wrapping ErrInvalidID.
base::Result<std::string> ParseID(std::string_view text);
// The display form (three groups of three joined by '-') of exactly 9 ASCII digits; any other
// text unchanged. The check digit is not looked at.
std::string FormatID(std::string_view id);
// "kep://device/" followed by the ID, unchecked.
std::string DeviceURI(std::string_view id);
// True when every byte is an ASCII digit.
bool isDigits(std::string_view text);

}  // namespace kestrova::kep
