// The program's pages end to end in its Chromium windows. Each test makes the real shell with
// the development switch on (every window a Chromium app window with a debugging port on
// 127.0.0.1), binds fake services of the names the page calls, opens the page's windows, and
// runs a playwright-core script from assets/e2e that drives them through those ports. The
// script checks what the page shows and does; the test checks what reached the services.
// Screenshots go to the build folder (testing/pages/screenshots).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "desktop/app/sessionopener.h"
#include "desktop/consentwin/consentwin.h"
#include "platform/webview/chromium.h"
#include "platform/webview/core.h"
#include "platform/webview/devswitch.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/pages.h"
#include "testing/error_matchers.h"
#include "testing/pages/pages_fakes_test.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// The toolkit's and the engine's libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libcairo.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libgobject-2.0.so\n";
}

namespace kestrova::webview {
namespace {

using testfakes::Calls;
using testfakes::Recording;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ScriptRun {
  int status = -1;
  std::string output;
};

class PagesChromiumTest : public ::testing::Test {
 protected:
  PagesChromiumTest() : env_({{"XDG_RUNTIME_DIR", runtime_.path().string()}}) {}

  void SetUp() override {
    if (access(std::string(kChromiumPath).c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
    ASSERT_TRUE(DevSwitchesBuiltHere()) << "the development switch is compiled out";
    ASSERT_TRUE(std::filesystem::exists(std::string(KESTROVA_ASSETS_DIR) +
                                        "/node_modules/playwright-core/package.json"))
        << "run npm ci in assets/";
  }

  static bool DevSwitchesBuiltHere() { return DevSwitchesBuilt(); }

  // Makes the shell on this (the main) thread with the program's pages under their policies and
  // the development switch on, binds services, and runs body on a worker while the UI loop runs
  // here; the loop ends when body returns.
  void Run(std::vector<Service> services, const std::function<void(GtkApp&)>& body) {
    GtkConfig cfg;
    cfg.data_dir = data_.path() / "webview";
    cfg.assets = EmbeddedFileAssets(PageFiles());
    cfg.middleware = {consentwin::CSPMiddleware};
    cfg.dev_chromium = true;
    auto app = GtkApp::New(std::move(cfg));
    ASSERT_OK(app);
    for (auto& s : services) ASSERT_OK((*app)->Bind(std::move(s)));
    base::TaskGroup group;
    GtkApp* a = app->get();
    group.Go([&, a](const base::Context&) {
      body(*a);
      a->Quit();
      return base::Error();
    });
    a->Run();
    ASSERT_OK(group.Wait());
  }

  // Opens a page's window; its browser starts meanwhile.
  std::shared_ptr<Window> Open(GtkApp& app, std::string name, std::string url) {
    WindowOptions o;
    o.name = std::move(name);
    o.title = "Kestrova";
    o.url = std::move(url);
    o.width = 640;
    o.height = 720;
    o.frameless = true;
    auto w = app.NewWindow(o);
    EXPECT_OK(w);
    if (!w) return nullptr;
    windows_.push_back(*w);
    return *w;
  }

  // The debugging port of the window's browser once it listens (0 on failure).
  uint16_t Port(GtkApp& app, const std::shared_ptr<Window>& w) {
    if (w == nullptr) return 0;
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(60));
    auto port = app.DebuggingPort(*w, ctx);
    cancel();
    EXPECT_OK(port);
    return port ? *port : 0;
  }

  // Runs assets/e2e/<script> with the ports and returns its exit status and output.
  ScriptRun Script(const std::string& script, const std::vector<uint16_t>& ports) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "KESTROVA_SCREENSHOTS='" + std::string(KESTROVA_SCREENSHOT_DIR) +
                      "' timeout -k 5 90 '" + std::string(KESTROVA_NODE) + "' '" +
                      std::string(KESTROVA_ASSETS_DIR) + "/e2e/" + script + "'";
    for (uint16_t p : ports) cmd += " " + std::to_string(p);
    cmd += " 2>&1";
    ScriptRun run;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
      run.output = "cannot start node";
      return run;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) run.output.append(buf, n);
    const int st = pclose(f);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("%s[ MEASURE  ] %s: %lld ms\n", run.output.c_str(), script.c_str(),
                static_cast<long long>(ms));
    return run;
  }

