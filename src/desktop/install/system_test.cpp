// One real per-user installation of this test program in private XDG folders, through the
// system's own ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "desktop/install/deploy.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;

constexpr int kProbeCode = 37;

KESTROVA_TEST_CHILD(installed_probe) { return kProbeCode; }

class FileReader final : public update::Reader {
 public:
  explicit FileReader(const fs::path& p) : in_(p, std::ios::binary) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (in_.bad()) return base::Fail(base::Error::New("read failed"));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

// Points the user's folders into a temporary home for the test's length.
class PrivateHome {
 public:
  explicit PrivateHome(const fs::path& home)
      : env_({{"HOME", home.string()},
              {"XDG_DATA_HOME", (home / "data").string()},
              {"XDG_CONFIG_HOME", (home / "config").string()},
              {"XDG_STATE_HOME", (home / "state").string()}}) {}

 private:
  testing::ScopedEnv env_;
};

bool validEntry(const std::string& path) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) return true;
  const std::string cmd = "/usr/bin/desktop-file-validate '" + path + "' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

TEST(SystemDeployTest, InstallsRunsAndRemovesAPerUserCopy) {
  testing::TempDir tmp;
  PrivateHome home(tmp.path());
  System sys = NewSystem();
  const Env env = setup::SystemEnv();
  auto layout = LayoutFor(ScopeUser, env);
  ASSERT_OK(layout);
  ASSERT_TRUE(layout->Dir.starts_with(fs::weakly_canonical(tmp.path()).string())) << layout->Dir;

  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto file = update::HashFile(self);
  ASSERT_OK(file);
  FileReader reader(self);
  Source src{&reader, *file};
  ASSERT_OK(Deploy(sys, *layout, src, "1.4.0", true));
  ASSERT_OK(SetAutostart(*sys.Run, true, *layout));

  // The installed copy runs.
  const std::string run = "KESTROVA_TEST_CHILD=installed_probe '" + layout->Exe + "'";
  const int status = system(run.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kProbeCode);
  EXPECT_TRUE(validEntry(layout->StartMenuLink));
  EXPECT_TRUE(validEntry(layout->DesktopLink));
  const fs::path autostart = tmp.path() / "config" / "autostart" / "kestrova.desktop";
  EXPECT_TRUE(validEntry(autostart.string()));
  EXPECT_THAT(ReadAutostart(*sys.Run),
              testing::HoldsValue(std::pair<std::string, bool>{"\"" + layout->Exe + "\"", true}));
  EXPECT_TRUE(Installed(*sys.Reg).second);
  EXPECT_TRUE(fs::exists(tmp.path() / "state" / "kestrova" / "registry.json"));

  ASSERT_OK(Undeploy(true, sys, *layout));
  ASSERT_OK(UninstallUser(false, sys, env));
  EXPECT_FALSE(Installed(*sys.Reg).second);
  for (const std::string& gone : {layout->Dir, layout->StartMenuLink, layout->DesktopLink}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(autostart));
  for (const std::string& dir : DataDirs(env)) EXPECT_FALSE(fs::exists(dir)) << dir;
}

}  // namespace
}  // namespace kestrova::install
