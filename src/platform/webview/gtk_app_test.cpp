// The GTK backend under the test display and session bus: pages served from the embedded
// origin call bound services, receive events and share storage; windows obey their options
// and the closing hook. The UI loop runs on the test's main thread; each test drives it from
// a worker, waiting for what the pages report.
#include "platform/webview/gtk_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>

#include "base/json.h"
#include "base/task.h"
#include "platform/webview/message.h"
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

constexpr const char* kScript = R"JS("use strict";
const bridge = window.webkit.messageHandlers.kestrova;
function post(m) { return bridge.postMessage(JSON.stringify(m)).then((r) => JSON.parse(r)); }
function call(name, ...args) { return post({ t: "call", name: "kestrova" + name, args }); }
function report(what, data) { return call("/test.T.Report", what, data === undefined ? null : data); }
document.addEventListener("securitypolicyviolation", (e) => { report("csp", e.violatedDirective); });
window.addEventListener("kestrova:event", async (e) => {
  const { name, data } = e.detail;
  if (name === "write") {
    await report("wrote", await post({ t: "storage.set", key: data.key, value: data.value }));
    return;
  }
  report("event", { name, data });
});
async function main() {
  const mode = new URLSearchParams(location.search).get("mode");
  if (mode === "calls") {
    const ok = await call("/test.T.Echo", 1, "x");
    const err = await call("/test.T.Fail");
    const marshalled = await call("/test.M.Fail");
    const slow = [];
    for (let i = 0; i < 20; i++) slow.push(call("/test.T.Slow"));
    const ordered = [];
    for (let i = 0; i < 100; i++) ordered.push(call("/test.O.Put", i));
    const done = await Promise.all([...slow, ...ordered]);
    const t0 = performance.now();
    for (let i = 0; i < 50; i++) await call("/test.T.Empty");
    const ms = (performance.now() - t0) / 50;
    await report("calls", { ok, err, marshalled, all: done.every((r) => r.ok), ms,
                            opened: window.open("/index.html") !== null });
  }
  const snapshot = await post({ t: "storage.snapshot" });
  await report("ready", { secure: window.isSecureContext, origin: location.origin, snapshot });
}
main();
)JS";

constexpr const char* kPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><script src="/t.js"></script></head>)"
    R"(<body><p>page</p><script>report("inline-ran");</script></body></html>)";

struct Report {
  std::string window;
  std::string what;
  std::string data;
};

// What the pages report through the bound test service.
class Reports {
 public:
  Service AsService() {
    Service s;
    s.name = "/test.T";
    s.methods.emplace_back(
        "Report", [this](const CallContext& c, std::string_view args) -> base::Result<std::string> {
          auto v = base::ParseJSON(args);
          if (!v || v->items.size() != 2) return base::Fail(base::Error::New("bad report"));
          std::lock_guard lock(mu_);
          items_.push_back({c.window, v->items[0].text, std::string(v->items[1].raw)});
          cv_.notify_all();
          return "null";
        });
    return s;
  }
  // The first report of what from window, waiting for it (bounded, in case a page broke).
  std::optional<Report> Wait(std::string_view window, std::string_view what) {
    std::unique_lock lock(mu_);
    std::optional<Report> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& r : items_) {
        if (r.window == window && r.what == what) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Whether window reported data (waiting for it, bounded).
  bool WaitData(std::string_view window, std::string_view data) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const Report& r) { return r.window == window && r.data == data; });
    });
  }
  std::vector<Report> All(std::string_view window) {
    std::lock_guard lock(mu_);
    std::vector<Report> out;
    for (const auto& r : items_) {
      if (r.window == window) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> items_;
};

class GtkAppTest : public ::testing::Test {
 protected:
  GtkAppTest() : env_({{"XDG_RUNTIME_DIR", runtime_.path().string()}}) {}

  // Makes the application on this (the main) thread, runs body on a worker while the UI loop
  // runs here, and ends the loop when body returns.
  void Run(const std::function<void(GtkApp&)>& body) {
    start_ = std::chrono::steady_clock::now();
    GtkConfig cfg;
    cfg.data_dir = data_.path() / "webview";
    cfg.assets = EmbeddedAssets({{"/index.html", kPage}, {"/t.js", kScript}});
    cfg.middleware.push_back([](AssetHandler next) -> AssetHandler {
      return [next](const AssetRequest& r) {
        AssetResponse resp = next(r);
        if (r.path == "/index.html") {
          resp.SetHeader("Content-Security-Policy",
                         "default-src 'none'; script-src 'self'; connect-src 'self'");
        }
        return resp;
      };
    });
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
    auto w = Open(app, "main", "/index.html?mode=calls");
    auto calls = reports_.Wait("main", "calls");
    ASSERT_TRUE(calls.has_value());
    auto ready = reports_.Wait("main", "ready");
    ASSERT_TRUE(ready.has_value());
    auto v = base::ParseJSON(calls->data);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Find("ok")->raw, R"({"ok":true,"result":[1,"x"]})");
    EXPECT_EQ(v->Find("err")->raw, R"({"ok":false,"error":"no such peer"})");
    EXPECT_EQ(v->Find("marshalled")->raw, R"({"ok":false,"error":{"code":"key_changed"}})");
    EXPECT_EQ(v->Find("all")->raw, "true");
    EXPECT_EQ(v->Find("opened")->raw, "false");  // no new windows
    std::printf("[ MEASURE  ] empty call round trip: %s ms\n",
                std::string(v->Find("ms")->raw).c_str());
    auto r = base::ParseJSON(ready->data);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Find("secure")->raw, "true");
    EXPECT_EQ(r->Find("origin")->text, kOrigin);
  });
  std::vector<int64_t> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(overlapped);
}

