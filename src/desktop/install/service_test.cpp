#include "desktop/install/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "desktop/install/deploy.h"
#include "desktop/install/fake.h"
#include "platform/process/fake.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "update/errors.h"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Call = process::FakeLauncher::Call;

const base::Error ErrServicePort = base::Error::New("port refused");

std::string readServiceText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeServiceText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// An elevator that holds its caller until released, to keep an operation running.
class BlockingElevator final : public process::Elevator {
 public:
  base::Error RunElevated(const base::Context&, const std::vector<std::string>&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class InstallServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ProgramFiles = (tmp_.path() / "opt").string();
    env_.CommonPrograms = (tmp_.path() / "common").string();
    env_.LocalAppData = (tmp_.path() / "data").string();
    env_.RoamingAppData = (tmp_.path() / "config").string();
    env_.UserPrograms = (tmp_.path() / "data" / "applications").string();
    env_.UserDesktop = (tmp_.path() / "Desktop").string();
    for (const std::string& dir : {env_.UserPrograms, env_.UserDesktop}) {
      fs::create_directories(dir);
    }
    machine_ = *LayoutFor(ScopeMachine, env_);
    user_ = *LayoutFor(ScopeUser, env_);
    writeServiceText(portable(), program_);

    cfg_.Mode = Mode(ModeApp);
    cfg_.Env = env_;
    cfg_.Self = portable();
    cfg_.Version = "1.1.0-rc.3";
    cfg_.Sys = f_.sys;
    cfg_.Elevator = elevator_;
    cfg_.Launcher = launcher_;
    cfg_.PID = 4242;
    cfg_.Busy = [this] {
      ++busyCalls_;
      return busy_.load();
    };
    cfg_.Quit = [this] { ++quits_; };
    cfg_.Language = [] { return std::string("de"); };
    cfg_.Logger = base::Logger(sink_);
  }

  std::string portable() const { return (tmp_.path() / "Downloads" / "kestrova").string(); }
  std::string userDesktopEntry() const { return env_.UserDesktop + "/kestrova.desktop"; }
  Service make() { return Service(cfg_); }
  // The messages of the log lines, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines())
      out.push_back(base::ParseJSON(line)->Find("msg")->text);
    return out;
  }
  std::string lastLine() const { return sink_->Lines().empty() ? "" : sink_->Lines().back(); }

  testing::TempDir tmp_;
  FakeSystem f_;
  Env env_;
  Layout machine_;
  Layout user_;
  std::string program_ = "#!/bin/sh\nexit 0\n";
  std::shared_ptr<process::FakeElevator> elevator_ = std::make_shared<process::FakeElevator>();
  std::shared_ptr<process::FakeLauncher> launcher_ = std::make_shared<process::FakeLauncher>();
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::atomic<bool> busy_{false};
  std::atomic<int> busyCalls_{0};
  std::atomic<int> quits_{0};
  ServiceConfig cfg_;
};

TEST_F(InstallServiceTest, OperationsOutsideTheirModeAreRefused) {
  cfg_.Mode = Mode(ModeUninstall);
  busy_ = true;
  EXPECT_EQ(make().Install({.scope = "user"}).code, "refused");
  EXPECT_EQ(busyCalls_, 0);  // refused before Busy is asked
  for (std::string_view mode : {ModeApp, ModeInstall}) {
    cfg_.Mode = Mode(mode);
    EXPECT_EQ(make().Uninstall(true).code, "refused") << mode;
  }
  EXPECT_THAT(f_.log->Calls(), IsEmpty());
  EXPECT_THAT(elevator_->Calls(), IsEmpty());
}

