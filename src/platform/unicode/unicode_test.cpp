#include "platform/unicode/unicode.h"

#include <gtest/gtest.h>

namespace kestrova::unicode {
namespace {

TEST(Unicode, Marks) {
  EXPECT_TRUE(IsMark(0x0301));  // combining acute accent (Mn)
  EXPECT_TRUE(IsMark(0x0903));  // Devanagari visarga (Mc)
  EXPECT_TRUE(IsMark(0x20DD));  // combining enclosing circle (Me)
  EXPECT_FALSE(IsMark('a'));
  EXPECT_FALSE(IsMark(0x1F600));
  EXPECT_FALSE(IsMark(0x200D));  // the joiner is a format character
  EXPECT_FALSE(IsMark(0x110000));
}

TEST(Unicode, FormatCharacters) {
  EXPECT_TRUE(IsFormat(0x202E));   // right-to-left override
  EXPECT_TRUE(IsFormat(0x200D));   // zero-width joiner
  EXPECT_TRUE(IsFormat(0xFEFF));   // byte order mark
  EXPECT_TRUE(IsFormat(0xE0001));  // language tag
  EXPECT_FALSE(IsFormat('a'));
  EXPECT_FALSE(IsFormat(0x2028));  // line separator is Zl
  EXPECT_FALSE(IsFormat(0x0301));
  EXPECT_FALSE(IsFormat(0x110000));
}

}  // namespace
}  // namespace kestrova::unicode
