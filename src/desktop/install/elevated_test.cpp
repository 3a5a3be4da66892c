#include "desktop/install/elevated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "desktop/install/fake.h"
#include "platform/process/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/update_signer.h"
#include "update/errors.h"
#include "update/platform.h"
#include "update/update_test_util.h"

namespace kestrova::install {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

const base::Error ErrElevatedPort = base::Error::New("port refused");

std::string readElevatedText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeElevatedText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- Arguments

TEST(ParseElevatedArgsTest, AcceptsTheHelperCommandLines) {
  struct Case {
    std::vector<std::string> args;
    ElevatedArgs want;
  };
  const Case cases[] = {
      {{"--install-elevated"}, {.Command = "--install-elevated"}},
      {{"--install-elevated", "--desktop-shortcut"},
       {.Command = "--install-elevated", .DesktopShortcut = true}},
      {{"--uninstall-elevated"}, {.Command = "--uninstall-elevated"}},
      {{"--apply-update", "/home/u/.local/share/kestrova/updates/1.2.0"},
       {.Command = "--apply-update", .StageDir = "/home/u/.local/share/kestrova/updates/1.2.0"}},
      {{"--apply-update", "/var/stage/"}, {.Command = "--apply-update", .StageDir = "/var/stage"}},
      {{"--apply-update", "/var/x/../stage//1.2.0/."},
       {.Command = "--apply-update", .StageDir = "/var/stage/1.2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseElevatedArgs(c.args);
    ASSERT_OK(got);
    EXPECT_EQ(got->Command, c.want.Command);
    EXPECT_EQ(got->DesktopShortcut, c.want.DesktopShortcut);
    EXPECT_EQ(got->StageDir, c.want.StageDir);
  }
}

TEST(ParseElevatedArgsTest, RefusesEverythingElseNamingAllArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string quoted;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"--install-elevated", "--desktop-shortcut", "--extra"},
       R"(["--install-elevated" "--desktop-shortcut" "--extra"])"},
      {{"--uninstall-elevated", "now"}, R"(["--uninstall-elevated" "now"])"},
      {{"--install-elevated", "--desktopshortcut"},
       R"(["--install-elevated" "--desktopshortcut"])"},
      {{"--desktop-shortcut"}, R"(["--desktop-shortcut"])"},
      {{"--apply-update"}, R"(["--apply-update"])"},
      {{"--apply-update", "stage"}, R"(["--apply-update" "stage"])"},
      {{"--apply-update", ""}, R"(["--apply-update" ""])"},
      {{"--apply-update", "//srv/x"}, R"(["--apply-update" "//srv/x"])"},
      {{"--apply-update", "\\\\srv\\x"}, R"(["--apply-update" "\\\\srv\\x"])"},
      {{"--apply-update", "\\??\\C:\\x"}, R"(["--apply-update" "\\??\\C:\\x"])"},
      {{"--apply-update", "/\\srv"}, R"(["--apply-update" "/\\srv"])"},
      {{"--apply-update", "/a", "/b"}, R"(["--apply-update" "/a" "/b"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseElevatedArgs(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "install: unexpected helper arguments " + c.quoted);
  }
}

TEST(LocalPathTest, RefusesSharesAndDeviceNamespacesBeforeAndAfterCleaning) {
  const std::pair<std::string, bool> cases[] = {
      {"/var/stage", true},    {"/var//stage", true}, {"relative", true}, {"//srv/x", false},
      {"\\\\srv\\x", false},   {"/\\srv\\x", false},  {"\\/srv", false},  {"\\??\\C:\\x", false},
      {"\\\\?\\C:\\x", false}, {"/./\\srv", false},  // "/\srv" once cleaned
      {"/../\\\\x", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(localPath(path), want) << path;
}

TEST(StripWaitPIDTest, RemovesOnlyALeadingPairWithAPositiveID) {
  auto pair = StripWaitPID({"--wait-pid", "412", "--server", "x"});
  ASSERT_OK(pair);
  EXPECT_EQ(pair->PID, 412);
  EXPECT_THAT(pair->Args, ElementsAre("--server", "x"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--server", "x"}, {"--server", "x", "--wait-pid", "412"}}) {
    auto none = StripWaitPID(args);
    ASSERT_OK(none);
    EXPECT_EQ(none->PID, 0);
    EXPECT_EQ(none->Args, args);
  }

  auto alone = StripWaitPID({"--wait-pid"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), ErrWaitPIDMissing);
  EXPECT_EQ(alone.error().Text(), "install: --wait-pid needs a process id");

  for (std::string v : {"0", "-3", "abc", "", "+5", " 5", "5x", "99999999999999999999"}) {
    auto bad = StripWaitPID({"--wait-pid", v, "--server", "x"});
    ASSERT_FALSE(bad) << v;
    EXPECT_EQ(bad.error().Text(), "install: --wait-pid " + base::Quote(v));
  }
}

// ---- Updates

// A stage signed with a development key: manifest 1.2.0 listing content as this platform's
// program, and the program file itself.
struct Stage {
  explicit Stage(const fs::path& dir, std::string content = "#!/bin/sh\n[ \"$1\" = 1.2.0 ]\n")
      : dir(dir), content(std::move(content)) {
    fs::create_directories(dir);
    const std::string manifest =
        update::testutil::ManifestText("1.2.0", this->content, "stable", update::kArch);
    writeElevatedText(dir / "update.json", manifest);
    writeElevatedText(dir / "update.json.sig", signer.SignatureFile(manifest));
    writeElevatedText(dir / "kestrova", this->content);
  }
  fs::path dir;
  std::string content;
  testing::UpdateSigner signer{7};
  std::vector<update::PublicKey> keys{signer.Public()};
};

update::Version v110() { return *update::ParseVersion("1.1.0"); }

TEST(ApplyUpdateTest, RefusesAStageDirectoryThatIsNotCleanAndAbsolute) {
  testing::TempDir tmp;
  Stage stage(tmp.path() / "stage");
  const fs::path exe = tmp.path() / "kestrova";
  writeElevatedText(exe, "old");
  for (std::string dir : {(tmp.path() / "stage").string() + "/", std::string("stage"),
                          (tmp.path() / "x" / ".." / "stage").string(), std::string()}) {
    base::Error err = ApplyUpdate(dir, exe.string(), stage.keys, v110());
    EXPECT_EQ(err.Text(),
              "install: stage directory " + base::Quote(dir) + " must be a clean absolute path");
  }
  EXPECT_EQ(readElevatedText(exe), "old");
}

TEST(ApplyUpdateTest, ReplacesATestBinaryThatThenRuns) {
  testing::TempDir tmp;
  Stage stage(tmp.path() / "stage");
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "kestrova";
  fs::copy_file("/bin/false", exe);
  const std::string old = readElevatedText(exe);

  // Verification failures leave the executable alone.
  EXPECT_THAT(ApplyUpdate(stage.dir.string(), exe.string(), {}, v110()),
              IsError(update::ErrNoKeys));
  EXPECT_THAT(
      ApplyUpdate(stage.dir.string(), exe.string(), stage.keys, *update::ParseVersion("1.2.0")),
      IsError(update::ErrNotNewer));
  writeElevatedText(stage.dir / "kestrova", "#!/bin/sh\nexit 0\n");
  EXPECT_THAT(ApplyUpdate(stage.dir.string(), exe.string(), stage.keys, v110()),
              IsError(update::ErrFileMismatch));
  EXPECT_EQ(readElevatedText(exe), old);
  writeElevatedText(stage.dir / "kestrova", stage.content);

  ASSERT_OK(ApplyUpdate(stage.dir.string(), exe.string(), stage.keys, v110()));
  EXPECT_EQ(readElevatedText(exe), stage.content);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(readElevatedText(bin / "kestrova.old"), old);
  EXPECT_FALSE(fs::exists(bin / "kestrova.update"));

  // Run it and wait for its exit code: the elevator's runner with env in place of the prompt.
  process::PkexecElevator run(exe.string(), update::ErrElevationRefused, "/usr/bin/env");
  EXPECT_OK(run.RunElevated(base::Context::Background(), {"1.2.0"}));
  EXPECT_EQ(run.RunElevated(base::Context::Background(), {"1.1.0"}).Text(),
            "install: the elevated process failed with exit code 1");
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ProgramFiles = (tmp_.path() / "opt").string();
    env_.CommonPrograms = (tmp_.path() / "common").string();
    env_.LocalAppData = (tmp_.path() / "data").string();
    env_.UserPrograms = (tmp_.path() / "data" / "applications").string();
    env_.UserDesktop = (tmp_.path() / "Desktop").string();
    machine_ = *LayoutFor(ScopeMachine, env_);
    user_ = *LayoutFor(ScopeUser, env_);
    for (const Layout* l : {&machine_, &user_}) {
      fs::create_directories(l->Dir);
      writeElevatedText(l->Exe, "old program");
    }
    fs::create_directories(tmp_.path() / "portable");
    writeElevatedText(portable(), "old program");

    applier_.Env = env_;
    applier_.Keys = stage_.keys;
    applier_.Current = v110();
    applier_.Elevator = elevator_;
    applier_.Launcher = launcher_;
    applier_.PID = 4242;
    applier_.Logger = base::Logger(sink_);
  }
  std::string portable() const { return (tmp_.path() / "portable" / "kestrova").string(); }
  base::Error apply() { return applier_.Apply(base::Context::Background(), stage_.dir.string()); }

  testing::TempDir tmp_;
  Stage stage_{tmp_.path() / "data" / "kestrova" / "updates" / "1.2.0"};
  Env env_;
  Layout machine_;
  Layout user_;
  std::shared_ptr<process::FakeElevator> elevator_ = std::make_shared<process::FakeElevator>();
  std::shared_ptr<process::FakeLauncher> launcher_ = std::make_shared<process::FakeLauncher>();
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  UpdateApplier applier_;
};

TEST_F(ApplyTest, PerUserAndUninstalledCopiesUpdateInPlaceWithoutElevating) {
  for (const std::string& self : {user_.Exe, portable()}) {
    SCOPED_TRACE(self);
    applier_.Self = self;
    ASSERT_OK(apply());
    EXPECT_EQ(readElevatedText(self), stage_.content);
    EXPECT_EQ(readElevatedText(self + ".old"), "old program");
  }
  EXPECT_THAT(elevator_->Calls(), IsEmpty());
  EXPECT_THAT(launcher_->Calls(),
              ElementsAre(process::FakeLauncher::Call{user_.Exe, {"--wait-pid", "4242"}},
                          process::FakeLauncher::Call{portable(), {"--wait-pid", "4242"}}));
  EXPECT_EQ(readElevatedText(machine_.Exe), "old program");
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(ApplyTest, AFailedInPlaceUpdateStartsNothing) {
  applier_.Self = user_.Exe;
  applier_.Keys.clear();
  EXPECT_THAT(apply(), IsError(update::ErrNoKeys));
  EXPECT_THAT(launcher_->Calls(), IsEmpty());
  EXPECT_EQ(readElevatedText(user_.Exe), "old program");
}

TEST_F(ApplyTest, TheMachineCopyIsUpdatedByTheElevatedHelper) {
  applier_.Self = machine_.Exe;
  ASSERT_OK(apply());
  EXPECT_THAT(elevator_->Calls(),
              ElementsAre(std::vector<std::string>{"--apply-update", stage_.dir.string()}));
  EXPECT_EQ(readElevatedText(machine_.Exe), "old program");  // the helper's work, not ours
  EXPECT_THAT(launcher_->Calls(),
              ElementsAre(process::FakeLauncher::Call{machine_.Exe, {"--wait-pid", "4242"}}));
}

TEST_F(ApplyTest, TheMachineCopyNeedsAnElevatorAndStopsWhenRefused) {
  applier_.Self = machine_.Exe;
  applier_.Elevator = nullptr;
  base::Error none = apply();
  EXPECT_EQ(none, ErrNoElevation);
  EXPECT_EQ(none.Text(), "install: no elevation");

  applier_.Elevator = elevator_;
  elevator_->Script({update::ErrElevationRefused, ErrElevatedPort});
  EXPECT_EQ(apply(), update::ErrElevationRefused);
  EXPECT_EQ(apply(), ErrElevatedPort);
  EXPECT_THAT(launcher_->Calls(), IsEmpty());
  EXPECT_EQ(readElevatedText(machine_.Exe), "old program");
}

TEST_F(ApplyTest, ANewCopyThatDoesNotStartIsOnlyAWarning) {
  applier_.Self = user_.Exe;
  launcher_->Script({ErrElevatedPort});
  ASSERT_OK(apply());
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0],
              HasSubstr(R"("msg":"update installed; the new version did not start",)"
                        R"("err":"port refused")"));

  Stage again(tmp_.path() / "stage2");
  applier_.Launcher = nullptr;
  applier_.Logger.reset();
  writeElevatedText(user_.Exe, "old program");
  ASSERT_OK(applier_.Apply(base::Context::Background(), again.dir.string()));
  applier_.Logger = base::Logger(sink_);
  writeElevatedText(user_.Exe, "old program");
  ASSERT_OK(applier_.Apply(base::Context::Background(), again.dir.string()));
  ASSERT_EQ(sink_->Lines().size(), 2u);
  EXPECT_THAT(sink_->Lines()[1], HasSubstr(R"("msg":"update installed; no launcher to start it")"));
}

// ---- Elevated install and uninstall

class ElevatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ProgramFiles = (tmp_.path() / "opt").string();
    env_.CommonPrograms = (tmp_.path() / "common").string();
    fs::create_directories(env_.ProgramFiles);
    fs::create_directories(env_.CommonPrograms);
    machine_ = *LayoutFor(ScopeMachine, env_);
    writeElevatedText(self(), program_);
    f_.sys.Log = base::Logger(sink_);
  }
  std::string self() const { return (tmp_.path() / "kestrova").string(); }

  testing::TempDir tmp_;
  FakeSystem f_;
  Env env_;
  Layout machine_;
  std::string program_ = "#!/bin/sh\nexit 0\n";
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
};

TEST_F(ElevatedTest, InstallDeploysAndRegistersTheService) {
  f_.sys.Policy = f_.reg;
  ASSERT_OK(RunInstallElevated(self(), "1.4.0", false, f_.sys, env_));
  EXPECT_EQ(readElevatedText(machine_.Exe), program_);
  auto calls = f_.log->Calls();
  auto service = std::find(calls.begin(), calls.end(), "Service.Install " + machine_.Exe);
  ASSERT_NE(service, calls.end());
  // The service is registered only after the uninstall entry exists.
  auto entry =
      std::find(calls.begin(), calls.end(), "Reg.SetValues 1 " + std::string(kUninstallKey));
  EXPECT_LT(entry, service);
  EXPECT_TRUE(f_.reg->Key(HiveMachine, "SOFTWARE\\Kestrova\\Setup"));
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(ElevatedTest, AFailingRegistrationOnlyWarns) {
  f_.log->Fail("Service.Install", ErrElevatedPort);
  ASSERT_OK(RunInstallElevated(self(), "1.4.0", true, f_.sys, env_));
  EXPECT_EQ(readElevatedText(machine_.Exe), program_);
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0], HasSubstr(R"("msg":"install: system service",)"
                                           R"("err":"install: system service: port refused")"));
}

