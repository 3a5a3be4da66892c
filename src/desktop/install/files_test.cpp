#include "desktop/install/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;

TEST(OSFilesTest, CreatesAndRemovesTreesWithoutFollowingLinks) {
  testing::TempDir tmp;
  OSFiles files;
  fs::path dir = tmp.path() / "a" / "b";
  ASSERT_OK(files.MkdirAll(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_OK(files.WriteFile(dir / "f", std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(files.Stat(dir / "f")->size, 2);
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside" / "keep") << "x";
  fs::create_directory_symlink(tmp.path() / "outside", dir / "link");

  ASSERT_OK(files.RemoveAll(tmp.path() / "a"));
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep"));
  EXPECT_OK(files.RemoveAll(tmp.path() / "a"));
}

TEST(OSFilesTest, InstallFolderIsOpenToEveryUserWhateverTheUmask) {
  testing::TempDir tmp;
  OSFiles files;
  const mode_t old = umask(077);
  base::Error err = files.MkdirAll(tmp.path() / "opt" / "kestrova");
  umask(old);
  ASSERT_OK(err);
  EXPECT_EQ(fs::status(tmp.path() / "opt" / "kestrova").permissions() & fs::perms::all,
            fs::perms(0755));
}

TEST(OSFilesTest, RemovesFilesAndOnlyEmptyFolders) {
  testing::TempDir tmp;
  OSFiles files;
  fs::path dir = tmp.path() / "d";
  ASSERT_OK(files.MkdirAll(dir));
  ASSERT_OK(files.WriteFile(dir / "f", std::vector<uint8_t>{1}));
  EXPECT_TRUE(static_cast<bool>(files.Remove(dir)));
  EXPECT_TRUE(fs::exists(dir / "f"));
  ASSERT_OK(files.Remove(dir / "f"));
  EXPECT_TRUE(base::IsNotExist(files.Remove(dir / "f")));
  ASSERT_OK(files.Remove(dir));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kestrova::install
