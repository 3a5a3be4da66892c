// The GTK backend under the test display and session bus: pages served from the embedded
// origin call bound services, receive events and share storage; windows obey their options
// and the closing hook. The UI loop runs on the test's main thread; each test drives it from
// a worker, waiting for what the pages report.
#include "platform/webview/gtk_app.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <gdk/gdkx.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/task.h"
#include "platform/webview/core.h"
#include "platform/webview/devswitch.h"
#include "platform/webview/message.h"
#include "platform/webview/pages.h"
#include "platform/webview/reports_test.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// The toolkit, font and script-engine libraries keep caches for the life of the process and
// are built without frame pointers, so their allocations cannot be told apart from leaks.
// Leaks of our own allocations are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libcairo.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libgobject-2.0.so\n";
}

namespace kestrova::webview {
namespace {

using ::testing::HasSubstr;

// Every page the web build made: the tests drive the test page assets/test/bridge.html, which
// reports what it sees through the bound service "/test.T.Report"(what, data), one report at
// a time. Its query's "mode" picks the work ("calls", "inline").
constexpr const char* kPage = "/test/bridge.html";
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'";

class GtkAppTest : public ::testing::Test {
 protected:
  GtkAppTest() : env_({{"XDG_RUNTIME_DIR", runtime_.path().string()}}) {}

  // Makes the application on this (the main) thread, runs body on a worker while the UI loop
  // runs here, and ends the loop when body returns.
  void Run(const std::function<void(GtkApp&)>& body,
           const std::function<void(GtkConfig&)>& configure = nullptr) {
    start_ = std::chrono::steady_clock::now();
    GtkConfig cfg;
    cfg.data_dir = data_.path() / "webview";
    cfg.assets = EmbeddedFileAssets(internal::TestPageFiles());
    cfg.middleware.push_back([](AssetHandler next) -> AssetHandler {
      return [next](const AssetRequest& r) {
        AssetResponse resp = next(r);
        if (r.path.ends_with(".html")) resp.SetHeader("Content-Security-Policy", kPolicy);
        return resp;
      };
    });
    if (configure) configure(cfg);
    auto app = GtkApp::New(std::move(cfg));
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    ASSERT_OK((*app)->Bind(reports_.AsService()));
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

  std::shared_ptr<Window> Open(GtkApp& app, std::string name, std::string url,
                               bool hidden = false) {
    WindowOptions o;
    o.name = std::move(name);
    o.title = "Kestrova";
    o.url = std::move(url);
    o.width = 400;
    o.height = 300;
    o.hidden = hidden;
    auto w = app.NewWindow(o);
    EXPECT_TRUE(w.has_value());
    return w ? *w : nullptr;
  }

  testing::TempDir runtime_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
  Reports reports_;
  std::chrono::steady_clock::time_point start_;
};

TEST_F(GtkAppTest, PagesCallServicesThatOverlapOrKeepTheirOrder) {
  std::mutex mu;
  std::vector<int64_t> order;
  bool overlapped = false;
  int running = 0;
  std::latch slow_in(20);
  Run([&](GtkApp& app) {
    Service t;
    t.name = "/test.T";
    t.methods.emplace_back(
        "Echo", [](const CallContext&, std::string_view args) -> base::Result<std::string> {
          return std::string(args);
        });
    t.methods.emplace_back("Fail",
                           [](const CallContext&, std::string_view) -> base::Result<std::string> {
                             return base::Fail(base::Error::New("no such peer"));
                           });
    t.methods.emplace_back(
        "Slow", [&](const CallContext&, std::string_view) -> base::Result<std::string> {
          slow_in.arrive_and_wait();  // returns only once all 20 are running at the same time
          return "1";
        });
    t.methods.emplace_back(
        "Empty",
        [](const CallContext&, std::string_view) -> base::Result<std::string> { return "null"; });
    Service m;
    m.name = "/test.M";
    m.methods.emplace_back("Fail",
                           [](const CallContext&, std::string_view) -> base::Result<std::string> {
                             return base::Fail(base::Error::New("key changed"));
                           });
    m.marshal_error = [](const base::Error&) { return std::string(R"({"code":"key_changed"})"); };
    Service o;
    o.name = "/test.O";
    o.ordered = true;
    o.methods.emplace_back(
        "Put", [&](const CallContext&, std::string_view args) -> base::Result<std::string> {
          {
            std::lock_guard lock(mu);
            overlapped = overlapped || running++ > 0;
          }
          auto v = base::ParseJSON(args);
          std::lock_guard lock(mu);
          order.push_back(*v->items.at(0).Int());
          --running;
          return "null";
        });
    // The test service is bound already: a second binding of the same name is refused.
    Service dup = reports_.AsService();
    EXPECT_THAT(app.Bind(std::move(dup)), testing::IsError(ErrBadName));
    ASSERT_OK(app.Bind(std::move(t)));
    ASSERT_OK(app.Bind(std::move(m)));
    ASSERT_OK(app.Bind(std::move(o)));
    auto w = Open(app, "main", std::string(kPage) + "?mode=calls");
    auto calls = reports_.Wait("main", "calls");
    ASSERT_TRUE(calls.has_value());
    auto ready = reports_.Wait("main", "ready");
    ASSERT_TRUE(ready.has_value());
    auto v = base::ParseJSON(calls->data);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Find("ok")->raw, R"([1,"x"])");
    EXPECT_EQ(v->Find("err")->raw, R"({"message":"no such peer","data":"no such peer"})");
    EXPECT_EQ(v->Find("marshalled")->raw,
              R"({"message":"{\"code\":\"key_changed\"}","data":{"code":"key_changed"}})");
    EXPECT_EQ(v->Find("missing")->Find("data")->text,
              "kestrova/test.T.Missing: webview: no such method");
    EXPECT_EQ(v->Find("all")->raw, "true");
    EXPECT_EQ(v->Find("opened")->raw, "false");  // no new windows
    std::printf("[ MEASURE  ] empty call round trip: %s ms\n",
                std::string(v->Find("ms")->raw).c_str());
    auto r = base::ParseJSON(ready->data);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Find("secure")->raw, "true");
    EXPECT_EQ(r->Find("origin")->text, kOrigin);
    // React rendered, and the style file loaded under the policy.
    EXPECT_EQ(r->Find("rendered")->raw, "true");
    EXPECT_EQ(r->Find("styled")->text, "rgb(1, 2, 3)");
  });
  std::vector<int64_t> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(overlapped);
}

TEST_F(GtkAppTest, FirstPageTimeAndThePolicyBlocksInlineScripts) {
  Run([&](GtkApp& app) {
    auto w = Open(app, "main", std::string(kPage) + "?mode=inline");
    auto ready = reports_.Wait("main", "ready");
    ASSERT_TRUE(ready.has_value());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    std::printf("[ MEASURE  ] start to first page: %lld ms\n", static_cast<long long>(ms.count()));
    auto csp = reports_.Wait("main", "csp");
    ASSERT_TRUE(csp.has_value());
    EXPECT_THAT(csp->data, HasSubstr("script-src"));
    auto r = base::ParseJSON(ready->data);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Find("inline")->raw, "null");  // the page's inline script never ran
  });
}