TEST_F(ElevatedTest, InstallFailuresComeBackUnchanged) {
  Env noFolders;
  EXPECT_THAT(RunInstallElevated(self(), "1.4.0", false, f_.sys, noFolders),
              IsError(ErrKnownFolderMissing));

  base::Error missing = RunInstallElevated(self() + ".missing", "1.4.0", false, f_.sys, env_);
  EXPECT_TRUE(base::IsNotExist(missing)) << missing.Text();

  f_.log->Fail("Reg.SetValues", ErrElevatedPort);
  base::Error deploy = RunInstallElevated(self(), "1.4.0", false, f_.sys, env_);
  EXPECT_EQ(deploy.Text(), "install: uninstall entry: port refused");
  for (const std::string& c : f_.log->Calls()) EXPECT_FALSE(c.starts_with("Service.")) << c;
  EXPECT_FALSE(fs::exists(machine_.Exe));  // a failed first install leaves nothing
}

TEST_F(ElevatedTest, UninstallGoesOnAfterAFailingServiceRemoval) {
  ASSERT_OK(RunInstallElevated(self(), "1.4.0", false, f_.sys, env_));
  f_.log->Clear();
  f_.log->Fail("Service.Uninstall", ErrElevatedPort);
  ASSERT_OK(RunUninstallElevated(f_.sys, env_));
  auto calls = f_.log->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Service.Uninstall");
  EXPECT_EQ(calls.back(), "Remover.RemoveAfterExit " + machine_.Dir);
  EXPECT_FALSE(f_.reg->Key(HiveMachine, std::string(kUninstallKey)));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0],
              HasSubstr(R"("msg":"uninstall: system service",)"
                        R"("err":"install: remove the system service: port refused")"));

  Env noFolders;
  EXPECT_THAT(RunUninstallElevated(f_.sys, noFolders), IsError(ErrKnownFolderMissing));
}

TEST(OpenSourceTest, DescribesAndStreamsTheFile) {
  testing::TempDir tmp;
  const fs::path p = tmp.path() / "kestrova";
  writeElevatedText(p, "program bytes");
  auto src = OpenSource(p.string());
  ASSERT_OK(src);
  EXPECT_EQ((*src)->source().Stream, src->get());
  EXPECT_EQ((*src)->source().File.Name, "kestrova");
  EXPECT_EQ((*src)->source().File.Size, 13);
  EXPECT_EQ((*src)->source().File.SHA256, update::testutil::HexDigest("program bytes"));
  std::vector<uint8_t> buf(64);
  auto n = (*src)->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "program bytes");
  EXPECT_OK((*src)->Close());
  EXPECT_OK((*src)->Close());

  auto missing = OpenSource((tmp.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace kestrova::install
