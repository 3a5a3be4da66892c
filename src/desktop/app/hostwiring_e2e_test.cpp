// A host attached by the wiring answers a second device's request through the local development
// service with a consent window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/guard/fake.h"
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

}  // namespace
}  // namespace kestrova::app::internal
