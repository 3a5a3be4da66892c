#include "platform/paths/style.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::paths {
namespace {

struct CleanCase {
  std::string in;
  std::string want;
};

TEST(WindowsStyleTest, Clean) {
  const CleanCase cases[] = {
      {"D:/Files//In", "D:\\Files\\In"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:", "C:."},
      {"C:\\a\\.\\b\\..\\c\\", "C:\\a\\c"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"//server/share", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"a/b/../../..", ".."},
      {"", "."},
      {".", "."},
      {"\\", "\\"},
      {"/a//b/", "\\a\\b"},
      {".\\a:b", ".\\a:b"},
      {"x\\..\\a:b", ".\\a:b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsStyle().Clean(c.in), c.want) << c.in;
  }
}

TEST(WindowsStyleTest, Classification) {
  struct Case {
    std::string path;
    size_t volume;
    bool network;
    bool abs;
    bool stream;
  };
  const Case cases[] = {
      {"C:\\folder", 2, false, true, false},
      {"c:/folder", 2, false, true, false},
      {"C:folder", 2, false, false, false},
      {"C:", 2, false, false, false},
      {"\\folder", 0, false, false, false},
      {"/folder", 0, false, false, false},
      {"folder\\x", 0, false, false, false},
      {"\\\\server\\share\\x", 14, true, true, false},
      {"//server/share", 14, true, true, false},
      {"\\\\server", 8, true, true, false},
      {"\\\\\\x", 0, true, false, false},
      {"C:\\a:b", 2, false, true, true},
      {"C:\\file.txt:Zone.Identifier", 2, false, true, true},
      {"1:\\x", 0, false, false, true},
      {"", 0, false, false, false},
  };
  for (const auto& c : cases) {
    const Style& s = WindowsStyle();
    EXPECT_EQ(s.VolumeNameLen(c.path), c.volume) << c.path;
    EXPECT_EQ(s.IsNetwork(c.path), c.network) << c.path;
    EXPECT_EQ(s.IsAbs(c.path), c.abs) << c.path;
    EXPECT_EQ(s.NamesStream(c.path), c.stream) << c.path;
  }
}

TEST(WindowsStyleTest, ComparisonIgnoresLetterCaseAndSpelling) {
  const Style& s = WindowsStyle();
  EXPECT_TRUE(s.Equal("C:\\Users\\Ann", "c:/users/ann/"));
  EXPECT_FALSE(s.Equal("C:\\Users\\Ann", "C:\\Users\\Anna"));
  EXPECT_TRUE(s.Within("c:/users/ann/docs/x.txt", "C:\\Users\\Ann"));
  EXPECT_TRUE(s.Within("C:\\Users\\Ann", "C:\\Users\\Ann\\"));
  EXPECT_TRUE(s.Within("C:\\x", "C:\\"));
  EXPECT_FALSE(s.Within("C:\\Users\\Annex", "C:\\Users\\Ann"));
  EXPECT_FALSE(s.Within("C:\\Users\\Ann\\..\\Bob", "C:\\Users\\Ann"));
  EXPECT_FALSE(s.Within("D:\\Users\\Ann", "C:\\Users\\Ann"));
  EXPECT_EQ(s.ExpandHome("~\\x", "C:\\Users\\Ann"), "~\\x");
  EXPECT_EQ(s.Separator(), '\\');
  EXPECT_EQ(s.Name(), "windows");
}

TEST(PosixStyleTest, Clean) {
  const CleanCase cases[] = {
      {"/home//ann/./docs/", "/home/ann/docs"},
      {"/../x", "/x"},
      {"//server/share", "/server/share"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"/a/b/..", "/a"},
      {"./a/", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixStyle().Clean(c.in), c.want) << c.in;
  }
}

TEST(PosixStyleTest, RulesAndComparison) {
  const Style& s = PosixStyle();
  EXPECT_TRUE(s.IsAbs("/home/ann"));
  EXPECT_FALSE(s.IsAbs("home/ann"));
  EXPECT_FALSE(s.IsAbs("~/x"));
  EXPECT_FALSE(s.IsAbs("C:\\x"));
  EXPECT_FALSE(s.IsNetwork("//server/share"));
  EXPECT_FALSE(s.NamesStream("/a:b"));
  EXPECT_EQ(s.VolumeNameLen("C:/x"), 0u);
  EXPECT_FALSE(s.Equal("/home/Ann", "/home/ann"));
  EXPECT_TRUE(s.Equal("/home/ann/", "/home//ann"));
  EXPECT_TRUE(s.Within("/home/ann/x", "/home/ann/"));
  EXPECT_TRUE(s.Within("/x", "/"));
  EXPECT_FALSE(s.Within("/home/annex", "/home/ann"));
  EXPECT_FALSE(s.Within("/home/Ann/x", "/home/ann"));
  EXPECT_EQ(s.ExpandHome("~", "/home/ann"), "/home/ann");
  EXPECT_EQ(s.ExpandHome("~/docs", "/home/ann/"), "/home/ann/docs");
  EXPECT_EQ(s.ExpandHome("~bob/docs", "/home/ann"), "~bob/docs");
  EXPECT_EQ(s.ExpandHome("/x/~", "/home/ann"), "/x/~");
  EXPECT_EQ(&NativeStyle(), &PosixStyle());
}

}  // namespace
}  // namespace kestrova::paths
