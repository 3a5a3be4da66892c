#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "testing/fsync_spy.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::paths {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::TempDir;

using kestrova::testing::ScopedEnv;

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(KnownFoldersTest, XdgVariablesAndHomeDefaults) {
  TempDir home;
  const std::string h = home.path().string();
  struct Case {
    std::optional<std::string> data, config;
    fs::path want_data, want_config;
  };
  const Case cases[] = {
      // Unset: the defaults under the home folder.
      {std::nullopt, std::nullopt, home / ".local/share", home / ".config"},
      // Set and absolute: taken as given (cleaned).
      {h + "/data//x/", h + "/conf/./y", home / "data/x/", home / "conf/y"},
      // Empty or relative: ignored, as the XDG rules ask.
      {"", "relative/conf", home / ".local/share", home / ".config"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"HOME", h}, {"XDG_DATA_HOME", c.data}, {"XDG_CONFIG_HOME", c.config}});
    auto data = LocalAppData();
    auto config = AppData();
    ASSERT_TRUE(data) << data.error().Text();
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(*data, c.want_data) << c.data.value_or("<unset>");
    EXPECT_EQ(*config, c.want_config) << c.config.value_or("<unset>");
  }
  // Nothing is created on disk.
  EXPECT_FALSE(fs::exists(home / ".local"));
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST(KnownFoldersTest, RelativeHomeFallsBackToUserDatabase) {
  ScopedEnv env({{"HOME", "not/absolute"}, {"XDG_DATA_HOME", std::nullopt}});
  auto data = LocalAppData();
  // Whatever the user database says, the result is never relative to the working folder.
  if (data) {
    EXPECT_TRUE(data->is_absolute()) << *data;
  } else {
    EXPECT_TRUE(base::Is(data.error(), ErrNoHome));
  }
}

// Without a private runtime folder from the session, temporary files go to a folder of the
// local data folder, which is this user's alone.
TEST(PrivateTempTest, MadePrivateInTheDataFolderAndReused) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  ScopedEnv env({{"TMPDIR", tmp.path().string()},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"XDG_DATA_HOME", data.string()}});
  auto dir = PrivateTemp();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, data / "Kestrova" / "temp");
  for (const fs::path& p : {data, data / "Kestrova", *dir}) EXPECT_EQ(Mode(p), 0700u) << p;
  auto again = PrivateTemp();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *dir);
  // Nothing of ours in the shared temporary folder.
  EXPECT_FALSE(fs::exists(tmp / ("kestrova-" + std::to_string(::geteuid()))));
}

TEST(PrivateTempTest, PrefersPrivateRuntimeDir) {
  TempDir tmp;
  const fs::path runtime = tmp / "run";
  const fs::path data = tmp / "data";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  {
    ScopedEnv env({{"TMPDIR", tmp.path().string()},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"XDG_DATA_HOME", data.string()}});
    auto dir = PrivateTemp();
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(*dir, runtime / "kestrova");
    EXPECT_EQ(Mode(*dir), 0700u);
  }
  // A runtime folder that others may enter is not used.
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  ScopedEnv env({{"TMPDIR", tmp.path().string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"XDG_DATA_HOME", data.string()}});
  auto dir = PrivateTemp();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, data / "Kestrova" / "temp");
}

// The shared temporary folder's predictable name is where another local user can get first:
// a folder planted there, of any owner and mode, neither stops us nor is used.
TEST(PrivateTempTest, AFolderPlantedInTheSharedTemporaryFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot make a folder of another user";
  TempDir tmp;
  const fs::path planted = tmp / ("kestrova-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const fs::path data = tmp / "data";
  ScopedEnv env({{"TMPDIR", tmp.path().string()},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"XDG_DATA_HOME", data.string()}});
  auto dir = PrivateTemp();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, data / "Kestrova" / "temp");
  struct stat st;
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the planted folder is left alone";
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(PrivateTempTest, NarrowsOwnLooseFolderAndRefusesForeignOnes) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  ScopedEnv env({{"TMPDIR", tmp.path().string()},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"XDG_DATA_HOME", data.string()}});
  const fs::path want = data / "Kestrova" / "temp";
  ASSERT_FALSE(MakePrivateDirs(want.parent_path()));

  ASSERT_EQ(::mkdir(want.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(want.c_str(), 0777), 0);
  auto dir = PrivateTemp();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(Mode(want), 0700u);

  // A link planted under our name is not followed.
  ASSERT_EQ(::rmdir(want.c_str()), 0);
  const fs::path elsewhere = tmp / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), want.c_str()), 0);
  EXPECT_FALSE(PrivateTemp());
  ASSERT_EQ(::unlink(want.c_str()), 0);

  // A folder of another user is refused (needs the right to give a folder away).
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot make a folder of another user";
  ASSERT_EQ(::mkdir(want.c_str(), 0700), 0);
  ASSERT_EQ(::chown(want.c_str(), 65534, 65534), 0);
  auto foreign = PrivateTemp();
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Text().find("belongs to user 65534"), std::string::npos)
      << foreign.error().Text();
}

TEST(MakePrivateDirsTest, NewFoldersAreMadeDurableInTheirParents) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  ASSERT_FALSE(MakePrivateDirs(root / "a"));
  (void)kestrova::testing::TakeFsyncedPaths();
  ASSERT_FALSE(MakePrivateDirs(root / "a/b/c"));
  EXPECT_EQ(kestrova::testing::TakeFsyncedPaths(),
            (std::vector<std::string>{(root / "a").string(), (root / "a/b").string()}));
  // Nothing new, nothing flushed.
  ASSERT_FALSE(MakePrivateDirs(root / "a/b/c"));
  EXPECT_TRUE(kestrova::testing::TakeFsyncedPaths().empty());
}

TEST(MakePrivateDirsTest, CreatesMissingFoldersPrivately) {
  TempDir tmp;
  const fs::path deep = tmp / "a/b/c";
  ASSERT_FALSE(MakePrivateDirs(deep));
  for (const fs::path& p : {tmp / "a", tmp / "a/b", deep}) EXPECT_EQ(Mode(p), 0700u) << p;
  // Existing folders are fine and keep their mode.
  ASSERT_EQ(::chmod((tmp / "a").c_str(), 0750), 0);
  EXPECT_FALSE(MakePrivateDirs(deep));
  EXPECT_EQ(Mode(tmp / "a"), 0750u);
  // A file in the way fails.
  {
    FILE* f = std::fopen((tmp / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  base::Error err = MakePrivateDirs(tmp / "file/sub");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Not a directory"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace kestrova::paths
