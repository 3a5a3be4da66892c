// The modes chosen by the first argument, on a scripted system: which arguments reach which
// mode, the exit codes and the lines on the error stream.
#include "cmd/kestrova/modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/kestrova/desktop.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Build kFull{"full", "1.2.3"};
const Build kSupport{"support", "1.2.3"};

// A system whose every part is scripted and recorded.
struct scripted {
  std::vector<std::pair<int64_t, base::Duration>> waits;
  base::Error waitResult;
  int services = 0;
  int helpers = 0;
  base::Result<int> serviceResult = 0;
  base::Error helperResult;
  base::Result<std::string> self = std::string("/opt/kestrova/kestrova");

  modeEnv Env() {
    modeEnv e;
    e.executable = [this] { return self; };
    e.waitPID = [this](int64_t pid, base::Duration limit) {
      waits.emplace_back(pid, limit);
      return waitResult;
    };
    e.runService = [this] {
      ++services;
      return serviceResult;
    };
    e.runHelper = [this] {
      ++helpers;
      return helperResult;
    };
    return e;
  }
};

TEST(ModesTest, SystemModesServeOnlyTheirOneArgument) {
  scripted sys;
  std::ostringstream err;
  EXPECT_EQ(runSystemMode({"--service", "x"}, err, kFull, sys.Env()), std::nullopt);
  EXPECT_EQ(runSystemMode({"--server"}, err, kFull, sys.Env()), std::nullopt);
  EXPECT_EQ(runSystemMode({}, err, kFull, sys.Env()), std::nullopt);

  EXPECT_EQ(runSystemMode({"--service"}, err, kFull, sys.Env()), 0);
  EXPECT_EQ(runSystemMode({"--secure-helper"}, err, kFull, sys.Env()), 0);
  EXPECT_EQ(sys.services, 1);
  EXPECT_EQ(sys.helpers, 1);
  EXPECT_EQ(err.str(), "");

  sys.serviceResult = base::Fail(base::Error::New("no service manager"));
  sys.helperResult = base::Error::New("no link");
  EXPECT_EQ(runSystemMode({"--service"}, err, kFull, sys.Env()), 1);
  EXPECT_EQ(runSystemMode({"--secure-helper"}, err, kFull, sys.Env()), 1);
  EXPECT_EQ(err.str(), "kestrova: no service manager\nkestrova: no link\n");

  for (const char* mode : {"--service", "--secure-helper"}) {
    std::ostringstream refused;
    EXPECT_EQ(runSystemMode({mode}, refused, kSupport, sys.Env()), 2);
    EXPECT_EQ(refused.str(), "kestrova: Kestrova Support has no system service\n");
  }
  EXPECT_EQ(sys.services + sys.helpers, 4);
}

TEST(ModesTest, TheFirstArgumentChoosesTheMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Build build;
    int code;
    std::string line;
  };
  for (const Case& c : {
           Case{"wait-pid alone",
                {"--wait-pid"},
                kFull,
                2,
                "kestrova: install: --wait-pid needs a process id\n"},
           Case{"wait-pid zero",
                {"--wait-pid", "0"},
                kSupport,
                2,
                "kestrova: install: --wait-pid \"0\"\n"},
           Case{"rollback with more",
                {"--update-rollback", "x"},
                kFull,
                2,
                "kestrova: --update-rollback takes no arguments\n"},
           Case{"rollback in support",
                {"--update-rollback"},
                kSupport,
                2,
                "kestrova: --update-rollback takes no arguments\n"},
           Case{"support update",
                {"--apply-update", "/stage"},
                kSupport,
                2,
                "kestrova: Kestrova Support is never installed\n"},
           Case{"support install",
                {"--install-elevated"},
                kSupport,
                2,
                "kestrova: Kestrova Support is never installed\n"},
           Case{"install with more",
                {"--install", "x"},
                kFull,
                2,
                "kestrova: --install takes no arguments\n"},
           Case{"uninstall with more",
                {"--uninstall", "--uninstall"},
                kSupport,
                2,
                "kestrova: --uninstall takes no arguments\n"},
           Case{"install in support",
                {"--install"},
                kSupport,
                2,
                "kestrova: Kestrova Support is never installed\n"},
           Case{"uninstall in support",
                {"--uninstall"},
                kSupport,
                2,
                "kestrova: Kestrova Support is never installed\n"},
           Case{"relative stage",
                {"--apply-update", "stage"},
                kFull,
                2,
                "kestrova: install: unexpected helper arguments [\"--apply-update\" \"stage\"]\n"},
           Case{"network stage",
                {"--apply-update", "//srv/stage"},
                kFull,
                2,
                "kestrova: install: unexpected helper arguments [\"--apply-update\" "
                "\"//srv/stage\"]\n"},
           Case{"shortcut and more",
                {"--install-elevated", "--desktop-shortcut", "x"},
                kFull,
                2,
                "kestrova: install: unexpected helper arguments [\"--install-elevated\" "
                "\"--desktop-shortcut\" \"x\"]\n"},
       }) {
    SCOPED_TRACE(c.name);
    scripted sys;
    std::ostringstream err;
    std::vector<std::string> rest;
    EXPECT_EQ(preRun(c.args, err, c.build, sys.Env(), &rest), c.code);
    EXPECT_EQ(err.str(), c.line);
  }
}

