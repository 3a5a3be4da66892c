#include "platform/setup/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::setup {
namespace {

TEST(UserDirsTest, ReadsTheDesktopLine) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
      {"# c\nXDG_DOWNLOAD_DIR=\"$HOME/D\"\n  XDG_DESKTOP_DIR=\"$HOME/Bureau/\"", "/home/u/Bureau"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", "/home/u/My \"Desk\""},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/unclosed\n", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/Desktop\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"bad\"\n", "/a"},
      {"XDG_DESKTOP_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"/b\"\n", "/b"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ParseUserDirsDesktop(c.text, "/home/u"), c.want) << c.text;
  }
  EXPECT_EQ(internal::ParseUserDirsDesktop("XDG_DESKTOP_DIR=\"$HOME/D\"", ""), std::nullopt);
}

TEST(SystemEnvTest, TakesTheUserFoldersFromTheEnvironmentResolvingLinks) {
  testing::TempDir tmp;
  auto root = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(root / "real-data");
  std::filesystem::create_directory_symlink(root / "real-data", root / "data");
  std::filesystem::create_directories(root / "config");
  {
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  }
  testing::ScopedEnv home({{"HOME", root.string()}});
  testing::ScopedEnv data({{"XDG_DATA_HOME", (root / "data").string()}});
  testing::ScopedEnv config({{"XDG_CONFIG_HOME", (root / "config").string()}});

  Env e = SystemEnv();
  EXPECT_EQ(e.LocalAppData, (root / "real-data").string());
  EXPECT_EQ(e.UserPrograms, (root / "real-data" / "applications").string());
  EXPECT_EQ(e.RoamingAppData, (root / "config").string());
  EXPECT_EQ(e.UserDesktop, (root / "Schreibtisch").string());
  EXPECT_EQ(e.PublicDesktop, "");
  EXPECT_FALSE(e.ProgramFiles.empty());
  EXPECT_FALSE(e.CommonPrograms.empty());

  std::filesystem::remove(root / "config" / "user-dirs.dirs");
  EXPECT_EQ(SystemEnv().UserDesktop, (root / "Desktop").string());
}

}  // namespace
}  // namespace kestrova::setup
