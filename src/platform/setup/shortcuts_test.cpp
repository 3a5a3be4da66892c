#include "platform/setup/shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::setup {
namespace {

using ::kestrova::testing::IsError;
namespace fs = std::filesystem;

TEST(ExecValueTest, RoundTripsAwkwardArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/kestrova/kestrova"},
      {"/home/u/my apps/kestrova", "--uninstall"},
      {"/a\"b/`c`/$HOME/\\x/100%/%f", "--x=%%"},
      {"/p", ""},
      {"/ü/ẞ"},
  };
  for (const auto& args : cases) {
    auto v = ExecValue(args);
    ASSERT_OK(v);
    EXPECT_EQ(ParseExecValue(*v), args) << *v;
  }
  EXPECT_EQ(*ExecValue({"/a b/k", "--uninstall"}), "\"/a b/k\" \"--uninstall\"");
  EXPECT_EQ(*ExecValue({"/a\\$%"}), "\"/a\\\\\\\\\\\\$%%\"");
  EXPECT_THAT(ExecValue({"/a\nb"}).error(), IsError(ErrControlCharacter));
  for (const char* bad : {"", "\"/a", "/a %f", "\"/a\\q\"", "\"/a\"b", "/a\\", "/a$b"}) {
    EXPECT_EQ(ParseExecValue(bad), std::nullopt) << bad;
  }
}

TEST(DesktopEntryShortcutsTest, WritesAValidEntryWithAnUninstallAction) {
  testing::TempDir tmp;
  fs::path desktop = tmp.path() / "Desktop";
  DesktopEntryShortcuts links(desktop.string());
  const std::string target = "/home/u/my $apps/kestrova";
  fs::path menu_link = tmp.path() / "applications" / "kestrova.desktop";
  ASSERT_OK(links.Create(menu_link.string(), target, "/home/u/my $apps", "Kestrova"));
  fs::path desk_link = desktop / "kestrova.desktop";
  ASSERT_OK(links.Create(desk_link.string(), target, "/home/u/my $apps", "Kestrova"));

  EXPECT_EQ(fs::status(menu_link).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(desk_link).permissions() & fs::perms::all, fs::perms(0755));

  std::ifstream in(menu_link);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_THAT(text, ::testing::HasSubstr("[Desktop Action Uninstall]"));
  std::vector<std::vector<std::string>> execs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Exec=")) execs.push_back(*ParseExecValue(line.substr(5)));
  }
  EXPECT_EQ(execs, (std::vector<std::vector<std::string>>{{target}, {target, "--uninstall"}}));

  if (fs::exists("/usr/bin/desktop-file-validate")) {
    const std::string cmd =
        "/usr/bin/desktop-file-validate '" + menu_link.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  base::Error err = links.Create(menu_link.string(), target, "/w", "Kes\ntrova");
  EXPECT_THAT(err, IsError(ErrControlCharacter));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("install: shortcut " + menu_link.string() + ": "));
}

}  // namespace
}  // namespace kestrova::setup