  testing::TempDir runtime_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
  std::vector<std::shared_ptr<Window>> windows_;
};

constexpr const char* kSessionPrompt = R"({"prompt_id":"s1","kind":"session","deadline_ms":0,
  "decisions":["deny","allow_session"],"sensitive":false,
  "offered":["screen.view","input.control"],"initial":["screen.view","input.control"],
  "peer":{"peer_id":"123456786","viewer_name":"Ada Lovelace","status":"new","sas":"42 17 93"}})";
constexpr const char* kPermissionPrompt = R"({"prompt_id":"p1","kind":"permission",
  "deadline_ms":0,"decisions":["deny","allow_once"],"sensitive":false,"cap":"file.download",
  "scope":{"roots":false,"recursive":false,"path":"/home/ada/report.pdf","name":"report.pdf",
  "size":2048},"peer":{"peer_id":"123456786","viewer_name":"Ada Lovelace"}})";

// A session prompt is drawn, its allowing button arms only after the delay and its click
// sends the answer with the chosen scope, and nothing after it (Escape would deny); a
// permission prompt's refusal is sent at once.
TEST_F(PagesChromiumTest, ConsentPromptsArmAndSendTheirAnswers) {
  Calls calls;
  Service consent;
  consent.name = "/internal/desktop/consentwin.Service";
  consent.methods.emplace_back(
      "GetPrompt", [](const CallContext&, std::string_view args) -> base::Result<std::string> {
        auto v = base::ParseJSON(args);
        if (!v || v->items.empty()) return base::Fail(consentwin::ErrNoPrompt);
        if (v->items[0].text == "s1") return std::string(kSessionPrompt);
        if (v->items[0].text == "p1") return std::string(kPermissionPrompt);
        return base::Fail(consentwin::ErrNoPrompt);
      });
  consent.methods.emplace_back("Decide", Recording(calls, "Decide"));
  ScriptRun run;
  Run({consent}, [&](GtkApp& app) {
    // Both browsers start at once.
    auto s1 = Open(app, "consent", "/consent.html?prompt=s1");
    auto p1 = Open(app, "consent", "/consent.html?prompt=p1");
    const uint16_t session = Port(app, s1);
    const uint16_t permission = Port(app, p1);
    if (session == 0 || permission == 0) return;
    run = Script("consent.mjs", {session, permission});
    if (run.status == 0) {
      EXPECT_TRUE(calls.Wait(R"(Decide ["p1")"));
    }
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("ok it arms only after the delay"));
  EXPECT_THAT(
      calls.All(),
      ElementsAre(R"(Decide ["s1","allow_session",{"caps":["screen.view","input.control"]}])",
                  R"(Decide ["p1","deny",null])"));
}

// The host's panel draws the state it gets, in both layouts, and its buttons' calls reach the
// service, whose new state comes back to the page as an event.
TEST_F(PagesChromiumTest, PanelDrawsTheStateAndItsButtonsReachTheService) {
  Calls calls;
  std::mutex mu;
  bool paused = false;
  bool compact = false;
  // Connected an hour, a minute and a second ago.
  const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        3'661'000;
  auto state = [&] {
    std::lock_guard lock(mu);
    return std::string(R"({"sessions":[{"sid":"sid-1","peer_id":"123456786",)") +
           R"("viewer_name":"Grace Hopper","granted":["screen.view","input.control"],)" +
           R"("active":true,"since_ms":)" + std::to_string(since) + R"(}],"paused":)" +
           (paused ? "true" : "false") + R"(,"input_suspended":false,"notices":[],"compact":)" +
           (compact ? "true" : "false") + R"(,"chat":[],"transfers":[],"files":[]})";
  };
  GtkApp* shell = nullptr;
  Service panel;
  panel.name = "/internal/desktop/host.Panel";
  panel.methods.emplace_back(
      "GetState",
      [&](const CallContext&, std::string_view) -> base::Result<std::string> { return state(); });
  panel.methods.emplace_back(
      "Pause", [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        calls.Add("Pause", args);
        {
          std::lock_guard lock(mu);
          paused = args == "[true]";
        }
        shell->Emit("panel:state", state());
        return std::string("null");
      });
  panel.methods.emplace_back(
      "SetCompact", [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        calls.Add("SetCompact", args);
        {
          std::lock_guard lock(mu);
          compact = args == "[true]";
        }
        shell->Emit("panel:state", state());
        return std::string("null");
      });
  panel.methods.emplace_back("Disconnect", Recording(calls, "Disconnect"));
  ScriptRun run;
  Run({panel}, [&](GtkApp& app) {
    shell = &app;
    const uint16_t port = Port(app, Open(app, "panel", "/panel.html"));
    if (port == 0) return;
    run = Script("panel.mjs", {port});
    if (run.status == 0) {
      EXPECT_TRUE(calls.Wait("Disconnect"));
    }
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(calls.All(), ElementsAre("SetCompact [true]", "SetCompact [false]", "Pause [true]",
                                       R"(Disconnect ["sid-1"])"));
}

// The viewer's session page starts from its launch request in the page storage: it asks the
// viewer bridge to connect to the requested device with the requested rights and binds the
// session to its window. The media path against a peer is not part of this test.
TEST_F(PagesChromiumTest, SessionPageConnectsFromItsLaunchRequest) {
  Calls calls;
  Service bridge;
  bridge.name = "/internal/desktop/bridge.ViewerService";
  bridge.methods.emplace_back("Connect", Recording(calls, "Connect", R"("sid-1")"));
  Service windows;
  windows.name = "/internal/desktop/sessionwin.Service";
  windows.methods.emplace_back("Bind", Recording(calls, "Bind"));
  windows.methods.emplace_back("Close", Recording(calls, "Close"));
  ScriptRun run;
  Run({bridge, windows}, [&](GtkApp& app) {
    ASSERT_OK(app.core().store()->Set("test", "kestrova.connect.tok1",
                                      R"({"id":"123456786","mode":"control"})"));
    const uint16_t port = Port(app, Open(app, "session", "/session.html?w=tok1"));
    if (port == 0) return;
    run = Script("session.mjs", {port});
    EXPECT_TRUE(calls.Wait("Bind"));
  });
  ASSERT_EQ(run.status, 0) << run.output;
  const auto all = calls.All();
  ASSERT_GE(all.size(), 2u) << ::testing::PrintToString(all);
  EXPECT_THAT(all[0],
              ::testing::StartsWith(R"(Connect ["123456786",["screen.view","input.control"],)"));
  EXPECT_EQ(all[1], R"(Bind ["tok1","sid-1"])");
}

// A partner that refused this device a moment ago refuses it again without saying for how
// long; the page says how long to wait, in the language of the program's settings.
TEST_F(PagesChromiumTest, SessionPageSaysHowLongARefusedDeviceWaits) {
  Calls calls;
  std::mutex mu;
  GtkApp* shell = nullptr;
  Service bridge;
  bridge.name = "/internal/desktop/bridge.ViewerService";
  bridge.methods.emplace_back(
      "Connect", [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        calls.Add("Connect", args);
        std::lock_guard lock(mu);
        shell->Emit("viewer.rejected", R"({"sid":"sid-1","reason":"rate_limited"})");
        return std::string(R"("sid-1")");
      });
  Service windows;
  windows.name = "/internal/desktop/sessionwin.Service";
  windows.methods.emplace_back("Bind", Recording(calls, "Bind"));
  windows.methods.emplace_back("Close", Recording(calls, "Close"));
  std::string settings = testfakes::kSettings;
  settings.replace(settings.find(R"("language":"en")"), 15, R"("language":"de")");
  Calls startup;
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(startup, "GetSettings", settings));
  host.methods.emplace_back("GetSystemLanguage",
                            Recording(startup, "GetSystemLanguage", R"("en")"));
  ScriptRun run;
  Run({bridge, windows, host}, [&](GtkApp& app) {
    {
      std::lock_guard lock(mu);
      shell = &app;
    }
    ASSERT_OK(app.core().store()->Set("test", "kestrova.connect.tok3",
                                      R"({"id":"123456786","mode":"control"})"));
    const uint16_t port = Port(app, Open(app, "session", "/session.html?w=tok3"));
    if (port == 0) return;
    run = Script("session_refused.mjs", {port});
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("ok the refusal says how long to wait"));
}

// The viewer's session window in session, against a partner the script plays in the same
// browser (its own peer connection, signalled through a relay bound here): the toolbar, the
// chat, the file panel and the page's language. The window has the program's own size; the
// script also checks smaller ones.
TEST_F(PagesChromiumTest, SessionWindowInSessionShowsToolbarChatFilesAndLanguage) {
  static constexpr const char* kLaunch = R"({"id":"123456786","mode":"control"})";
  Calls calls;
  std::mutex mu;
  GtkApp* shell = nullptr;
  // The partner's peer hears the page's answer and candidates as events.
  auto relay = [&](const char* event) {
    return [&, event](const CallContext&, std::string_view args) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      shell->Emit(event, args);
      return std::string("null");
    };
  };
  Service bridge;
  bridge.name = "/internal/desktop/bridge.ViewerService";
  // The page takes its launch request when it loads; the script loads it again once it has
  // hooked the page's socket, so every Connect puts the request back.
  bridge.methods.emplace_back(
      "Connect", [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        calls.Add("Connect", args);
        std::lock_guard lock(mu);
        if (auto err = shell->core().store()->Set("test", "kestrova.connect.tok2", kLaunch)) {
          return base::Fail(err);
        }
        return std::string(R"("AAAAAAAAAAAAAAAAAAAAAA")");
      });
  bridge.methods.emplace_back(
      "IceServers",
      [](const CallContext&, std::string_view) -> base::Result<std::string> { return "[]"; });
  bridge.methods.emplace_back("SendAnswer", relay("test.answer"));
  bridge.methods.emplace_back("SendIce", relay("test.ice"));
  bridge.methods.emplace_back(
      "SendIceDone",
      [](const CallContext&, std::string_view) -> base::Result<std::string> { return "null"; });
  bridge.methods.emplace_back("Activate", Recording(calls, "Activate"));
  bridge.methods.emplace_back(
      "ReportTransport",
      [](const CallContext&, std::string_view) -> base::Result<std::string> { return "null"; });
  bridge.methods.emplace_back("End", Recording(calls, "End"));
  Service windows;
  windows.name = "/internal/desktop/sessionwin.Service";
  windows.methods.emplace_back("Bind", Recording(calls, "Bind"));
  windows.methods.emplace_back("Close", Recording(calls, "Close"));
  Calls startup;
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(startup, "GetSettings", testfakes::kSettings));
  host.methods.emplace_back("GetSystemLanguage",
                            Recording(startup, "GetSystemLanguage", R"("en")"));
  // The script's way to push the program's events: [event, payload as JSON text].
  Service events;
  events.name = "/internal/test.Events";
  events.methods.emplace_back(
      "Emit", [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        auto v = base::ParseJSON(args);
        if (!v || v->items.size() != 2) return base::Fail(base::Error::New("bad emit"));
        std::lock_guard lock(mu);
        shell->Emit(v->items[0].text, v->items[1].text);
        return std::string("null");
      });
  ScriptRun run;
  Run({bridge, windows, host, events}, [&](GtkApp& app) {
    {
      std::lock_guard lock(mu);
      shell = &app;
    }
    ASSERT_OK(app.core().store()->Set("test", "kestrova.connect.tok2", kLaunch));
    WindowOptions o;
    o.name = "session";
    o.title = "Kestrova";
    o.url = "/session.html?w=tok2";
    o.width = app::kSessionWindowWidth;
    o.height = app::kSessionWindowHeight;
    o.frameless = true;
    auto w = app.NewWindow(o);
    ASSERT_OK(w);
    windows_.push_back(*w);
    const uint16_t port = Port(app, *w);
    if (port == 0) return;
    run = Script("session_live.mjs", {port, app::kSessionWindowWidth, app::kSessionWindowHeight});
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("ok the partner's messages and the user's own"));
  EXPECT_TRUE(calls.Wait("Activate"));
}

// The extra-trust confirmation in the main page's settings: its allowing button works only once
// the countdown has ended and the code is ticked, the chosen groups reach the commit as their
// capabilities in group order, and a failed commit shows its text and gives the button back.
TEST_F(PagesChromiumTest, ExtraTrustConfirmationCountsDownAndSendsTheChosenRights) {
  Calls calls;
  std::mutex mu;
  int commits = 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string candidates =
      R"("candidates":[{"sid":"sid-7","peer_id":"123456786","name":"Ada's laptop"}])";
  Service host;
  host.name = "/internal/desktop/host.Service";
  Calls startup;  // the page's start-up calls, kept apart from the ones the test checks
  host.methods.emplace_back("GetSettings", Recording(startup, "GetSettings", testfakes::kSettings));
  host.methods.emplace_back("GetSystemLanguage",
                            Recording(startup, "GetSystemLanguage", R"("en")"));
  // Before the second commit the connected computer is only a candidate; after it, trusted.
  auto view = [&]() -> std::string {
    std::lock_guard lock(mu);
    if (commits < 2) {
      return R"({"connected":true,)" + candidates +
             R"(,"pending":[],"pending_dropped":0,"unreadable":false})";
    }
    return R"({"binding":{"peer_id":"123456786","name":"Ada's laptop","enabled":true,)"
           R"("expires_ms":)" +
           std::to_string(now + 30LL * 24 * 3600 * 1000) +
           R"(,"rights":["screen.view","fs.browse","file.download","file.upload",)"
           R"("audio.listen"]},"connected":true,)" +
           candidates + R"(,"pending":[],"pending_dropped":0,"unreadable":false})";
  };
  host.methods.emplace_back(
      "GetExtraTrust",
      [&](const CallContext&, std::string_view) -> base::Result<std::string> { return view(); });
  host.methods.emplace_back(
      "BeginExtraTrust",
      [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        calls.Add("BeginExtraTrust", args);
        return std::string(R"({"token":"tok-9","sid":"sid-7","peer_id":"123456786",)"
                           R"("name":"Ada's laptop","delay_ms":10000,"sas":"417 093"})");
      });
  // The first commit is refused as the operating system's check would; the second succeeds and
  // answers the new view.
  host.methods.emplace_back(
      "CommitExtraTrust",
      [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
        calls.Add("CommitExtraTrust", args);
        {
          std::lock_guard lock(mu);
          if (++commits == 1) return base::Fail(base::Error::New("extra_trust.auth"));
        }
        return view();
      });
  ScriptRun run;
  Run({host}, [&](GtkApp& app) {
    const uint16_t port = Port(app, Open(app, "main", "/main.html"));
    if (port == 0) return;
    run = Script("extratrust.mjs", {port});
  });
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string commit =
      R"(CommitExtraTrust ["tok-9",["screen.view","fs.browse","file.download","file.upload",)"
      R"("audio.listen"],"417 093"])";
  EXPECT_THAT(calls.All(), ElementsAre(R"(BeginExtraTrust ["sid-7"])", commit, commit));
}

}  // namespace
}  // namespace kestrova::webview
