// The secure display end to end: a display of the test's own that, like a secure desktop,
// takes only its cookie's holders; the test program, copied into a root-owned install folder,
// runs as the service (root, with the configuration naming that display, its cookie and the
// helper account), as the desktop program (uid 1000) and, started by the service, as the
// helper (the helper account, with nothing but DISPLAY). The owner's code is typed on the
// display's keyboard and read by the real guard; the desktop program sees the placeholder,
// then the display's picture, clicks into it, and loses the secure path when the input
// desktop goes back to "Default".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/capture/frame.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/service/approval.h"
#include "desktop/service/client_internal.h"
#include "desktop/service/e2e_fixture_test.h"
#include "desktop/service/guard.h"
#include "desktop/service/link.h"
#include "desktop/service/process.h"
#include "desktop/service/runhelper.h"
#include "desktop/service/service_config.h"
#include "platform/confined/confined.h"
#include "platform/sessions/file.h"
#include "platform/x11/hostaccess.h"
#include "platform/x11/securexserver.h"
#include "platform/x11/xtest.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "winhook/winhook.h"
#include "winsec/winsec.h"

extern char** environ;

namespace kestrova::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using testutil::Notifications;
using testutil::ReadLine;
using testutil::WriteAtomic;

// The secure display's size and the window drawn on it (root coordinates), in a colour the
// placeholder never has.
constexpr int kScreenW = 1024, kScreenH = 768;
constexpr int kWinX = 200, kWinY = 150, kWinW = 300, kWinH = 200;
constexpr uint32_t kWinRGB = 0xD02030;
// Where the desktop program clicks (root coordinates).
constexpr int kClickX = 350, kClickY = 250;

// The test's folder, from the running copy's path: <root>/install/kestrova.
fs::path RootOfCopy() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// A guard that tells the test the code of every round it prompts for, once the round has been
// open long enough for typed digits to count: <root>/code/code holds "<gen> <digits>".
class TellingGuard final : public HelperGuard {
 public:
  TellingGuard(std::unique_ptr<HelperGuard> g, std::shared_ptr<ApprovalGate> gate)
      : g_(std::move(g)) {
    tasks_.Go([gate](const base::Context& ctx) {
      uint32_t told = 0;
      while (!ctx.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto round = gate->Round();
        if (!round || !round->Opened || round->Gen == told) continue;
        std::this_thread::sleep_for(kRoundOpenDelay + base::milliseconds(200));
        std::string text = std::to_string(round->Gen) + " ";
        for (uint8_t d : round->Code.Digits) text += static_cast<char>('0' + d);
        WriteAtomic(RootOfCopy() / "code" / "code", text);
        told = round->Gen;
      }
      return base::Error();
    });
  }
  ~TellingGuard() override { base::IgnoreError(Close(), "test guard"); }
  base::Error Close() override {
    tasks_.Cancel();
    base::IgnoreError(tasks_.Wait(), "the telling task returns no error");
    return g_->Close();
  }
  base::Queue<std::string>& DesktopSwitch() override { return g_->DesktopSwitch(); }
  const base::Context& Done() const override { return g_->Done(); }
  base::Signal& Emergency() override { return g_->Emergency(); }
  base::Error SetPhase(IndicatorPhase p, const Code& c) override { return g_->SetPhase(p, c); }

 private:
  std::unique_ptr<HelperGuard> g_;
  base::TaskGroup tasks_;
};

// The helper, as the service starts it: the real guard (the display's XTEST keyboard, the
// only one a virtual server has, counts as the physical one), the X11 capturer and XTest
// injector, the secure display from the service configuration, the input desktop from
// <root>/desktop. Leaves its pid in <root>/code/pid.
KESTROVA_TEST_CHILD(secure_display_helper) {
  const fs::path root = RootOfCopy();
  WriteAtomic(root / "code" / "pid", std::to_string(::getpid()));
  auto settings = loadServiceSettings(root / "record");
  if (!settings) return 91;
  internal::helperProcess p;
  p.secureDisplay = settings->secureDisplay;
  p.log = base::Logger();
  p.inputDesktop = [root] { return winsec::InputDesktopName(root / "desktop"); };
  p.startGuard =
      [](const base::Context& ctx, Lang lang,
         std::shared_ptr<ApprovalGate> gate) -> base::Result<std::unique_ptr<HelperGuard>> {
    GuardSystem sys = DefaultGuardSystem();
    sys.StartHook = [](const base::Context& c) {
      return winhook::Start(
          c, {.SwallowKeys = {AnswerKeys.begin(), AnswerKeys.end()}, .XTestKeysPhysical = true});
    };
    auto g = startSecureGuard(ctx, lang, gate, std::move(sys));
    if (!g) return base::Fail(g.error());
    return std::unique_ptr<HelperGuard>(std::make_unique<TellingGuard>(std::move(*g), gate));
  };
  return internal::runHelper(base::Context::Background(), p) ? 1 : 0;
}

