// A host attached by the wiring answers a second device's request through the local development
// service with a consent window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/guard/fake.h"
#include "agent/input/windows/native.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/app/runtime_test_util.h"
#include "desktop/consentwin/fake.h"
#include "identity/keystore/fake.h"
#include "platform/net/conn.h"
#include "platform/webview/fake.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "winhook/fake.h"
#include "winhook/sys.h"

namespace kestrova::app::internal {
namespace {

namespace fs = std::filesystem;

TEST(HostEndToEndTest, ARequestFromAnotherDeviceShowsAConsentWindow) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  testutil::RunningDevice hostDev(**svc, port);
  testutil::RunningDevice viewerDev(**svc, port);
  ASSERT_TRUE(hostDev.online());
  ASSERT_TRUE(viewerDev.online());
  for (int i = 0; i < 2; ++i) {
    auto conn = (*svc)->WaitConn();
    ASSERT_NE(conn, nullptr);
    conn->SetAutoAnswer(true);
  }

  // The host: every system part faked, the guard on a fake hook engine that knows the windows
  // the fake factory hands out.
  testing::TempDir dir;
  winhook::FakeSys sys;
  guard::FakeWindows wins;
  for (consentwin::Handle h = 0x1000; h < 0x1010; ++h) wins.Add(h, guard::Rect{10, 10, 400, 300});
  consentwin::FakeWindowFactory* windows = nullptr;
  hostDeps deps;
  deps.windows = [&windows](webview::App*) {
    auto f = std::make_unique<consentwin::FakeWindowFactory>();
    windows = f.get();
    return std::unique_ptr<consentwin::WindowFactory>(std::move(f));
  };
  deps.hookStart = [&sys](const base::Context& c) { return winhook::internal::start(c, 0, &sys); };
  deps.guardWindows = &wins;
  deps.clipboard = []() -> base::Result<std::shared_ptr<clipboard::OS>> {
    return base::Fail(base::Error::New("no clipboard in tests"));
  };
  deps.audioAvailable = [] { return false; };
  deps.systemLanguage = [] { return std::string("en"); };
  deps.openh264Dir = [d = dir.path()] { return base::Result<fs::path>(d / "openh264"); };
  deps.systemCodec = [] { return true; };
  deps.overlayWindow = []() -> base::Result<std::shared_ptr<overlaywin::Window>> {
    return base::Fail(base::Error::New("no overlay in tests"));
  };

  HostOptions opts;
  opts.DataDir = (dir.path() / "data").string();
  opts.Keystore = std::make_shared<keystore::FakeKeyStore>();
  opts.Version = "1.0.0";
  opts.Logger = base::Logger(std::make_shared<base::MemorySink>());
  webview::FakeApp app;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attachHost(ctx, app, hostDev.rt(), opts, std::move(deps));
  ASSERT_OK(closer);
  ASSERT_NE(windows, nullptr);

  auto [rctx, rcancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(20));
  auto s = viewerDev.rt().RequestSession(rctx, hostDev.id(), {kep::CapScreenView}, "Ana");
  ASSERT_TRUE(s) << s.error().Text();

  // The consent window is made and shown (bounded real-time wait for the host's tasks).
  std::shared_ptr<consentwin::FakeWindow> shown;
  for (int i = 0; i < 1000 && !shown; i++) {
    for (const auto& w : windows->Windows()) {
      auto calls = w->Calls();
      if (std::find(calls.begin(), calls.end(), "show") != calls.end()) shown = w;
    }
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->HWND(), consentwin::Handle{0x1000});

  EXPECT_OK((*s)->Cancel(rctx));
  rcancel();
  (*closer)();
  cancel();
  (*svc)->Close();
}

// A display as the native injector sees it: the focused window and the pointer are set by the
// test, and what is sent is recorded.
class scriptedDisplay final : public x11::Injection {
 public:
  std::atomic<uintptr_t> focus{0};
  std::atomic<int> pointerX{0}, pointerY{0};

  std::pair<size_t, base::Error> Send(std::span<const x11::InputEvent> events) override {
    std::lock_guard l(mu_);
    sent_ += events.size();
    return {events.size(), {}};
  }
  base::Result<std::array<int64_t, 4>> VirtualScreen() override {
    return std::array<int64_t, 4>{0, 0, 1920, 1080};
  }
  base::Error Reset() override { return {}; }
  base::Result<x11::PointerPos> Pointer() override {
    return x11::PointerPos{pointerX.load(), pointerY.load()};
  }
  base::Result<uintptr_t> Foreground() override { return focus.load(); }
  size_t sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  size_t sent_ = 0;
};

// The injector the wiring makes asks the running guard's rules: once a request has started the
// guard and the consent window is protected, an injected key while that window has the focus
// and a click inside it are dropped, and the same beside it are sent.
TEST(HostEndToEndTest, TheInjectorDropsInputAimedAtAProtectedWindow) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  testutil::RunningDevice hostDev(**svc, port);
  testutil::RunningDevice viewerDev(**svc, port);
  ASSERT_TRUE(hostDev.online());
  ASSERT_TRUE(viewerDev.online());
  for (int i = 0; i < 2; ++i) {
    auto conn = (*svc)->WaitConn();
    ASSERT_NE(conn, nullptr);
    conn->SetAutoAnswer(true);
  }

