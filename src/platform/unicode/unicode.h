// Character properties from the system's Unicode character database, for rules that depend
// on what a character is rather than on its bytes.
#pragma once

namespace kestrova::unicode {

// Whether r has general category M (Mn, Mc or Me): a mark that attaches to the character
// before it. False for values that are not characters.
bool IsMark(char32_t r);

// Whether r has general category Cf: an invisible format character (bidirectional controls,
// zero-width joiners, ...). False for values that are not characters.
bool IsFormat(char32_t r);

// Whether r has general category L (Lu, Ll, Lt, Lm or Lo). False for values that are not
// characters.
bool IsLetter(char32_t r);

// Whether r has general category Nd: a decimal digit of any script. False for values that are
// not characters.
bool IsDecimalDigit(char32_t r);

}  // namespace kestrova::unicode
