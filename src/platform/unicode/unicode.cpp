#include "platform/unicode/unicode.h"

#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uchar.h>

namespace kestrova::unicode {

bool IsMark(char32_t r) {
  if (r > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & U_GC_M_MASK) != 0;
}

bool IsFormat(char32_t r) {
  if (r > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR;
}

bool IsLetter(char32_t r) {
  if (r > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & U_GC_L_MASK) != 0;
}

bool IsDecimalDigit(char32_t r) {
  if (r > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace kestrova::unicode