class helperOf final : public HelperProcess {
 public:
  explicit helperOf(std::unique_ptr<winsec::HelperProcess> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }
  base::Error Close() override { return p_->Close(); }

 private:
  std::unique_ptr<winsec::HelperProcess> p_;
};

// The service: args are the socket, the sessions file and the log. Its settings come from
// <root>/record as the installed service's do; helpers start as the configured account on the
// configured display, in the helper mode above instead of "--secure-helper".
KESTROVA_TEST_CHILD(secure_display_service) {
  const auto& a = testing::ChildArgs();
  if (a.size() != 3) return 90;
  auto sink = base::FileSink::Open(a[2]);
  if (!sink) return 91;
  sessions::FileSource src(a[1]);
  serviceConfig cfg;
  cfg.log = base::Logger(*sink);
  cfg.pipe = a[0];
  cfg.install.record_dir = RootOfCopy() / "record";
  cfg.sessions = &src;
  cfg.states = &src;
  cfg.watchPeriod = base::milliseconds(20);
  loadSettings(cfg);
  if (!cfg.helperAccount) return 93;
  cfg.startHelper = [display = cfg.secureDisplay, account = *cfg.helperAccount](
                        const std::string& exe,
                        uint32_t session) -> base::Result<std::unique_ptr<HelperProcess>> {
    auto h = winsec::LaunchSystemInSession(exe, "--kestrova-test-child=secure_display_helper",
                                           session, display, account);
    if (!h) return base::Fail(h.error());
    return std::unique_ptr<HelperProcess>(std::make_unique<helperOf>(std::move(*h)));
  };
  auto code = runService(std::move(cfg));
  return code ? *code : 92;
}

std::string Hex(const uint8_t* bgr) {
  return base::Sprintf("%02x%02x%02x", bgr[2], bgr[1], bgr[0]);
}

// The desktop program: args are the socket. Opens the secure path through a Link and reports
// what it sees, one line each: "placeholder WxH RRGGBB", "approve" (the owner's answer),
// "picture WxH" once a picture shows the window at its place, "clicked" after clicking into it,
// "switched <state>" when the secure path ends (state: the service's last secure state).
KESTROVA_TEST_CHILD(secure_display_app) {
  const auto& a = testing::ChildArgs();
  if (a.size() != 1) return 90;
  std::mutex mu;
  Client* client = nullptr;
  LinkConfig lc;
  lc.Dial = [&, pipe = a[0]](const base::Context& ctx) {
    auto c = dialService(ctx, pipe, base::Logger());
    std::lock_guard lock(mu);
    if (c) client = c->get();
    return c;
  };
  lc.RedialAfter = base::milliseconds(50);
  lc.InstallProbe = [] { return true; };
  // Three copies of a sanitized program start one after the other before the helper is on the
  // secure desktop: on a loaded machine that takes longer than a real helper may.
  lc.StartTimeout = base::seconds(60);
  Link link(std::move(lc));
  const capture::Rect screen{0, 0, kScreenW, kScreenH};
  auto say = [](const std::string& s) { std::cout << s << std::endl; };

  base::Result<SecureViews> views = base::Fail(ErrNotAvailable);
  for (int i = 0; i < 400 && !views; ++i) {
    views = link.Open([] { return true; }, [&](int) { return std::optional(screen); });
    if (!views) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!views) {
    say("error: " + views.error().Text());
    return 1;
  }
  capture::Capturer& cap = *views->Capturer;
  if (base::Error startErr = cap.Start(0)) {
    say("error: start: " + startErr.Text());
    return 1;
  }
  const base::Context bg = base::Context::Background();
  bool placeholder = false, picture = false;
  for (int i = 0; i < 3000; ++i) {
    auto f = cap.Next(bg, base::milliseconds(100));
    if (!f) {
      if (base::Is(f.error(), capture::ErrNoChange)) continue;
      if (base::Is(f.error(), capture::ErrDesktopSwitched)) {
        int state = -1;
        {
          std::lock_guard lock(mu);
          if (client != nullptr) {
            auto& core = internal::CoreOf(*client);
            std::lock_guard l2(core.mu);
            state = static_cast<int>(core.state);
          }
        }
        say(base::Sprintf("switched %d", state));
        return 0;
      }
      say("error: next: " + f.error().Text());
      return 1;
    }
    if (auto answer = link.Approvals().TryRecv()) say(*answer);
    const capture::Frame& fr = **f;
    auto at = [&](int x, int y) { return fr.Pix.data() + size_t(y) * fr.Stride + size_t(x) * 4; };
    if (!placeholder) {
      say(base::Sprintf("placeholder %dx%d %s", fr.W, fr.H, Hex(at(0, 0))));
      placeholder = true;
      continue;
    }
    if (picture || fr.W != kScreenW || fr.H != kScreenH) continue;
    const std::string inside = Hex(at(kWinX + 1, kWinY + 1));
    const std::string corner = Hex(at(kWinX + kWinW - 1, kWinY + kWinH - 1));
    const std::string outside = Hex(at(kWinX - 1, kWinY - 1));
    if (inside != "d02030" || corner != "d02030" || outside == "d02030") continue;
    picture = true;
    say(base::Sprintf("picture %dx%d", fr.W, fr.H));
    auto mons = cap.Monitors();
    if (!mons || mons->empty()) {
      say("error: no monitors");
      return 1;
    }
    input::Injector& inj = *views->Injector;
    const auto fx = static_cast<uint16_t>(kClickX * 65535 / (kScreenW - 1) + 1);
    const auto fy = static_cast<uint16_t>(kClickY * 65535 / (kScreenH - 1) + 1);
    base::Error err = inj.MouseMove((*mons)[0], fx, fy);
    if (!err) err = inj.MouseButton(0, true);
    if (!err) err = inj.MouseButton(0, false);
    say(err ? "error: click: " + err.Text() : "clicked");
  }
  say("timeout");
  return 1;
}

