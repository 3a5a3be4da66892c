#include "desktop/install/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/format.h"
#include "desktop/install/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::install {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const base::Error ErrPort = base::Error::New("port refused");

class MemReader final : public update::Reader {
 public:
  explicit MemReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The calls of every port but the journal's own file traffic inside Dir.
std::vector<std::string> portCalls(const CallLog& log, const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& c : log.Calls()) {
    const bool journal = c.starts_with("Files.") && !c.starts_with("Files.MkdirAll") &&
                         (c.find(" " + dir + "/") != std::string::npos || c.ends_with(" " + dir));
    if (!journal) out.push_back(c);
  }
  return out;
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ProgramFiles = (tmp_.path() / "opt").string();
    env_.LocalAppData = (tmp_.path() / "data").string();
    env_.RoamingAppData = (tmp_.path() / "config").string();
    env_.CommonPrograms = (tmp_.path() / "common").string();
    env_.UserPrograms = (tmp_.path() / "data" / "applications").string();
    env_.UserDesktop = (tmp_.path() / "Desktop").string();
    for (const std::string* d :
         {&env_.ProgramFiles, &env_.CommonPrograms, &env_.UserPrograms, &env_.UserDesktop}) {
      fs::create_directories(*d);
    }
    user_ = *LayoutFor(ScopeUser, env_);
    machine_ = *LayoutFor(ScopeMachine, env_);
    f_.sys.Clock = &clock_;
    fs::path p = tmp_.path() / "source";
    std::ofstream(p, std::ios::binary) << program_;
    file_ = *update::HashFile(p);
  }

  base::Error deploy(const Layout& layout, bool desktop, std::string program = "") {
    if (!program.empty()) {
      fs::path p = tmp_.path() / "source";
      std::ofstream(p, std::ios::binary | std::ios::trunc) << program;
      file_ = *update::HashFile(p);
    } else {
      program = program_;
    }
    MemReader reader(program);
    Source src{&reader, file_};
    return Deploy(f_.sys, layout, src, "1.4.0", desktop);
  }

  testing::TempDir tmp_;
  FakeSystem f_;
  // Noon UTC: the same calendar day in every time zone from -12:00 to +11:59.
  base::FakeClock clock_{base::FromUnixSeconds(1772712000)};  // 2026-03-05T12:00:00Z
  Env env_;
  Layout user_;
  Layout machine_;
  std::string program_ = std::string("#!/bin/sh\nexit 0\n") + std::string(3000, '#');
  update::File file_;
};

TEST_F(DeployTest, FreshUserInstallPutsEverythingInPlaceInOrder) {
  ASSERT_OK(deploy(user_, true));
  EXPECT_EQ(readText(user_.Exe), program_);
  EXPECT_EQ(fs::status(user_.Exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(user_.Exe + ".update"));
  EXPECT_FALSE(fs::exists(user_.Exe + ".old"));
  const std::string key(kUninstallKey);
  const std::string entry = user_.Dir + " " + std::string(kDisplayName);
  EXPECT_EQ(f_.log->Calls().front(), "Files.Stat " + user_.Exe);
  EXPECT_THAT(portCalls(*f_.log, user_.Dir),
              ElementsAre("Files.MkdirAll " + user_.Dir,
                          "Links.Create " + user_.StartMenuLink + " " + user_.Exe + " " + entry,
                          "Links.Create " + user_.DesktopLink + " " + user_.Exe + " " + entry,
                          "Reg.SetValues 2 " + key));
  auto values = f_.reg->Key(HiveUser, key);
  ASSERT_TRUE(values.has_value());
  std::vector<std::string> names;
  for (const Value& v : *values) names.push_back(v.Name);
  EXPECT_THAT(names, ElementsAre("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                 "InstallLocation", "UninstallString", "InstallDate",
                                 "EstimatedSize", "NoModify", "NoRepair"));
  EXPECT_EQ((*values)[1].String, "1.4.0");
  EXPECT_EQ((*values)[7].DWord, 2u);  // 3017 bytes
  EXPECT_EQ(Installed(*f_.reg), (std::pair<bool, bool>{false, true}));

  // Reinstalling keeps the previous copy beside the new one.
  ASSERT_OK(deploy(user_, true, "#!/bin/sh\nexit 1\n"));
  EXPECT_EQ(readText(user_.Exe + ".old"), program_);
}

TEST_F(DeployTest, UninstallValuesFollowTheTable) {
  Layout opt = *LayoutFor(ScopeMachine, Env{.ProgramFiles = "/opt", .CommonPrograms = "/usr/a"});
  clock_.SetWall(base::FromUnixSeconds(1767268800));  // 2026-01-01T12:00:00Z
  auto v = uninstallValues(f_.sys, opt, "2.0.1-rc.1", 73'400'320);
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v[0].String, "Kestrova");
  EXPECT_EQ(v[1].String, "2.0.1-rc.1");
  EXPECT_EQ(v[2].String, "Kestrova");
  EXPECT_EQ(v[3].String, "/opt/kestrova/kestrova,0");
  EXPECT_EQ(v[4].String, "/opt/kestrova");
  EXPECT_EQ(v[5].String, "\"/opt/kestrova/kestrova\" --uninstall");
  EXPECT_EQ(v[6].String, "20260101");
  for (size_t i : {0, 1, 2, 3, 4, 5, 6}) EXPECT_FALSE(v[i].IsDWord) << i;
  EXPECT_TRUE(v[7].IsDWord);
  EXPECT_EQ(v[7].DWord, 71680u);
  EXPECT_EQ(v[8].DWord, 1u);
  EXPECT_EQ(v[9].DWord, 1u);
  EXPECT_TRUE(v[8].IsDWord && v[9].IsDWord);

  const int64_t capKiB = int64_t{1} << 31;
  EXPECT_EQ(uninstallValues(f_.sys, opt, "1", capKiB * 1024 - 1)[7].DWord, 0x7FFFFFFFu);
  EXPECT_EQ(uninstallValues(f_.sys, opt, "1", capKiB * 1024)[7].DWord, 0x80000000u);
  EXPECT_EQ(uninstallValues(f_.sys, opt, "1", capKiB * 1024 * 8)[7].DWord, 0x80000000u);
  EXPECT_EQ(uninstallValues(f_.sys, opt, "1", 1023)[7].DWord, 0u);
}

