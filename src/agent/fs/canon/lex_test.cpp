#include <gtest/gtest.h>

#include "agent/fs/canon/canon_internal.h"
#include "testing/error_matchers.h"

namespace kestrova::canon::internal {
namespace {
using ::kestrova::testing::HoldsValue;

struct LexCase {
  const char* style;  // "w" or "p"
  std::string path;
  bool tilde;
  const char* reason;  // "" when it passes
};

TEST(Lex, ReasonsInBothStyles) {
  const std::string long4096 = "C:\\" + std::string(4093, 'a');
  const std::string plong4096 = "/" + std::string(4095, 'a');
  const LexCase cases[] = {
      // Windows style: the full table.
      {"w", "", true, "path_empty"},
      {"w", long4096, true, ""},
      {"w", long4096 + "a", true, "path_too_long"},
      {"w", "C:\\\xff", true, "path_invalid_utf8"},
      {"w", std::string("C:\\a\0b", 6), true, "path_nul"},
      {"w", "C:\\a\x01", true, "path_control_char"},
      {"w", "C:\\a\xc2\x85", true, "path_control_char"},
      {"w", "\\\\?\\C:\\x", true, "path_device_prefix"},
      {"w", "//./C:/x", true, "path_device_prefix"},
      {"w", "\\??\\C:\\x", true, "path_device_prefix"},
      {"w", "\\\\server\\share\\x", true, "path_unc"},
      {"w", "C:", true, "path_not_absolute"},
      {"w", "C:Users", true, "path_not_absolute"},
      {"w", "/foo", true, "path_not_absolute"},
      {"w", "foo", true, "path_not_absolute"},
      {"w", "~user", true, "path_not_absolute"},
      {"w", "~", false, "path_not_absolute"},
      {"w", "C:\\", true, ""},
      {"w", "C:\\Users\\", true, ""},
      {"w", "C:/Users", true, ""},
      {"w", "~", true, ""},
      {"w", "~\\Documents", true, ""},
      {"w", "~/Documents", true, ""},
      {"w", "C:\\a\\\\b", true, "path_empty_component"},
      {"w", "C:\\a\\\\", true, "path_empty_component"},
      {"w", "C:\\a\\.\\b", true, "path_dot"},
      {"w", "C:\\a\\..\\b", true, "path_dotdot"},
      {"w", "C:\\file.txt:stream", true, "path_ads"},
      {"w", "C:\\a?b", true, "path_bad_char"},
      {"w", "C:\\a<b", true, "path_bad_char"},
      {"w", "C:\\a.", true, "path_trailing_dot"},
      {"w", "C:\\a \\b", true, "path_trailing_dot"},
      {"w", "C:\\aux.txt", true, "path_device_name"},
      {"w", "C:\\Com1", true, "path_device_name"},
      {"w", "C:\\lpt0", true, "path_device_name"},
      {"w", "C:\\CLOCK$", true, "path_device_name"},
      {"w", "C:\\COM\u00b3.log", true, "path_device_name"},
      {"w", "C:\\con .log", true, "path_device_name"},
      {"w", "C:\\co\xc5\xbf", true, ""},  // long s upper-cases to S: "COS" is no device
      {"w", "C:\\con\xc4\xb1n$", true, "path_device_name"},  // dotless i: CONIN$
      {"w", "C:\\COM10", true, ""},
      {"w", "C:\\console", true, ""},
      // POSIX style: what the Linux build accepts.
      {"p", "", true, "path_empty"},
      {"p", plong4096, true, ""},
      {"p", plong4096 + "a", true, "path_too_long"},
      {"p", "/\xff", true, "path_invalid_utf8"},
      {"p", std::string("/a\0b", 4), true, "path_nul"},
      {"p", "/a\nb", true, "path_control_char"},
      {"p", "/", true, ""},
      {"p", "/home/u/", true, ""},
      {"p", "//srv/x", true, "path_empty_component"},
      {"p", "/a//b", true, "path_empty_component"},
      {"p", "/a/./b", true, "path_dot"},
      {"p", "/a/../b", true, "path_dotdot"},
      {"p", "a/b", true, "path_not_absolute"},
      {"p", "C:\\x", true, "path_not_absolute"},
      {"p", "~", true, ""},
      {"p", "~/Documents", true, ""},
      {"p", "~\\Documents", true, "path_not_absolute"},
      {"p", "~user", true, "path_not_absolute"},
      {"p", "~/x", false, "path_not_absolute"},
      // Windows-only rules do not apply to POSIX names.
      {"p", "/a:b/c?d/aux/e.", true, ""},
      {"p", "/a\\b", true, ""},
  };
  for (const auto& c : cases) {
    const paths::Style& style =
        std::string_view(c.style) == "w" ? paths::WindowsStyle() : paths::PosixStyle();
    EXPECT_EQ(lex(c.path, c.tilde, style).reason, c.reason)
        << c.style << " " << c.path.substr(0, 40) << " tilde=" << c.tilde;
  }
}

TEST(Lex, ElementsAndVolume) {
  auto l = lex("C:/Users\\Bob\\", true, paths::WindowsStyle());
  EXPECT_EQ(l.volume, "C:");
  EXPECT_EQ(l.elems, (std::vector<std::string>{"Users", "Bob"}));
  l = lex("/home/bob", true, paths::PosixStyle());
  EXPECT_EQ(l.volume, "");
  EXPECT_FALSE(l.home);
  EXPECT_EQ(l.elems, (std::vector<std::string>{"home", "bob"}));
  l = lex("~/a", true, paths::PosixStyle());
  EXPECT_TRUE(l.home);
  EXPECT_EQ(l.elems, (std::vector<std::string>{"a"}));
}

TEST(Expand, HomeAndVolume) {
  const auto& w = paths::WindowsStyle();
  const auto& p = paths::PosixStyle();
  EXPECT_THAT(expand(lex("C:\\", true, w), "", w), HoldsValue(std::string("C:\\")));
  EXPECT_THAT(expand(lex("C:/Users/", true, w), "", w), HoldsValue(std::string("C:\\Users")));
  EXPECT_THAT(expand(lex("~/Docs", true, w), "C:\\Users\\bob\\", w),
              HoldsValue(std::string("C:\\Users\\bob\\Docs")));
  EXPECT_THAT(expand(lex("~", true, p), "/home/bob/", p), HoldsValue(std::string("/home/bob")));
  EXPECT_THAT(expand(lex("~/a/b", true, p), "/home/bob", p),
              HoldsValue(std::string("/home/bob/a/b")));
  EXPECT_THAT(expand(lex("/", true, p), "", p), HoldsValue(std::string("/")));

  auto e = expand(lex("~", true, p), "", p);
  ASSERT_FALSE(e);
  EXPECT_EQ(ReasonOf(e.error()), "home_unavailable");
  EXPECT_EQ(e.error().Text(), "canon: os error: home_unavailable: no home directory");
  e = expand(lex("~", true, p), "home/bob", p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "canon: os error: home_unavailable: home directory \"home/bob\" is not an absolute "
            "path");
  e = expand(lex("~", true, w), "\\\\srv\\share", w);
  ASSERT_FALSE(e);
  EXPECT_EQ(ReasonOf(e.error()), "home_unavailable");
}

TEST(Labels, CutBetweenCharacters) {
  EXPECT_EQ(cutLabel("Data\x01\x7f\xc2\x85 disk"), "Data disk");
  EXPECT_EQ(cutLabel("bad\xff"), "");
  std::string big(255, 'a');
  EXPECT_EQ(cutLabel(big + "\xc3\xa9"), big);  // é would pass 256 bytes
  EXPECT_EQ(cutLabel(big + "b\xc3\xa9"), big + "b");
  std::string path(511, 'a');
  EXPECT_EQ(cutEventPath(path + "\xc3\xa9xyz"), path);
  EXPECT_EQ(cutEventPath("short"), "short");
}

}  // namespace
}  // namespace kestrova::canon::internal