TEST(ModesTest, TheWaitPrefixWaitsAndPassesTheRestOn) {
  scripted sys;
  std::ostringstream err;
  std::vector<std::string> rest;
  EXPECT_EQ(
      preRun({"--wait-pid", "4242", "--server", "https://a"}, err, kSupport, sys.Env(), &rest),
      std::nullopt);
  EXPECT_THAT(rest, ElementsAre("--server", "https://a"));
  ASSERT_EQ(sys.waits.size(), 1u);
  EXPECT_EQ(sys.waits[0].first, 4242);
  EXPECT_EQ(sys.waits[0].second, base::seconds(60));

  // A wait that runs out is reported and the program goes on.
  sys.waitResult = base::Error::New("install: process 4242 did not exit in 1m0s");
  EXPECT_EQ(preRun({"--wait-pid", "4242"}, err, kFull, sys.Env(), &rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(err.str(), "kestrova: install: process 4242 did not exit in 1m0s\n");

  // Only in the first place.
  EXPECT_EQ(preRun({"--server", "x", "--wait-pid", "1"}, err, kFull, sys.Env(), &rest),
            std::nullopt);
  EXPECT_THAT(rest, ElementsAre("--server", "x", "--wait-pid", "1"));
  EXPECT_EQ(sys.waits.size(), 2u);
}

TEST(ModesTest, TheElevatedHelperReportsAMissingExecutableAsARecord) {
  scripted sys;
  sys.self = base::Fail(base::Error::New("no /proc"));
  std::ostringstream err;
  EXPECT_EQ(runElevatedHelper({"--uninstall-elevated"}, err, kFull, sys.Env()), 1);
  EXPECT_THAT(err.str(), HasSubstr(R"("msg":"elevated helper: executable","err":"no /proc"})"));
}

TEST(ModesTest, AnUpdateNeedsAReleaseVersion) {
  base::Error e = applyUpdateHere("/stage", "/opt/kestrova/kestrova", Build{"full", "dev"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("this build has no release version: "));
}

TEST(ModesTest, RollbackPutsThePreviousExecutableBackOnce) {
  ::kestrova::testing::TempDir dir;
  auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p) << s; };
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(dir / "kestrova", "new");
  write(dir / "kestrova.old", "old");
  scripted sys;
  sys.self = (dir / "kestrova").string();
  std::ostringstream err;
  EXPECT_EQ(runRollback({"--update-rollback"}, err, kFull, sys.Env()), 0);
  EXPECT_EQ(read(dir / "kestrova"), "old");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(runRollback({"--update-rollback"}, err, kFull, sys.Env()), 1);
  EXPECT_EQ(err.str(), "kestrova: update: no previous version to roll back to\n");
}

TEST(ModesTest, HelpAndVersionPrintOnStandardOutputAndMakeNoFolder) {
  ::kestrova::testing::TempDir dir;
  ::kestrova::testing::ScopedEnv env({{"XDG_DATA_HOME", (dir / "data").string()}});
  scripted sys;
  std::ostringstream out, err;
  EXPECT_EQ(run({"--help"}, out, err, kFull, sys.Env()), 0);
  EXPECT_THAT(out.str(), ::testing::StartsWith("Usage of kestrova:\n"));
  out.str("");
  EXPECT_EQ(run({"--version"}, out, err, kSupport, sys.Env()), 0);
  EXPECT_EQ(out.str(), "kestrova 1.2.3 (support edition, linux)\n");
  EXPECT_EQ(run({"stray"}, out, err, kFull, sys.Env()), 2);
  EXPECT_EQ(err.str(), "kestrova: unexpected argument \"stray\"\n");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(ModesTest, TheLogKeyStoreAndAutostartFolders) {
  ::kestrova::testing::TempDir dir;
  auto log = openLog(dir / "data");
  ASSERT_OK(log);
  log->Info("started", {{"platform", "linux"}});
  EXPECT_EQ(fs::status(dir / "data" / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "data" / "logs" / "kestrova.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(dir / "data" / "logs" / "kestrova.log");
  std::string line;
  std::getline(in, line);
  EXPECT_THAT(line, HasSubstr(R"("msg":"started","platform":"linux"})"));
  std::ofstream(dir / "file").close();
  EXPECT_FALSE(openLog(dir / "file"));

  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "kestrova").close();
  fs::create_symlink(dir / "bin" / "kestrova", dir / "link");
  scripted sys;
  sys.self = (dir / "link").string();
  options full;
  EXPECT_EQ(autostartExe(full, sys.Env()), (dir / "bin" / "kestrova").string());
  sys.self = (dir / "gone").string();
  EXPECT_EQ(autostartExe(full, sys.Env()), (dir / "gone").string());
  options support;
  support.support = true;
  EXPECT_EQ(autostartExe(support, sys.Env()), "");
}

}  // namespace
}  // namespace kestrova::cmd