TEST_F(GtkAppTest, FirstPageTimeAndThePolicyBlocksInlineScripts) {
  Run([&](GtkApp& app) {
    auto w = Open(app, "main", "/index.html");
    ASSERT_TRUE(reports_.Wait("main", "ready").has_value());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    std::printf("[ MEASURE  ] start to first page: %lld ms\n", static_cast<long long>(ms.count()));
    auto csp = reports_.Wait("main", "csp");
    ASSERT_TRUE(csp.has_value());
    EXPECT_THAT(csp->data, HasSubstr("script-src"));
    for (const auto& r : reports_.All("main")) EXPECT_NE(r.what, "inline-ran");
  });
}

TEST_F(GtkAppTest, EventsReachTheirWindowsAndStorageChangesTheOthers) {
  Run([&](GtkApp& app) {
    auto a = Open(app, "a", "/index.html");
    auto b = Open(app, "b", "/index.html");
    ASSERT_TRUE(reports_.Wait("a", "ready").has_value());
    ASSERT_TRUE(reports_.Wait("b", "ready").has_value());
    a->Emit("only-a", R"({"n":1})");
    a->Emit("write", R"({"key":"lang","value":"de"})");
    auto wrote = reports_.Wait("a", "wrote");
    ASSERT_TRUE(wrote.has_value());
    EXPECT_EQ(wrote->data, R"({"ok":true,"result":null})");
    app.Emit("both", "2");
    // b's events arrive in order, so once it has "both", anything meant for it has come.
    ASSERT_TRUE(reports_.WaitData("b", R"({"name":"both","data":2})"));
    ASSERT_TRUE(reports_.WaitData("a", R"({"name":"both","data":2})"));
  });
  auto a = reports_.All("a");
  auto b = reports_.All("b");
  std::vector<std::string> a_events, b_events;
  for (const auto& r : a) {
    if (r.what == "event") a_events.push_back(r.data);
  }
  for (const auto& r : b) {
    if (r.what == "event") b_events.push_back(r.data);
  }
  EXPECT_THAT(a_events, ::testing::ElementsAre(R"({"name":"only-a","data":{"n":1}})",
                                               R"({"name":"both","data":2})"));
  EXPECT_THAT(b_events, ::testing::ElementsAre(
                            R"({"name":"storage:change","data":{"key":"lang","value":"de"}})",
                            R"({"name":"both","data":2})"));
}

TEST_F(GtkAppTest, WindowsObeyOptionsAndTheClosingHook) {
  Run([&](GtkApp& app) {
    auto w = Open(app, "consent", "/index.html", /*hidden=*/true);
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

}  // namespace
}  // namespace kestrova::webview
