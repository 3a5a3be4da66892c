// A session window as a real Chromium app window on a display of the test's own, with the
// hook engine and the keyboard grab: typed keys reach the page only as the capture's events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "desktop/app/sessionopener.h"
#include "desktop/app/viewerkeys.h"
#include "platform/webview/chromium.h"
#include "platform/webview/chromium_window.h"
#include "platform/webview/pages.h"
#include "platform/webview/reports_test.h"
#include "platform/x11/keygrab.h"
#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app {
namespace {

using ::kestrova::testing::IsError;

// Evdev key codes + 8.
constexpr uint32_t kKeySuper = 133, kKeyA = 38, kKeyB = 56, kKeyCtrl = 37, kKeyAlt = 64,
                   kKeyDelete = 119;

using webview::Reports;

// The shell as far as the session windows use it: every window shows the test page.
class ChromiumApp final : public webview::App {
 public:
  explicit ChromiumApp(webview::ChromiumHost& host) : host_(host) {}
  base::Result<std::shared_ptr<webview::Window>> NewWindow(
      const webview::WindowOptions& opts) override {
    webview::WindowOptions o = opts;
    o.name = "session";
    o.url = "/test/bridge.html?mode=keys";
    auto w = host_.NewWindow(o);
    if (w) window = *w;
    return w;
  }
  base::Error Bind(webview::Service) override { return {}; }
  void Emit(std::string_view, std::string_view) override {}
  base::Result<webview::Rect> WorkArea() override { return webview::Rect{0, 0, 1280, 1024}; }
  void OnShutdown(std::function<void()>) override {}
  void Quit() override {}
  void Dispatch(std::function<void()> fn) override { fn(); }

  std::shared_ptr<webview::Window> window;

 private:
  webview::ChromiumHost& host_;
};

struct Ender : sessionwin::Ender {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> cancelled;
  base::Error Cancel(std::string_view sid) override {
    std::lock_guard l(mu);
    cancelled.emplace_back(sid);
    cv.notify_all();
    return {};
  }
  bool Wait(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return cancelled.size() >= n; });
  }
};

