// A real Chromium app window under the test display: the test page (assets/test/bridge.html)
// connects over the bridge, reports through the bound service "/test.T.Report"(what, data),
// and shares the page storage with a window of the other engine.
#include "platform/webview/chromium_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "base/json.h"
#include "platform/webview/fake.h"
#include "platform/webview/pages.h"
#include "platform/webview/reports_test.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::webview {
namespace {

using ::kestrova::testing::IsError;
using ::testing::HasSubstr;

// The page events of a window of the other engine.
struct OtherEvents {
  std::mutex mu;
  std::vector<std::string> events;
};

TEST(ChromiumWindowTest, TheFrameNoticeJoinsThePagesQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/session.html", "/session.html?frame=browser"},
      {"/consent.html?prompt=7", "/consent.html?prompt=7&frame=browser"},
      {"/panel.html?", "/panel.html?&frame=browser"},
      // A fragment is the program's own to add (the secret); one in the page path is dropped.
      {"/x.html?a=1#old", "/x.html?a=1&frame=browser"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithFrameNotice(in), out) << in;
}

TEST(ChromiumWindowTest, WithoutTheBrowserOpeningFails) {
  testing::TempDir dir;
  Core core(nullptr, base::Context::Background());
  ChromiumConfig cfg;
  cfg.data_dir = dir.path();
  cfg.assets = EmbeddedAssets({});
  cfg.executable = (dir / "missing-chromium").string();
  auto host = ChromiumHost::Start(core, cfg);
  ASSERT_OK(host);
  EXPECT_THAT((*host)->NewWindow(WindowOptions{.name = "session", .url = "/x.html"}),
              IsError(ErrNoChromium));
}

TEST(ChromiumWindowTest, PageCallsReceivesEventsSharesStorageAndClosesOnce) {
  if (access(std::string(kChromiumPath).c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testing::TempDir dir;
  auto store = PageStore::Open(dir / "pagestore.json");
  ASSERT_OK(store);
  Core core(std::move(*store), base::Context::Background());
  Reports reports;
  ASSERT_OK(core.Bind(reports.AsService()));
  auto other = std::make_shared<OtherEvents>();
  // The core holds windows weakly: the test keeps this one.
  auto otherWindow = std::make_shared<EmitOnlyWindow>(
      "main", [other](std::string_view event, std::string_view payload) {
        std::lock_guard lock(other->mu);
        other->events.push_back(std::string(event) + " " + std::string(payload));
      });
  core.AddWindow(1000, otherWindow);
  ASSERT_OK(core.store()->Set("1000", "lang", "de"));

  base::FakeClock clock;
  std::promise<void> connected;
  ChromiumConfig cfg;
  cfg.data_dir = dir.path();
  cfg.clock = &clock;
  AssetHandler pages = EmbeddedFileAssets(internal::TestPageFiles());
  cfg.assets = [pages](const AssetRequest& r) {
    AssetResponse resp = pages(r);
    resp.SetHeader("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'");
    return resp;
  };
  cfg.on_connect = [&](const std::string&) { connected.set_value(); };
  auto host = ChromiumHost::Start(core, cfg);
  ASSERT_OK(host);

  const auto t0 = std::chrono::steady_clock::now();
  auto w = (*host)->NewWindow(WindowOptions{.name = "session", .url = "/test/bridge.html"});
  ASSERT_OK(w);
  ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  RecordProperty("open_to_connected_ms", static_cast<int>(ms));
  std::printf("open -> page connected: %lld ms\n", static_cast<long long>(ms));

  // The page loaded the store over the bridge and called the bound method.
  ASSERT_TRUE(reports.WaitLine("session ready")) << ::testing::PrintToString(reports.Lines());
  EXPECT_TRUE(reports.WaitLine(R"("snapshot":{"lang":"de"})"));

  // An event for the page.
  (*w)->Emit("echo", R"({"n":1})");
  EXPECT_TRUE(reports.WaitLine(R"(session event {"n":1})"));
  // The other engine's write reaches the page, and the page's write the other engine.
  ASSERT_OK(core.store()->Set("1000", "theme", "dark"));
  EXPECT_TRUE(reports.WaitLine(R"(session changed)"));
  (*w)->Emit("write", R"({"key":"k","value":"v"})");
  EXPECT_TRUE(reports.WaitLine(R"(session wrote "v")"));
  {
    std::lock_guard lock(other->mu);
    EXPECT_THAT(other->events, ::testing::Contains(R"(storage:change {"key":"k","value":"v"})"));
  }

  // Closing through the facade ends the browser and reports closed once.
  std::atomic<int> closed{0};
  std::promise<void> gone;
  (*w)->Subscribe([&](WindowEvent e) {
    if (e == WindowEvent::kClosed && closed.fetch_add(1) == 0) gone.set_value();
  });
  // The top-level was found by its class.
  for (int i = 0; i < 10000 && (*w)->NativeHandle() == 0; ++i) usleep(1000);
  EXPECT_NE((*w)->NativeHandle(), 0u);
  // The polite request alone (WM_DELETE_WINDOW) ends it: the clock never reaches SIGTERM.
  (*w)->Close();
  auto done = gone.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  clock.Advance(kKillAfter);
  done.wait();
  EXPECT_TRUE((*w)->Closed());
  EXPECT_EQ(closed.load(), 1);
  host->reset();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "chromium"));
}

}  // namespace
}  // namespace kestrova::webview
