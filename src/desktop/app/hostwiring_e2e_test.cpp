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
#include "desktop/bridge/bridge.h"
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

// A host and a viewer online at the local development service, and the host's parts with
// every system one faked: the guard runs on a fake hook engine that knows the windows the fake
// factory hands out.
class HostEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::devservice::Options opt;
    opt.pki.host_names = {"localhost", "edge.localhost"};
    auto svc = testing::devservice::DevService::New(opt);
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
    ASSERT_OK(svc_->Start());
    std::string host, port;
    ASSERT_OK(net::SplitHostPort(svc_->Addr(), &host, &port));
    hostDev_ = std::make_unique<testutil::RunningDevice>(*svc_, port);
    viewerDev_ = std::make_unique<testutil::RunningDevice>(*svc_, port);
    ASSERT_TRUE(hostDev_->online());
    ASSERT_TRUE(viewerDev_->online());
    for (int i = 0; i < 2; ++i) {
      auto conn = svc_->WaitConn();
      ASSERT_NE(conn, nullptr);
      conn->SetAutoAnswer(true);
    }
    for (consentwin::Handle h = 0x1000; h < 0x1010; ++h) {
      wins_.Add(h, guard::Rect{10, 10, 400, 300});
    }
  }
  void TearDown() override {
    if (svc_) svc_->Close();
  }

  hostDeps fakedDeps() {
    hostDeps deps;
    deps.windows = [this](webview::App*) {
      auto f = std::make_unique<consentwin::FakeWindowFactory>();
      windows_ = f.get();
      return std::unique_ptr<consentwin::WindowFactory>(std::move(f));
    };
    deps.hookStart = [this](const base::Context& c) {
      return winhook::internal::start(c, 0, &sys_);
    };
    deps.guardWindows = &wins_;
    deps.clipboard = []() -> base::Result<std::shared_ptr<clipboard::OS>> {
      return base::Fail(base::Error::New("no clipboard in tests"));
    };
    deps.audioAvailable = [] { return false; };
    deps.systemLanguage = [] { return std::string("en"); };
    deps.openh264Dir = [d = dir_.path()] { return base::Result<fs::path>(d / "openh264"); };
    deps.systemCodec = [] { return true; };
    deps.overlayWindow = []() -> base::Result<std::shared_ptr<overlaywin::Window>> {
      return base::Fail(base::Error::New("no overlay in tests"));
    };
    return deps;
  }

  base::Result<HostCloser> attach(const base::Context& ctx, hostDeps deps) {
    HostOptions opts;
    opts.DataDir = (dir_.path() / "data").string();
    opts.Keystore = std::make_shared<keystore::FakeKeyStore>();
    opts.NewViewer = bridge::NewAppViewer;
    opts.Version = "1.0.0";
    opts.Logger = base::Logger(std::make_shared<base::MemorySink>());
    return attachHost(ctx, app_, hostDev_->rt(), opts, std::move(deps));
  }

  // The first consent window the host shows (bounded real-time wait for the host's tasks).
  std::shared_ptr<consentwin::FakeWindow> shownWindow() {
    std::shared_ptr<consentwin::FakeWindow> shown;
    for (int i = 0; i < 1000 && !shown && windows_ != nullptr; i++) {
      for (const auto& w : windows_->Windows()) {
        auto calls = w->Calls();
        if (std::find(calls.begin(), calls.end(), "show") != calls.end()) shown = w;
      }
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shown;
  }

  std::unique_ptr<testing::devservice::DevService> svc_;
  std::unique_ptr<testutil::RunningDevice> hostDev_, viewerDev_;
  testing::TempDir dir_;
  winhook::FakeSys sys_;
  guard::FakeWindows wins_;
  consentwin::FakeWindowFactory* windows_ = nullptr;
  webview::FakeApp app_;
};

TEST_F(HostEndToEndTest, ARequestFromAnotherDeviceShowsAConsentWindow) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attach(ctx, fakedDeps());
  ASSERT_OK(closer);
  ASSERT_NE(windows_, nullptr);

  auto [rctx, rcancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(20));
  auto s = viewerDev_->rt().RequestSession(rctx, hostDev_->id(), {kep::CapScreenView}, "Ana");
  ASSERT_TRUE(s) << s.error().Text();

  // The consent window is made and shown.
  std::shared_ptr<consentwin::FakeWindow> shown = shownWindow();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->HWND(), consentwin::Handle{0x1000});

  EXPECT_OK((*s)->Cancel(rctx));
  rcancel();
  (*closer)();
  cancel();
}

// "Deny and block" in a consent window stores the viewer in the settings' blocked list, which the
// host's page service then reads.
TEST_F(HostEndToEndTest, DenyAndBlockInAConsentWindowBlocksTheViewer) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attach(ctx, fakedDeps());
  ASSERT_OK(closer);
  auto [rctx, rcancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(20));
  auto s = viewerDev_->rt().RequestSession(rctx, hostDev_->id(), {kep::CapScreenView}, "Ana");
  ASSERT_TRUE(s) << s.error().Text();
  std::shared_ptr<consentwin::FakeWindow> shown = shownWindow();
  ASSERT_NE(shown, nullptr);

  auto w = app_.NewWindow(webview::WindowOptions{.name = "main"});
  ASSERT_OK(w);
  auto* page = dynamic_cast<webview::FakeWindow*>(w->get());
  ASSERT_NE(page, nullptr);
  const std::string decided =
      page->PageCall("/internal/desktop/consentwin.Service.Decide",
                     R"([")" + shown->Spec().PromptID + R"(","deny_block"])");
  EXPECT_EQ(decided.find("error"), std::string::npos) << decided;
  const std::string settings = page->PageCall("/internal/desktop/host.Service.GetSettings", "[]");
  EXPECT_NE(settings.find(viewerDev_->id()), std::string::npos) << settings;

  base::IgnoreError((*s)->Cancel(rctx), "the request may have been refused already");
  rcancel();
  (*closer)();
  cancel();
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
TEST_F(HostEndToEndTest, TheInjectorDropsInputAimedAtAProtectedWindow) {
  hostDeps deps = fakedDeps();
  scriptedDisplay display;
  input::Injector* made = nullptr;
  deps.injector =
      [&display, &made](windows::Shield shield) -> base::Result<std::unique_ptr<input::Injector>> {
    auto inj = std::make_unique<windows::Injector>(display, std::move(shield));
    made = inj.get();
    return std::unique_ptr<input::Injector>(std::move(inj));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attach(ctx, std::move(deps));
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
  auto s = viewerDev_->rt().RequestSession(rctx, hostDev_->id(), {kep::CapScreenView}, "Ana");
  ASSERT_TRUE(s) << s.error().Text();
  std::shared_ptr<consentwin::FakeWindow> shown = shownWindow();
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
}

}  // namespace
}  // namespace kestrova::app::internal
