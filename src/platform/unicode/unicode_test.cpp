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

}  // namespace
}  // namespace kestrova::unicode