// Whether process pid has ended (gone or a zombie) within 30 s.
bool Ends(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return true;
    const size_t paren = s.rfind(')');
    if (paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The login manager's view: uid 1000 at the console in session 2, app running there.
std::string SecureSessionsJSON(pid_t app) {
  return R"({"active": "2", "sessions": [{"id": "2", "uid": 1000, "class": "user"}],
             "pids": [{"pid": )" +
         std::to_string(app) + R"(, "session": "2"}]})";
}

class SecureDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service and its accounts need root";
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no unprivileged account \"nobody\"";
    helperUid = pw->pw_uid;
    fs::permissions(root.path(), fs::perms(0755));
    for (const char* d : {"install", "record", "run", "code"}) {
      fs::create_directory(root / d);
      fs::permissions(root / d, fs::perms(0755));
    }
    ASSERT_EQ(::chown((root / "code").c_str(), pw->pw_uid, pw->pw_gid), 0);
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    fs::permissions(exe, fs::perms(0755));
    WriteAtomic(root / "record" / "InstallDir", (root / "install").string() + "\n");
    WriteAtomic(root / "desktop", "Winlogon\n");
    WriteAtomic(sessions, SecureSessionsJSON(1));

    auto s = x11::SecureXServer::Start(kScreenW, kScreenH);
    ASSERT_OK(s);
    server = std::move(*s);
    WriteAtomic(root / "record" / "config.json",
                base::Sprintf(R"({"secure_display": %q, "secure_display_auth": %q, )"
                              R"("helper_account": "nobody"})",
                              server->display(), server->authFile().string()));
  }

  void TearDown() override {
    if (service > 0) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
  }

  // The service as a root child with nothing of the test's display in its environment: it
  // reaches the secure display with the configured cookie only.
  void StartService() {
    std::vector<std::string> args = {exe.string(), "--kestrova-test-child=secure_display_service",
                                     pipe, sessions.string(), log.string()};
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + (root / "notify").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("XAUTHORITY=") ||
          v.starts_with("DISPLAY=") || v.starts_with("KESTROVA_FIXTURE")) {
        continue;
      }
      env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&service, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  // The service's exit status, waiting up to 60 s.
  int WaitService() {
    for (int i = 0; i < 6000; ++i) {
      int st = 0;
      if (::waitpid(service, &st, WNOHANG) == service) {
        service = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // The code file's "<gen> <digits>", waiting up to 60 s.
  std::string Code() const {
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(root / "code" / "code");
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // The running helper's pid, waiting up to 60 s for it to say; 0 if it did not.
  pid_t HelperPid() const {
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(root / "code" / "pid");
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  std::vector<std::string> LogLines(std::string_view msg) const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      if (msg.empty() || l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  x11::DisplayAuth Owner() const { return {server->display(), server->authFile()}; }

  // The service, once it is ready and has admitted the helper account, and the desktop program
  // at the console, once it shows the placeholder (the owner has not answered yet).
  std::unique_ptr<confined::Process> StartServiceAndApp() {
    // Nobody but the cookie's holders yet.
    EXPECT_THAT(x11::LocalUsers(Owner()), testing::HoldsValue(IsEmpty()));
    notify = std::make_unique<Notifications>((root / "notify").string());
    StartService();
    EXPECT_EQ(notify->Next(), "READY=1");
    // Admitted at start: the helpers need no cookie.
    EXPECT_THAT(x11::LocalUsers(Owner()), testing::HoldsValue(ElementsAre("nobody")));

    confined::Spec spec;
    spec.path = exe.string();
    spec.args = {"--kestrova-test-child=secure_display_app", pipe};
    spec.uid = 1000;
    spec.gid = 1000;
    auto app = confined::Start(spec);
    EXPECT_OK(app);
    if (!app) return nullptr;
    WriteAtomic(sessions, SecureSessionsJSON((*app)->Pid()));
    EXPECT_EQ(ReadLine(**app), base::Sprintf("placeholder %dx%d 2a2f3a", kScreenW, kScreenH));
    return std::move(*app);
  }

  // Stops the service with SIGTERM: "STOPPING=1", exit status 0, and the grant taken back.
  void StopService() {
    ASSERT_EQ(::kill(service, SIGTERM), 0);
    EXPECT_EQ(notify->Next(), "STOPPING=1");
    EXPECT_EQ(WaitService(), 0);
    EXPECT_THAT(x11::LocalUsers(Owner()), testing::HoldsValue(IsEmpty()));
    EXPECT_THAT(LogLines("secure display access"), IsEmpty());
    EXPECT_THAT(LogLines("service connection"), IsEmpty());
  }

  // The "event" of every "secure desktop" record.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& l : LogLines("secure desktop")) {
      const size_t at = l.find(R"("event":")");
      if (at != std::string::npos) events.push_back(l.substr(at + 9, l.find('"', at + 9) - at - 9));
    }
    return events;
  }

  testing::TempDir root;
  const fs::path exe = root / "install" / "kestrova";
  const std::string pipe = (root / "run" / "service.sock").string();
  const fs::path sessions = root / "sessions.json";
  const fs::path log = root / "service.log";
  std::unique_ptr<x11::SecureXServer> server;
  uint32_t helperUid = 0;
  std::unique_ptr<Notifications> notify;
  pid_t service = -1;
};

TEST_F(SecureDisplayTest, ApprovedEpisodeStreamsTheDisplayTakesAClickAndEndsOnDefault) {
  // The test's own clients hold the cookie, as any client of the secure desktop does.
  testing::ScopedEnv env({{"XAUTHORITY", server->authFile().string()}});
  auto win = x11::ClickWindow::Open(kWinX, kWinY, kWinW, kWinH, kWinRGB, server->display());
  ASSERT_OK(win);
  auto app = StartServiceAndApp();
  ASSERT_TRUE(app);

  // The owner types the code on the display's keyboard.
  const std::string code = Code();
  ASSERT_EQ(code.size(), 5u) << code;
  {
    auto inj = x11::XTestInjection::Open(server->display());
    ASSERT_OK(inj);
    using K = x11::InputEvent::Kind;
    std::vector<x11::InputEvent> keys;
    for (char d : code.substr(2)) {
      // The top row: "1" is keycode 10 ... "9" 18, "0" 19.
      const uint32_t kc = d == '0' ? 19 : 9 + static_cast<uint32_t>(d - '0');
      keys.push_back({K::kKey, kc, true});
      keys.push_back({K::kKey, kc, false});
    }
    ASSERT_EQ((*inj)->Send(keys).first, keys.size());
  }
  EXPECT_EQ(ReadLine(*app), "approve");
  EXPECT_EQ(ReadLine(*app), base::Sprintf("picture %dx%d", kScreenW, kScreenH));
  EXPECT_EQ(ReadLine(*app), "clicked");
  auto click = (*win)->WaitForClick(base::seconds(30));
  ASSERT_TRUE(click.has_value());
  EXPECT_EQ(click->button, 1);
  EXPECT_NEAR(click->x, kClickX - kWinX, 1);
  EXPECT_NEAR(click->y, kClickY - kWinY, 1);

  // The normal desktop comes back: the episode ends and the helper with it.
  WriteAtomic(root / "desktop", "Default\n");
  EXPECT_EQ(ReadLine(*app), base::Sprintf("switched %d", int(SecureStateValue::kSecureInactive)));
  const pid_t helper = HelperPid();
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Ends(helper));
  StopService();
  app->Close(base::seconds(1));
  EXPECT_THAT(Events(),
              ::testing::IsSupersetOf({"secure_enter", "secure_approved", "secure_leave"}));
}

TEST_F(SecureDisplayTest, TheServicesStopEndsTheHelperOfARunningEpisode) {
  auto app = StartServiceAndApp();
  ASSERT_TRUE(app);
  const pid_t helper = HelperPid();
  ASSERT_GT(helper, 0);
  StopService();
  EXPECT_THAT(ReadLine(*app), ::testing::StartsWith("switched "));
  EXPECT_TRUE(Ends(helper));
  app->Close(base::seconds(1));
  EXPECT_THAT(Events(), Contains("secure_enter"));
}

}  // namespace
}  // namespace kestrova::service