TEST_F(GtkAppTest, EventsReachTheirWindowsAndStorageChangesTheOthers) {
  Run([&](GtkApp& app) {
    auto a = Open(app, "a", kPage);
    auto b = Open(app, "b", kPage);
    ASSERT_TRUE(reports_.Wait("a", "ready").has_value());
    ASSERT_TRUE(reports_.Wait("b", "ready").has_value());
    a->Emit("echo", R"({"n":1})");
    a->Emit("write", R"({"key":"lang","value":"de"})");
    auto wrote = reports_.Wait("a", "wrote");
    ASSERT_TRUE(wrote.has_value());
    EXPECT_EQ(wrote->data, R"("de")");
    app.Emit("echo", "2");
    // Each page reports in the order it saw things, so once b has reported the event sent to
    // every window, anything meant for it has come.
    ASSERT_TRUE(reports_.WaitData("b", "2"));
    ASSERT_TRUE(reports_.WaitData("a", "2"));
    // A page opened later starts from the stored value.
    auto c = Open(app, "c", kPage);
    auto ready = reports_.Wait("c", "ready");
    ASSERT_TRUE(ready.has_value());
    auto r = base::ParseJSON(ready->data);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Find("snapshot")->raw, R"({"lang":"de"})");
  });
  auto seen = [&](std::string_view window) {
    std::vector<std::string> out;
    for (const auto& r : reports_.All(window)) {
      if (r.what != "ready") out.push_back(r.what + " " + r.data);
    }
    return out;
  };
  EXPECT_THAT(seen("a"), ::testing::ElementsAre(R"(event {"n":1})", R"(wrote "de")", "event 2"));
  EXPECT_THAT(seen("b"),
              ::testing::ElementsAre(R"(changed {"key":"lang","oldValue":null,"newValue":"de"})",
                                     "event 2"));
}