TEST_F(DeployTest, FailedFreshInstallLeavesNothingBehind) {
  f_.log->Fail("Links.Create", ErrPort);
  base::Error err = deploy(user_, true);
  EXPECT_THAT(err, IsError(ErrPort));
  EXPECT_EQ(err.Text(), "install: Start menu shortcut: port refused");
  EXPECT_FALSE(fs::exists(user_.Exe));
  EXPECT_FALSE(fs::exists(user_.Dir));
  EXPECT_EQ(f_.reg->Key(HiveUser, std::string(kUninstallKey)), std::nullopt);
  auto calls = f_.log->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Files.Remove " + user_.Exe), calls.end());
  EXPECT_EQ(calls.back(), "Files.Remove " + user_.Dir);

  // A failure after the uninstall entry was written takes the entry away too.
  f_ = FakeSystem();
  f_.sys.Clock = &clock_;
  f_.log->Fail("FW.AddRule", ErrPort);
  err = deploy(machine_, false);
  EXPECT_EQ(err.Text(), "install: firewall rule: port refused");
  EXPECT_EQ(f_.reg->Key(HiveMachine, std::string(kUninstallKey)), std::nullopt);
  EXPECT_FALSE(fs::exists(machine_.Dir));
}

TEST_F(DeployTest, FailureOverAnExistingCopyUndoesNothing) {
  fs::create_directories(user_.Dir);
  std::ofstream(user_.Exe) << "old";
  f_.log->Fail("Links.Create", ErrPort);
  EXPECT_EQ(deploy(user_, true).Text(), "install: Start menu shortcut: port refused");
  EXPECT_EQ(readText(user_.Exe), program_);
  EXPECT_EQ(readText(user_.Exe + ".old"), "old");
  for (const std::string& c : f_.log->Calls()) {
    EXPECT_FALSE(c.starts_with("Reg.") || c == "Files.Remove " + user_.Exe) << c;
  }
}

TEST_F(DeployTest, WithoutADesktopShortcutAnOldOneGoes) {
  std::ofstream(user_.DesktopLink) << "old";
  ASSERT_OK(deploy(user_, false));
  EXPECT_FALSE(fs::exists(user_.DesktopLink));
  ASSERT_OK(deploy(user_, false));  // none to remove is fine
  for (const std::string& c : f_.log->Calls()) {
    EXPECT_FALSE(c.starts_with("Links.Create " + user_.DesktopLink)) << c;
  }

  f_.log->Fail("Files.Remove", ErrPort, user_.DesktopLink);
  EXPECT_EQ(deploy(user_, false).Text(), "install: remove the old desktop shortcut: port refused");
  EXPECT_TRUE(fs::exists(user_.Exe));  // an existing installation is never undone
}