  testing::TempDir dir;
  winhook::FakeSys sys;
  guard::FakeWindows wins;
  for (consentwin::Handle h = 0x1000; h < 0x1010; ++h) wins.Add(h, guard::Rect{10, 10, 400, 300});
  consentwin::FakeWindowFactory* windows = nullptr;
  hostDeps deps;
  deps.windows = [&windows](webview::App*) {
    auto f = std::make_unique<consentwin::FakeWindowFactory>();
    windows = f.get();
    return std::unique_ptr<consentwin::WindowFactory>(std::move(f));
  };
  deps.hookStart = [&sys](const base::Context& c) { return winhook::internal::start(c, 0, &sys); };
  deps.guardWindows = &wins;
  scriptedDisplay display;
  input::Injector* made = nullptr;
  deps.injector =
      [&display, &made](windows::Shield shield) -> base::Result<std::unique_ptr<input::Injector>> {
    auto inj = std::make_unique<windows::Injector>(display, std::move(shield));
    made = inj.get();
    return std::unique_ptr<input::Injector>(std::move(inj));
  };
  deps.clipboard = []() -> base::Result<std::shared_ptr<clipboard::OS>> {
    return base::Fail(base::Error::New("no clipboard in tests"));
  };
  deps.audioAvailable = [] { return false; };
  deps.systemLanguage = [] { return std::string("en"); };
  deps.openh264Dir = [d = dir.path()] { return base::Result<fs::path>(d / "openh264"); };
  deps.systemCodec = [] { return true; };
  deps.overlayWindow = []() -> base::Result<std::shared_ptr<overlaywin::Window>> {
    return base::Fail(base::Error::New("no overlay in tests"));
  };

  HostOptions opts;
  opts.DataDir = (dir.path() / "data").string();
  opts.Keystore = std::make_shared<keystore::FakeKeyStore>();
  opts.Version = "1.0.0";
  opts.Logger = base::Logger(std::make_shared<base::MemorySink>());
  webview::FakeApp app;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attachHost(ctx, app, hostDev.rt(), opts, std::move(deps));
  ASSERT_OK(closer);
  ASSERT_NE(made, nullptr);
  input::Injector& injector = *made;

  // Before any guard runs nothing is protected.
  display.focus = 0x1000;
  display.pointerX = 20, display.pointerY = 20;
  EXPECT_OK(injector.Key(0x04, true, false));
  EXPECT_EQ(display.sent(), 1u);

  auto [rctx, rcancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(20));
  auto s = viewerDev.rt().RequestSession(rctx, hostDev.id(), {kep::CapScreenView}, "Ana");
  ASSERT_TRUE(s) << s.error().Text();
  std::shared_ptr<consentwin::FakeWindow> shown;
  for (int i = 0; i < 1000 && !shown; i++) {
    for (const auto& w : windows->Windows()) {
      auto calls = w->Calls();
      if (std::find(calls.begin(), calls.end(), "show") != calls.end()) shown = w;
    }
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->HWND(), consentwin::Handle{0x1000});

  // The consent window has the focus and lies under the pointer.
  EXPECT_THAT(injector.Key(0x05, true, false), testing::IsError(windows::ErrShielded));
  EXPECT_THAT(injector.Text("yes"), testing::IsError(windows::ErrShielded));
  EXPECT_THAT(injector.MouseButton(0, true), testing::IsError(windows::ErrShielded));
  input::Monitor screen;
  screen.W = 1920, screen.H = 1080;
  EXPECT_THAT(injector.MouseMove(screen, 3000, 3000), testing::IsError(windows::ErrShielded));
  EXPECT_EQ(display.sent(), 1u);
  // Beside it, with another window focused, the same input is sent.
  display.focus = 0x2000;
  display.pointerX = 600, display.pointerY = 600;
  EXPECT_OK(injector.Key(0x05, true, false));
  EXPECT_OK(injector.MouseButton(0, true));
  EXPECT_OK(injector.MouseMove(screen, 40000, 40000));
  EXPECT_EQ(display.sent(), 4u);

  EXPECT_OK((*s)->Cancel(rctx));
  rcancel();
  (*closer)();
  cancel();
  (*svc)->Close();
}

}  // namespace
}  // namespace kestrova::app::internal