TEST_F(GtkAppTest, WindowsObeyOptionsAndTheClosingHook) {
  Run([&](GtkApp& app) {
    auto w = Open(app, "consent", kPage, /*hidden=*/true);
    ASSERT_NE(w, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WindowEvent> events;
    w->Subscribe([&](WindowEvent e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    });
    auto wait_event = [&](WindowEvent e) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::find(events.begin(), events.end(), e) != events.end();
      });
    };
    EXPECT_FALSE(w->Visible());
    EXPECT_NE(w->NativeHandle(), 0u);
    w->Show();
    ASSERT_TRUE(wait_event(WindowEvent::kShown));
    EXPECT_TRUE(w->Visible());
    w->SetBounds({100, 120, 300, 200});
    // The window system answers the move with an event; each Bounds is one trip through the
    // UI loop, so this waits for that event without a timer.
    Rect r;
    for (int i = 0; i < 10000 && r != Rect{100, 120, 300, 200}; ++i) r = w->Bounds();
    EXPECT_EQ(r, (Rect{100, 120, 300, 200}));
    EXPECT_TRUE(w->Focus());
    EXPECT_TRUE(wait_event(WindowEvent::kFocused));
    auto area = app.WorkArea();
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(*area, (Rect{0, 0, 1920, 1080}));

    w->SetClosingHook([] { return true; });
    w->Close();
    (void)w->Bounds();  // the close has been handled once this returns
    EXPECT_FALSE(w->Closed());
    w->SetClosingHook([] { return false; });
    w->Close();
    ASSERT_TRUE(wait_event(WindowEvent::kClosed));
    EXPECT_TRUE(w->Closed());
    EXPECT_EQ(w->NativeHandle(), 0u);
    EXPECT_FALSE(w->Focus());
  });
}

// The first line of the answer to a plain HTTP GET of path on 127.0.0.1:port.
std::string LoopbackGet(uint16_t port, const std::string& path) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n;
      while (answer.find("\r\n") == std::string::npos && (n = read(s, buf, sizeof(buf))) > 0)
        answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return answer.substr(0, answer.find("\r\n"));
}

// The local addresses (hex, as the kernel lists them) of the listening TCP sockets on port.
std::vector<std::string> ListeningOn(uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      char want[8];
      std::snprintf(want, sizeof(want), ":%04X", port);
      if (state == "0A" && local.ends_with(want)) out.push_back(local);
    }
  }
  return out;
}

TEST_F(GtkAppTest, PagesNamedForChromiumOpenThereOnTheSameServices) {
  if (access(std::string(kChromiumPath).c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  const auto ui = std::this_thread::get_id();
  Run(
      [&](GtkApp& app) {
        EXPECT_TRUE(app.OpensInChromium("/test/bridge.html?mode=x"));
        EXPECT_FALSE(app.OpensInChromium("/consent.html?prompt=/test/bridge.html"));
        auto w = Open(app, "session", kPage);
        ASSERT_NE(w, nullptr);
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<WindowEvent, bool>> events;
        w->Subscribe([&](WindowEvent e) {
          std::lock_guard lock(mu);
          events.emplace_back(e, std::this_thread::get_id() == ui);
          cv.notify_all();
        });
        // The page came over the bridge, was told of the browser's frame, and sees the store.
        auto ready = reports_.Wait("session", "ready");
        ASSERT_TRUE(ready.has_value()) << ::testing::PrintToString(reports_.Lines());
        auto r = base::ParseJSON(ready->data);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Find("frame")->raw, R"("browser")");
        EXPECT_THAT(r->Find("origin")->raw, HasSubstr("http://127.0.0.1:"));
        app.Emit("echo", "3");
        EXPECT_TRUE(reports_.WaitData("session", "3"));
        ASSERT_OK(app.core().store()->Set("other", "lang", "fr"));
        EXPECT_TRUE(reports_.WaitLine(R"(session changed {"key":"lang")"));
        // Without the switch no browser has a debugger port.
        EXPECT_FALSE(app.DebuggingPort(*w, base::Context::Background()).has_value());
        w->Close();
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
          return std::any_of(events.begin(), events.end(),
                             [](const auto& e) { return e.first == WindowEvent::kClosed; });
        }));
        // Every event of the Chromium window ran on the UI thread, as the facade promises.
        for (const auto& [e, on_ui] : events) EXPECT_TRUE(on_ui) << WindowEventName(e);
      },
      [](GtkConfig& cfg) { cfg.chromium_pages = {"/test/bridge.html"}; });
}