TEST_F(DeployTest, OnlyTheMachineScopeTouchesTheFirewall) {
  ASSERT_OK(deploy(user_, false));
  for (const std::string& c : f_.log->Calls()) EXPECT_FALSE(c.starts_with("FW.")) << c;

  f_.log->Clear();
  f_.log->Fail("FW.DeleteRule", ErrPort);  // only avoids a duplicate: ignored
  ASSERT_OK(deploy(machine_, true));
  const std::string rule = std::string(kFirewallRule) + " " + machine_.Exe;
  auto calls = portCalls(*f_.log, machine_.Dir);
  // The machine scope has no desktop entry of its own, wanted or not.
  EXPECT_EQ(f_.log->Calls().front(), "Files.Stat " + machine_.Exe);
  EXPECT_THAT(calls, ElementsAre("Files.MkdirAll " + machine_.Dir,
                                 "Links.Create " + machine_.StartMenuLink + " " + machine_.Exe +
                                     " " + machine_.Dir + " Kestrova",
                                 "Reg.SetValues 1 " + std::string(kUninstallKey),
                                 "FW.DeleteRule " + rule, "FW.AddRule " + rule));
}

TEST_F(DeployTest, DeployStepsReportTheirFailures) {
  struct Case {
    std::string op;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Files.MkdirAll", "", "install: create " + user_.Dir + ": port refused"},
      {"Files.LockDir", "", "install: copy the executable: port refused"},
      {"Links.Create", user_.DesktopLink + " " + user_.Exe + " " + user_.Dir + " Kestrova",
       "install: desktop shortcut: port refused"},
      {"Reg.SetValues", "", "install: uninstall entry: port refused"},
  };
  for (const Case& c : cases) {
    f_ = FakeSystem();
    f_.sys.Clock = &clock_;
    f_.log->Fail(c.op, ErrPort, c.args);
    EXPECT_EQ(deploy(user_, true).Text(), c.want) << c.op;
    EXPECT_FALSE(fs::exists(user_.Dir)) << c.op;
  }
  // A source that does not match its record never replaces anything.
  f_ = FakeSystem();
  MemReader reader("other bytes");
  Source src{&reader, file_};
  base::Error err = Deploy(f_.sys, user_, src, "1.4.0", false);
  EXPECT_THAT(err.Text(), StartsWith("install: copy the executable: "));
  EXPECT_FALSE(fs::exists(user_.Dir));
}

TEST_F(DeployTest, UndeployDoesEveryStepAndJoinsTheFailures) {
  Layout both = machine_;  // a layout with every part: firewall rule and both entries
  both.DesktopLink = user_.DesktopLink;
  f_.log->Fail("FW.DeleteRule", ErrPort);
  f_.log->Fail("Reg.DeleteKey", ErrPort);
  f_.log->Fail("Remover.RemoveAfterExit", ErrPort);
  std::vector<std::string> leftovers;
  for (std::string_view s : kLeftovers) {
    leftovers.push_back(both.Exe + std::string(s));
    f_.log->Fail("Files.Remove", base::Errorf("remove %s: busy", leftovers.back()),
                 leftovers.back());
  }
  for (const std::string& link : {both.StartMenuLink, both.DesktopLink}) {
    f_.log->Fail("Files.Remove", ErrPort, link);
  }
  base::Error err = Undeploy(true, f_.sys, both);
  EXPECT_THAT(err, IsError(ErrPort));
  EXPECT_EQ(err.Text(),
            "install: uninstall: firewall rule: port refused\n"
            "shortcut " +
                both.StartMenuLink +
                ": port refused\n"
                "shortcut " +
                both.DesktopLink +
                ": port refused\n"
                "uninstall entry: port refused\n"
                "remove " +
                leftovers[0] +
                ": busy\n"
                "remove " +
                leftovers[1] +
                ": busy\n"
                "remove " +
                leftovers[2] +
                ": busy\n"
                "remove " +
                leftovers[3] +
                ": busy\n"
                "remove " +
                both.Dir + ": port refused");
}

TEST_F(DeployTest, UndeployRemovesAnInstallation) {
  ASSERT_OK(deploy(user_, true));
  ASSERT_OK(deploy(user_, true));  // leaves kestrova.old
  f_.log->Clear();
  ASSERT_OK(Undeploy(false, f_.sys, user_));
  EXPECT_FALSE(fs::exists(user_.StartMenuLink));
  EXPECT_FALSE(fs::exists(user_.DesktopLink));
  EXPECT_FALSE(fs::exists(user_.Exe + ".old"));
  EXPECT_TRUE(fs::exists(user_.Exe));  // the running uninstaller's own file stays
  EXPECT_EQ(Installed(*f_.reg), (std::pair<bool, bool>{false, false}));
  for (const std::string& c : f_.log->Calls()) {
    EXPECT_FALSE(c.starts_with("FW.") || c.starts_with("Remover.")) << c;
  }
  ASSERT_OK(Undeploy(true, f_.sys, user_));
  EXPECT_EQ(f_.log->Calls().back(), "Remover.RemoveAfterExit " + user_.Dir);
  f_.sys.Remover = nullptr;  // may be absent
  ASSERT_OK(Undeploy(true, f_.sys, user_));
}

