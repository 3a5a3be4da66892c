#include "platform/setup/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/paths/paths.h"
#include "platform/setup/shortcuts.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::setup {
namespace {

using ::kestrova::testing::HoldsValue;
using ::kestrova::testing::IsError;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(AutostartEntryTest, ParsesTheCommandOfTheDesktopEntryGroup) {
  struct Case {
    const char* text;
    std::optional<Args> want;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/k/kestrova\"\n", Args{"/opt/k/kestrova"}},
      {"# made by hand\n\n[Desktop Entry]\nExec = /usr/bin/k --minimized\nName[de]=K\n",
       Args{"/usr/bin/k", "--minimized"}},
      {"[Desktop Entry]\nExec=\"/a b/k\"\n\n[Desktop Action X]\nExec=other\nHidden=true\n",
       Args{"/a b/k"}},
      {"[Desktop Entry]\nExec=\"/k\"\nHidden=true\n", std::nullopt},
      {"[Desktop Entry]\nHidden=true\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/k\"\nHidden=false\n", Args{"/k"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(internal::ParseAutostartEntry(c.text), HoldsValue(c.want)) << c.text;
  }
  for (const char* bad : {"", "Exec=/k\n", "[Desktop Entry]\nType=Application\n",
                          "[Desktop Entry]\nExec=/k\nExec=/j\n", "[Desktop Entry\nExec=/k\n",
                          "[Desktop Entry]\njunk\n", "[Desktop Entry]\nExec=\"\n",
                          "[Desktop Entry]\nExec=/k %u\n", "[Other]\nExec=/k\n"}) {
    EXPECT_THAT(internal::ParseAutostartEntry(bad).error(), IsError(ErrBadAutostartEntry)) << bad;
  }
}

TEST(AutostartEntryTest, WritesReadsAndRemovesAValidEntry) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "config" / "autostart" / "kestrova.desktop";
  XDGAutostart entry(file, "Kestrova");
  EXPECT_THAT(entry.Read(), HoldsValue(std::optional<Args>()));
  EXPECT_OK(entry.Remove());

  const std::string program = "/home/u/my $apps/100%/kestrova";
  ASSERT_OK(entry.Write(program));
  EXPECT_THAT(entry.Read(), HoldsValue(std::optional<Args>(Args{program})));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    const std::string cmd =
        "/usr/bin/desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // The desktop's switch-off reads as no entry; writing again replaces it.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_THAT(entry.Read(), HoldsValue(std::optional<Args>()));
  ASSERT_OK(entry.Write(program));
  EXPECT_THAT(entry.Read(), HoldsValue(std::optional<Args>(Args{program})));

  ASSERT_OK(entry.Remove());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(entry.Write("/k\n"), IsError(ErrControlCharacter));
  EXPECT_FALSE(fs::exists(file));
}

TEST(AutostartEntryTest, FailsOnWhatItCannotRead) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "kestrova.desktop";
  XDGAutostart entry(file, "Kestrova");
  std::ofstream(file) << std::string(kMaxAutostartEntry + 1, '#');
  EXPECT_THAT(entry.Read().error(), IsError(ErrBadAutostartEntry));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(entry.Read().has_value());
  EXPECT_TRUE(static_cast<bool>(entry.Remove()));

  XDGAutostart none(base::Fail(paths::ErrNoHome), "Kestrova");
  EXPECT_THAT(none.Read().error(), IsError(paths::ErrNoHome));
  EXPECT_THAT(none.Write("/k"), IsError(paths::ErrNoHome));
  EXPECT_THAT(none.Remove(), IsError(paths::ErrNoHome));
}

}  // namespace
}  // namespace kestrova::setup