// The development switch: a window that would be WebKit's opens in Chromium, whose debugger
// answers on 127.0.0.1 and on no other address.
TEST_F(GtkAppTest, TheDevelopmentSwitchOpensEveryWindowInChromiumWithALoopbackDebugger) {
  if (access(std::string(kChromiumPath).c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  ASSERT_TRUE(DevSwitchesBuilt());
  Run(
      [&](GtkApp& app) {
        EXPECT_TRUE(app.OpensInChromium("/consent.html?prompt=1"));
        auto w = Open(app, "main", kPage);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(reports_.Wait("main", "ready").has_value());
        auto [ctx, cancel] =
            base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(60));
        auto port = app.DebuggingPort(*w, ctx);
        cancel();
        ASSERT_OK(port);
        EXPECT_EQ(LoopbackGet(*port, "/json/version"), "HTTP/1.1 200 OK");
        EXPECT_THAT(ListeningOn(*port), ::testing::ElementsAre("0100007F:" + [&] {
                      char hex[8];
                      std::snprintf(hex, sizeof(hex), "%04X", *port);
                      return std::string(hex);
                    }()));
        w->Close();
      },
      [](GtkConfig& cfg) { cfg.dev_chromium = true; });
}

// The display server going away under a running application (a logout) ends its loop, on the
// thread that runs it, and nothing else: the process goes on to end in order. Left to the
// toolkit and Xlib, whichever thread noticed the loss ended the process, and the exit handlers
// (the crypto library's clean-up among them) ran while the other threads went on. The toolkit
// keeps the display it opened first for the life of the process, so this test has a process
// of its own.
TEST(GtkAppDisplayLossTest, TheServerGoingAwayEndsTheLoopAndLaterApplicationsFail) {
  // The program's own display connections need Xlib's locks, so the toolkit's has them too.
  XInitThreads();
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  testing::TempDir runtime;
  testing::TempDir data;
  testing::ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.path().string()}});
  GtkConfig cfg;
  cfg.data_dir = data.path() / "webview";
  auto app = GtkApp::New(std::move(cfg));
  ASSERT_OK(app);
  GtkApp* a = app->get();
  std::atomic<bool> shutdown_ran{false};
  a->OnShutdown([&] { shutdown_ran = true; });
  std::promise<void> ended;
  std::future<void> loop_ended = ended.get_future();
  std::atomic<bool> quit_by_test{false};
  base::TaskGroup group;
  group.Go([&](const base::Context&) {
    std::promise<void> turned;
    a->Dispatch([&] { turned.set_value(); });
    if (turned.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      a->Quit();
      return base::Error::New("the loop never ran");
    }
    server->reset();
    // Only a bound: the loop ends as soon as it reads the broken connection.
    if (loop_ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      quit_by_test = true;
      a->Quit();
    }
    return base::Error();
  });
  a->Run();
  ended.set_value();
  ASSERT_OK(group.Wait());
  EXPECT_FALSE(quit_by_test) << "the loop went on after the display went away";
  EXPECT_TRUE(a->DisplayLost());
  EXPECT_TRUE(shutdown_ran) << "the shutdown callbacks did not run";

  // Another thread can still take the dead connection's lock, as the graphics library's
  // clean-up does at exit; kept by the thread that noticed the loss, it waited forever.
  ::Display* xdpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto locked = std::async(std::launch::async, [xdpy] {
    XLockDisplay(xdpy);
    XUnlockDisplay(xdpy);
  });
  if (locked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the connection stayed locked by the thread that noticed its loss";
    XUnlockDisplay(xdpy);  // this (the UI) thread's, so that the waiting thread ends
  }
  locked.wait();

  // The toolkit cannot open another display in this process.
  app->reset();
  GtkConfig again;
  again.data_dir = data.path() / "again";
  EXPECT_THAT(GtkApp::New(std::move(again)), testing::IsError(ErrNoDisplay));
}

TEST(DevSwitchTest, OnlyTheExactValueTurnsItOn) {
  ASSERT_TRUE(DevSwitchesBuilt());
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"yes", false}, {"1 ", false}, {"1", true}};
  for (const auto& [value, on] : cases) {
    testing::ScopedEnv env({{std::string(kDevChromiumVariable), value}});
    EXPECT_EQ(DevChromiumRequested(), on) << value.value_or("(unset)");
    EXPECT_EQ(DevChromiumAllowed(false), on) << value.value_or("(unset)");
    EXPECT_TRUE(DevChromiumAllowed(true));
  }
}

}  // namespace
}  // namespace kestrova::webview