TEST_F(InstallServiceTest, BusyIsAskedBeforeTheLockAndNothingQueues) {
  busy_ = true;
  Service svc = make();
  EXPECT_EQ(svc.Install({.scope = "user"}).code, "busy");
  EXPECT_EQ(busyCalls_, 1);
  EXPECT_THAT(f_.log->Calls(), IsEmpty());
  busy_ = false;

  auto blocking = std::make_shared<BlockingElevator>();
  cfg_.Elevator = blocking;
  Service held = make();
  auto first = std::async(std::launch::async, [&] { return held.Install({.scope = "machine"}); });
  blocking->WaitEntered();
  EXPECT_EQ(held.Install({.scope = "user"}).code, "busy");  // at once, without waiting
  EXPECT_EQ(busyCalls_, 3);
  // A session window opened meanwhile answers "busy" from the predicate, lock or not.
  busy_ = true;
  EXPECT_EQ(held.Install({.scope = "user"}).code, "busy");
  EXPECT_EQ(busyCalls_, 4);
  blocking->Release();
  EXPECT_EQ(first.get().code, "ok");

  // Uninstall, which asks no predicate, meets the lock too.
  cfg_.Mode = Mode(ModeUninstall);
  cfg_.Self = machine_.Exe;
  auto blocking2 = std::make_shared<BlockingElevator>();
  cfg_.Elevator = blocking2;
  Service setup = make();
  auto un = std::async(std::launch::async, [&] { return setup.Uninstall(true); });
  blocking2->WaitEntered();
  EXPECT_EQ(setup.Uninstall(false).code, "busy");
  blocking2->Release();
  EXPECT_EQ(un.get().code, "ok");
}