TEST_F(DeployTest, UninstallUserRemovesAutostartEntryAndData) {
  const std::vector<std::string> data = DataDirs(env_);
  for (const std::string& d : data) fs::create_directories(d);
  std::ofstream(user_.DesktopLink) << "entry";
  f_.run->Set(std::vector<std::string>{user_.Exe});

  ASSERT_OK(UninstallUser(true, f_.sys, env_));
  EXPECT_THAT(f_.log->Calls(), ElementsAre("Run.Remove", "Files.Remove " + user_.DesktopLink));
  EXPECT_EQ(f_.run->Get(), std::nullopt);
  for (const std::string& d : data) EXPECT_TRUE(fs::exists(d)) << d;

  f_.log->Clear();
  ASSERT_OK(UninstallUser(false, f_.sys, env_));
  EXPECT_THAT(f_.log->Calls(),
              ElementsAre("Run.Remove", "Files.Remove " + user_.DesktopLink,
                          "Files.RemoveAll " + data[0], "Files.RemoveAll " + data[1]));
  for (const std::string& d : data) EXPECT_FALSE(fs::exists(d)) << d;
  ASSERT_OK(UninstallUser(false, f_.sys, env_));  // nothing left is no failure

  f_.log->Fail("Run.Remove", ErrPort);
  f_.log->Fail("Files.Remove", ErrPort);
  f_.log->Fail("Files.RemoveAll", ErrPort);
  base::Error err = UninstallUser(false, f_.sys, env_);
  EXPECT_EQ(err.Text(),
            "install: uninstall user data: autostart: remove Run value: port refused\n"
            "shortcut " +
                user_.DesktopLink +
                ": port refused\n"
                "remove " +
                data[0] +
                ": port refused\n"
                "remove " +
                data[1] + ": port refused");

  // Without a desktop folder there is no entry to look for.
  f_ = FakeSystem();
  ASSERT_OK(UninstallUser(true, f_.sys, Env{}));
  EXPECT_THAT(f_.log->Calls(), ElementsAre("Run.Remove"));
}

TEST_F(DeployTest, InstalledCountsAFailedReadAsFalse) {
  const std::string key(kUninstallKey);
  ASSERT_OK(f_.reg->SetValues(HiveUser, key, {}));
  f_.log->Fail("Reg.KeyExists", ErrPort, "1 " + key);
  EXPECT_EQ(Installed(*f_.reg), (std::pair<bool, bool>{false, true}));
  f_ = FakeSystem();
  ASSERT_OK(f_.reg->SetValues(HiveMachine, key, {}));
  EXPECT_EQ(Installed(*f_.reg), (std::pair<bool, bool>{true, false}));
}

TEST_F(DeployTest, AutostartGoesThroughTheEntry) {
  ASSERT_OK(SetAutostart(*f_.run, true, user_));
  EXPECT_EQ(f_.run->Get(), std::vector<std::string>{user_.Exe});
  EXPECT_EQ(*ReadAutostart(*f_.run), (std::pair<std::string, bool>{"\"" + user_.Exe + "\"", true}));
  f_.run->Set(std::vector<std::string>{"/usr/bin/k", "--minimized", "-v"});
  EXPECT_EQ(ReadAutostart(*f_.run)->first, "\"/usr/bin/k\" --minimized -v");
  ASSERT_OK(SetAutostart(*f_.run, false, user_));
  ASSERT_OK(SetAutostart(*f_.run, false, user_));
  EXPECT_EQ(*ReadAutostart(*f_.run), (std::pair<std::string, bool>{"", false}));
  EXPECT_THAT(f_.log->Calls(), ElementsAre("Run.Write " + user_.Exe, "Run.Read", "Run.Read",
                                           "Run.Remove", "Run.Remove", "Run.Read"));

  f_.log->Fail("Run.Read", ErrPort);
  f_.log->Fail("Run.Write", ErrPort);
  f_.log->Fail("Run.Remove", ErrPort);
  EXPECT_EQ(ReadAutostart(*f_.run).error().Text(), "read Run value: port refused");
  EXPECT_EQ(SetAutostart(*f_.run, true, user_).Text(), "write Run value: port refused");
  EXPECT_EQ(SetAutostart(*f_.run, false, user_).Text(), "remove Run value: port refused");
}

TEST(SystemTest, WarnLogsOnlyAnErrorWithALogger) {
  System sys;
  sys.warn("nothing", ErrPort);  // no logger: nothing happens
  auto sink = std::make_shared<base::MemorySink>();
  sys.Log = base::Logger(sink);
  sys.warn("install: autostart", {});
  sys.warn("install: autostart", ErrPort);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      ::testing::HasSubstr(R"("level":"warning","msg":"install: autostart","err":"port refused")"));
}

}  // namespace
}  // namespace kestrova::install