// Polls cond (the browser and the display answer on their own time) every 10 ms, by default
// for at most 60 s.
template <class F>
bool EventuallyKeys(F cond, int tries = 6000) {
  for (int i = 0; i < tries; i++) {
    if (cond()) return true;
    usleep(10'000);
  }
  return cond();
}

TEST(ViewerKeysX11Test, CapturedWindowGetsKeysOnlyAsCaptureEventsUntilFocusLeaves) {
  if (access(std::string(webview::kChromiumPath).c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no chromium";
  }
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  testing::TempDir dir;
  auto store = webview::PageStore::Open(dir / "pagestore.json");
  ASSERT_OK(store);
  webview::Core core(std::move(*store), base::Context::Background());
  Reports reports;
  ASSERT_OK(core.Bind(reports.AsService()));
  webview::ChromiumConfig cfg;
  cfg.data_dir = dir.path();
  webview::AssetHandler pages = webview::EmbeddedFileAssets(webview::internal::TestPageFiles());
  cfg.assets = [pages](const webview::AssetRequest& r) {
    webview::AssetResponse resp = pages(r);
    resp.SetHeader("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'");
    return resp;
  };
  auto host = webview::ChromiumHost::Start(core, cfg);
  ASSERT_OK(host);
  ChromiumApp app(**host);

  auto logs = std::make_shared<base::MemorySink>();
  winhook::Options hook_opts;
  hook_opts.XTestKeysPhysical = true;
  auto share = std::make_shared<hookShare>(base::Context::Background(), hook_opts);
  auto keys = viewerKeys::newViewerKeys(share, base::Logger(logs), engineKeyGrab(share));
  auto ender = std::make_shared<Ender>();
  auto opener = std::make_shared<sessionOpener>(app, keys);
  auto svc = sessionwin::Service::New(opener, ender);
  auto inj = x11::XTestInjection::Open();
  ASSERT_OK(inj);
  auto probe = x11::KeyboardGrab::Open();
  ASSERT_OK(probe);
  auto other = x11::PlainWindow::Create(900, 700, 100, 100, true);
  ASSERT_OK(other);

  auto token = svc->Open("Session");
  ASSERT_OK(token);
  auto ctl = keys->Tracker()->Controller();
  ASSERT_TRUE(EventuallyKeys([&] {
    const auto all = reports.WhatData();
    return std::any_of(all.begin(), all.end(),
                       [](const std::string& r) { return r.rfind("ready ", 0) == 0; });
  })) << ::testing::PrintToString(reports.WhatData());
  // The browser focuses its new window itself, unless a loaded machine lets the first focus
  // request come before the window is mapped; then the user's click does it.
  if (!EventuallyKeys([&] { return ctl->SessionWindow() != 0; }, 1000)) app.window->Focus();
  ASSERT_TRUE(EventuallyKeys([&] { return ctl->SessionWindow() != 0; })) << "never focused";
  EXPECT_EQ(ctl->SessionWindow(), app.window->NativeHandle());
  ctl->SetEnabled(true);
  for (const auto& line : logs->Lines()) ADD_FAILURE() << line;
  EXPECT_THAT((*probe)->Grab((*other)->id()), IsError(x11::ErrGrabRefused))
      << "the session window holds the keyboard";

  using K = x11::InputEvent::Kind;
  auto [n, err] = (*inj)->Send(std::vector<x11::InputEvent>{
      {K::kKey, kKeySuper, true},
      {K::kKey, kKeySuper, false},
      {K::kKey, kKeyA, true},
      {K::kKey, kKeyA, false},
      {K::kKey, kKeyCtrl, true},
      {K::kKey, kKeyAlt, true},
      {K::kKey, kKeyDelete, true},
      {K::kKey, kKeyDelete, false},
      {K::kKey, kKeyAlt, false},
      {K::kKey, kKeyCtrl, false},
      {K::kKey, kKeyB, true},
      {K::kKey, kKeyB, false},
  });
  ASSERT_OK(err);
  ASSERT_TRUE(reports.WaitExact(R"(key {"usage":5,"down":false})"))
      << ::testing::PrintToString(reports.WhatData());
  std::vector<std::string> keys_seen;
  for (const auto& r : reports.WhatData()) {
    if (r.rfind("key", 0) == 0 || r.rfind("releaseAll", 0) == 0) keys_seen.push_back(r);
  }
  for (const auto& r : keys_seen) {
    EXPECT_EQ(r.rfind("keydown", 0), std::string::npos) << "the page saw a key itself: " << r;
    EXPECT_EQ(r.rfind("keyup", 0), std::string::npos) << "the page saw a key itself: " << r;
    EXPECT_EQ(r.find(R"("usage":76)"), std::string::npos) << "Ctrl+Alt+Del reached the page";
  }
  auto pos = [&](const std::string& s) {
    return std::find(keys_seen.begin(), keys_seen.end(), s) - keys_seen.begin();
  };
  const std::string super_down = R"(key {"usage":227,"down":true})",
                    super_up = R"(key {"usage":227,"down":false})",
                    a_down = R"(key {"usage":4,"down":true})",
                    a_up = R"(key {"usage":4,"down":false})";
  for (const auto& s : {super_down, super_up, a_down, a_up}) {
    EXPECT_LT(pos(s), static_cast<long>(keys_seen.size())) << s << " missing";
  }
  EXPECT_LT(pos(super_down), pos(super_up));
  EXPECT_LT(pos(super_up), pos(a_down));
  EXPECT_LT(pos(a_down), pos(a_up));

  // Another window takes the focus: the grab ends.
  (*other)->Focus();
  EXPECT_TRUE(EventuallyKeys([&] { return !(*probe)->Grab((*other)->id()); }))
      << "the keyboard stayed grabbed after the focus left";
  (*probe)->Release();
  EXPECT_TRUE(EventuallyKeys([&] { return ctl->SessionWindow() == 0; }));

  // The window closed from X: untracked (capture off, engine stopped), then its session ends.
  const std::string sid = std::string(21, 'Q') + "A";
  ASSERT_OK(svc->Bind(*token, sid));
  const uint64_t handle = app.window->NativeHandle();
  ASSERT_EQ(x11::RunCommand("xkill -id " + std::to_string(handle) + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(ender->Wait(1));
  EXPECT_FALSE(ctl->Enabled());
  EXPECT_EQ(svc->OpenWindows(), 0u);
  opener.reset();
  EXPECT_EQ(ender->cancelled.size(), 1u);
  EXPECT_THAT(ender->cancelled, ::testing::ElementsAre(sid));
}

}  // namespace
}  // namespace kestrova::app