TEST_F(InstallServiceTest, AnUnknownScopeFailsInTheLayoutStep) {
  for (const char* scope : {"portable", ""}) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(make().Install({.scope = scope}).code, "failed");
    EXPECT_THAT(lastLine(),
                HasSubstr(base::Sprintf(R"("level":"warning","msg":"install layout","err":)"
                                        R"("install: unknown scope \"%s\""})",
                                        scope)));
  }
  cfg_.Env.ProgramFiles.clear();
  EXPECT_EQ(make().Install({.scope = "machine"}).code, "failed");
  EXPECT_THAT(lastLine(),
              HasSubstr(R"("msg":"install layout","err":"install: known folder missing)"));
  EXPECT_THAT(elevator_->Calls(), IsEmpty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(InstallServiceTest, MachineInstallElevatesThenDoesTheUsersPart) {
  f_.run->Set(std::vector<std::string>{"/old/kestrova"});
  EXPECT_EQ(make().Install({.scope = "machine", .desktop_shortcut = true, .autostart = true}).code,
            "ok");
  EXPECT_THAT(elevator_->Calls(),
              ElementsAre(std::vector<std::string>{"--install-elevated", "--desktop-shortcut"}));
  EXPECT_EQ(readServiceText(userDesktopEntry()), machine_.Exe + "\n");
  EXPECT_EQ(f_.run->Get(), std::vector<std::string>{machine_.Exe});
  EXPECT_THAT(launcher_->Calls(), ElementsAre(Call{machine_.Exe, {"--wait-pid", "4242"}}));
  EXPECT_EQ(quits_, 1);
  EXPECT_THAT(messages(), ElementsAre("installed"));
  EXPECT_THAT(lastLine(),
              HasSubstr(base::Sprintf(R"("level":"info","msg":"installed","scope":"machine",)"
                                      R"("dir":"%s","version":"1.1.0-rc.3")",
                                      machine_.Dir)));

  // Without the shortcut: no argument for it, and the user's old entry goes; autostart off
  // removes the entry.
  EXPECT_EQ(make().Install({.scope = "machine"}).code, "ok");
  EXPECT_THAT(elevator_->Calls().back(), ElementsAre("--install-elevated"));
  EXPECT_FALSE(fs::exists(userDesktopEntry()));
  EXPECT_EQ(f_.run->Get(), std::nullopt);

  // A desktop entry that cannot be made is only logged.
  f_.log->Fail("Links.Create", ErrServicePort);
  EXPECT_EQ(make().Install({.scope = "machine", .desktop_shortcut = true}).code, "ok");
  EXPECT_THAT(messages(), Contains("install: desktop shortcut"));
  cfg_.Env.UserDesktop.clear();
  EXPECT_EQ(make().Install({.scope = "machine"}).code, "ok");
}

TEST_F(InstallServiceTest, ADeclinedPromptChangesNothing) {
  f_.run->Set(std::vector<std::string>{"/old/kestrova"});
  writeServiceText(userDesktopEntry(), "old entry");
  elevator_->Script({base::Errorf("install: not authorised: %w", update::ErrElevationRefused),
                     update::ErrElevationRefused, ErrServicePort});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(make().Install({.scope = "machine", .autostart = true}).code, "cancelled");
  }
  EXPECT_EQ(f_.run->Get(), std::vector<std::string>{"/old/kestrova"});
  EXPECT_EQ(readServiceText(userDesktopEntry()), "old entry");
  EXPECT_THAT(sink_->Lines(), IsEmpty());

  EXPECT_EQ(make().Install({.scope = "machine"}).code, "failed");
  EXPECT_THAT(lastLine(), HasSubstr(R"x("msg":"install (elevated)","err":"port refused")x"));
  cfg_.Elevator = nullptr;
  EXPECT_EQ(make().Install({.scope = "machine"}).code, "failed");
  EXPECT_THAT(lastLine(), HasSubstr(R"("msg":"install","err":"install: no elevation")"));
  EXPECT_THAT(launcher_->Calls(), IsEmpty());
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(f_.run->Get(), std::vector<std::string>{"/old/kestrova"});
}

TEST_F(InstallServiceTest, UserInstallDeploysHereAndHandsOver) {
  EXPECT_EQ(make().Install({.scope = "user", .desktop_shortcut = true, .autostart = true}).code,
            "ok");
  EXPECT_EQ(readServiceText(user_.Exe), program_);
  EXPECT_TRUE(fs::exists(user_.DesktopLink));
  EXPECT_EQ(f_.reg->Key(HiveUser, std::string(kUninstallKey)).has_value(), true);
  auto run = ReadAutostart(*f_.run);
  ASSERT_OK(run);
  EXPECT_EQ(run->first, "\"" + user_.Exe + "\"");
  EXPECT_THAT(elevator_->Calls(), IsEmpty());
  EXPECT_THAT(launcher_->Calls(), ElementsAre(Call{user_.Exe, {"--wait-pid", "4242"}}));
  EXPECT_EQ(quits_, 1);

  // Again with autostart off: the value left by the first install goes. The setup window
  // hands over too.
  cfg_.Mode = Mode(ModeInstall);
  EXPECT_EQ(make().Install({.scope = "user"}).code, "ok");
  EXPECT_EQ(f_.run->Get(), std::nullopt);
  EXPECT_FALSE(fs::exists(user_.DesktopLink));
  EXPECT_EQ(launcher_->Calls().size(), 2u);
  EXPECT_EQ(quits_, 2);
}

TEST_F(InstallServiceTest, StartAndQuitOnlyForACopyThatIsNotTheInstalledOne) {
  ASSERT_EQ(make().Install({.scope = "user"}).code, "ok");
  ASSERT_EQ(quits_, 1);

  // The installed copy reinstalling itself starts nothing and stays.
  cfg_.Self = user_.Exe;
  EXPECT_EQ(make().Install({.scope = "user"}).code, "ok");
  EXPECT_EQ(launcher_->Calls().size(), 1u);
  EXPECT_EQ(quits_, 1);

  // A start failure is logged and the answer stays "ok", without quitting.
  cfg_.Self = portable();
  launcher_->Script({ErrServicePort});
  EXPECT_EQ(make().Install({.scope = "user"}).code, "ok");
  EXPECT_THAT(lastLine(),
              HasSubstr(R"("msg":"install: start the installed copy","err":"port refused")"));
  EXPECT_EQ(quits_, 1);

  // No launcher: nothing to start, nothing quits.
  cfg_.Launcher = nullptr;
  EXPECT_EQ(make().Install({.scope = "user"}).code, "ok");
  EXPECT_EQ(quits_, 1);
}

TEST_F(InstallServiceTest, UserInstallFailures) {
  cfg_.Self = (tmp_.path() / "missing").string();
  EXPECT_EQ(make().Install({.scope = "user", .autostart = true}).code, "failed");
  EXPECT_THAT(messages(), ElementsAre("install source"));

  cfg_.Self = portable();
  f_.log->Fail("Links.Create", ErrServicePort);
  EXPECT_EQ(make().Install({.scope = "user", .autostart = true}).code, "failed");
  EXPECT_THAT(lastLine(), AllOf(HasSubstr(R"x("msg":"install (user)")x"),
                                HasSubstr("install: Start menu shortcut: port refused")));
  EXPECT_FALSE(fs::exists(user_.Exe));  // a failed first install is undone
  EXPECT_EQ(f_.run->Get(), std::nullopt);
  EXPECT_THAT(launcher_->Calls(), IsEmpty());

  // An autostart failure after a good deploy is only logged.
  FakeSystem fresh;
  fresh.log->Fail("Run.Write", ErrServicePort);
  cfg_.Sys = fresh.sys;
  EXPECT_EQ(make().Install({.scope = "user", .autostart = true}).code, "ok");
  EXPECT_THAT(messages(), Contains("install: autostart"));
}

TEST_F(InstallServiceTest, Uninstall) {
  cfg_.Mode = Mode(ModeUninstall);
  EXPECT_EQ(make().Uninstall(true).code, "not_installed");
  cfg_.Self = user_.Exe + ".new";
  EXPECT_EQ(make().Uninstall(true).code, "not_installed");

  // The per-user copy removes itself here; data kept.
  ServiceConfig app = cfg_;
  app.Mode = Mode(ModeApp);
  app.Self = portable();
  app.Launcher = nullptr;
  ASSERT_EQ(Service(app).Install({.scope = "user", .autostart = true}).code, "ok");
  writeServiceText(env_.RoamingAppData + "/kestrova/settings.json", "{}");
  cfg_.Self = user_.Exe;
  f_.log->Clear();
  EXPECT_EQ(make().Uninstall(true).code, "ok");
  EXPECT_FALSE(f_.reg->Key(HiveUser, std::string(kUninstallKey)).has_value());
  EXPECT_EQ(f_.run->Get(), std::nullopt);
  EXPECT_THAT(f_.log->Calls(), Contains("Remover.RemoveAfterExit " + user_.Dir));
  EXPECT_TRUE(fs::exists(env_.RoamingAppData + "/kestrova/settings.json"));
  EXPECT_THAT(lastLine(),
              HasSubstr(R"("level":"info","msg":"uninstalled","scope":"user","keep_data":true)"));
  EXPECT_EQ(quits_, 0);
  EXPECT_THAT(elevator_->Calls(), IsEmpty());

  // Failures of the per-user steps are logged and do not change the answer; data removed.
  f_.log->Fail("Reg.DeleteKey", ErrServicePort);
  EXPECT_EQ(make().Uninstall(false).code, "ok");
  EXPECT_THAT(messages(), Contains("uninstall"));
  EXPECT_FALSE(fs::exists(env_.RoamingAppData + "/kestrova"));
}

TEST_F(InstallServiceTest, MachineUninstallGoesThroughThePrompt) {
  cfg_.Mode = Mode(ModeUninstall);
  cfg_.Self = machine_.Exe;
  f_.run->Set(std::vector<std::string>{machine_.Exe});
  elevator_->Script({update::ErrElevationRefused, ErrServicePort});
  EXPECT_EQ(make().Uninstall(true).code, "cancelled");
  EXPECT_EQ(make().Uninstall(true).code, "failed");
  EXPECT_THAT(lastLine(), HasSubstr(R"x("msg":"uninstall (elevated)","err":"port refused")x"));
  EXPECT_EQ(f_.run->Get(), std::vector<std::string>{machine_.Exe});

  writeServiceText(userDesktopEntry(), "entry");
  EXPECT_EQ(make().Uninstall(true).code, "ok");
  EXPECT_THAT(elevator_->Calls(),
              ElementsAre(ElementsAre("--uninstall-elevated"), ElementsAre("--uninstall-elevated"),
                          ElementsAre("--uninstall-elevated")));
  EXPECT_EQ(f_.run->Get(), std::nullopt);
  EXPECT_FALSE(fs::exists(userDesktopEntry()));
  EXPECT_THAT(lastLine(), HasSubstr(R"("msg":"uninstalled","scope":"machine","keep_data":true)"));

  cfg_.Elevator = nullptr;
  EXPECT_EQ(make().Uninstall(true).code, "failed");
  EXPECT_THAT(lastLine(), HasSubstr(R"("msg":"uninstall","err":"install: no elevation")"));
}

TEST_F(InstallServiceTest, GetState) {
  EXPECT_EQ(make().GetState().JSON(),
            R"({"mode":"app","running_from":"portable","installed_machine":false,)"
            R"("installed_user":false,"offer":true,"version":"1.1.0-rc.3"})");
  ASSERT_OK(f_.reg->SetValues(HiveUser, std::string(kUninstallKey), {{.Name = "DisplayName"}}));
  State s = make().GetState();
  EXPECT_TRUE(s.installed_user);
  EXPECT_FALSE(s.offer);

  cfg_.Self = user_.Exe;
  EXPECT_EQ(make().GetState().running_from, "user");
  cfg_.Self = machine_.Exe;
  cfg_.Mode = Mode(ModeInstall);
  ASSERT_OK(f_.reg->SetValues(HiveMachine, std::string(kUninstallKey), {{.Name = "DisplayName"}}));
  EXPECT_EQ(make().GetState(), (State{.mode = "install",
                                      .running_from = "machine",
                                      .installed_machine = true,
                                      .installed_user = true,
                                      .offer = false,
                                      .version = "1.1.0-rc.3"}));
  // A portable copy in the setup window is never offered the card.
  cfg_.Self = portable();
  cfg_.Sys.Reg = nullptr;
  s = make().GetState();
  EXPECT_FALSE(s.installed_machine);
  EXPECT_FALSE(s.offer);
}

TEST_F(InstallServiceTest, CloseAndLanguage) {
  base::Error err = make().Close();
  EXPECT_EQ(err.Text(), "install: Close is for the install windows");
  EXPECT_EQ(quits_, 0);
  for (std::string_view mode : {ModeInstall, ModeUninstall}) {
    cfg_.Mode = Mode(mode);
    EXPECT_OK(make().Close());
  }
  EXPECT_EQ(quits_, 2);
  cfg_.Quit = nullptr;
  EXPECT_OK(make().Close());

  EXPECT_EQ(make().GetSystemLanguage(), "de");
  cfg_.Language = nullptr;
  EXPECT_EQ(make().GetSystemLanguage(), "");
}

TEST(ParseRequestTest, ReadsThePagesArgument) {
  struct Case {
    std::string args;
    std::optional<Request> want;
  };
  const std::vector<Case> cases = {
      {R"([{"scope":"machine","desktop_shortcut":true,"autostart":false}])",
       Request{"machine", true, false}},
      {R"([{"Scope":"user","AUTOSTART":true,"extra":1}])", Request{"user", false, true}},
      {R"([{"scope":null,"desktop_shortcut":null}])", Request{}},
      {R"([{}])", Request{}},
      {R"([{"scope":1}])", std::nullopt},
      {R"([{"autostart":"yes"}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{},{}])", std::nullopt},
      {R"(["user"])", std::nullopt},
      {R"([{"scope":"user")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = internal::parseRequest(c.args);
    if (!c.want) {
      EXPECT_THAT(got, testing::IsError(ErrBadArguments));
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->scope, c.want->scope);
    EXPECT_EQ(got->desktop_shortcut, c.want->desktop_shortcut);
    EXPECT_EQ(got->autostart, c.want->autostart);
  }
}

TEST_F(InstallServiceTest, PageMethodsThroughTheShell) {
  webview::FakeApp app;
  ASSERT_OK(app.Bind(PageService(NewService(cfg_))));
  auto win = app.NewWindow({.name = "main", .url = "/main.html"});
  ASSERT_OK(win);
  auto page = std::static_pointer_cast<webview::FakeWindow>(*win);
  const std::string name = "/internal/desktop/install.Service.";

  EXPECT_EQ(page->PageCall(name + "GetState"),
            R"({"ok":true,"result":{"mode":"app","running_from":"portable",)"
            R"("installed_machine":false,"installed_user":false,"offer":true,)"
            R"("version":"1.1.0-rc.3"}})");
  EXPECT_EQ(page->PageCall(name + "GetSystemLanguage"), R"({"ok":true,"result":"de"})");
  EXPECT_EQ(page->PageCall(name + "Install", R"([{"scope":"portable"}])"),
            R"({"ok":true,"result":{"code":"failed"}})");
  EXPECT_EQ(page->PageCall(name + "Install", R"([{"scope":1}])"),
            R"({"ok":false,"error":"install: bad arguments"})");
  EXPECT_EQ(page->PageCall(name + "Uninstall", "[true]"),
            R"({"ok":true,"result":{"code":"refused"}})");
  EXPECT_EQ(page->PageCall(name + "Uninstall", "[]"),
            R"({"ok":false,"error":"install: bad arguments"})");
  EXPECT_EQ(page->PageCall(name + "Close"),
            R"({"ok":false,"error":"install: Close is for the install windows"})");
  EXPECT_EQ(page->PageCall(name + "Install", R"([{"scope":"user","autostart":true}])"),
            R"({"ok":true,"result":{"code":"ok"}})");
  EXPECT_EQ(quits_, 1);
}

}  // namespace
}  // namespace kestrova::install
