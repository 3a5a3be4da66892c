// The guard over a real hook engine and real windows on an X server of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/guard/guard.h"
#include "agent/media/redact/redact.h"
#include "base/format.h"
#include "platform/x11/inputwatch.h"
#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"

namespace kestrova::guard {
namespace {

using ::kestrova::testing::IsError;

// Writes the rectangles into a redaction registry, as the desktop host's sink does, and wakes
// a waiter on every call.
struct RegistrySink final : RectSink {
  std::shared_ptr<redact::Registry> reg = redact::NewRegistry();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void SetRect(Handle hwnd, const Kind& kind, const Rect& r) override {
    const capture::Rect cr{static_cast<int>(r.MinX), static_cast<int>(r.MinY),
                           static_cast<int>(r.MaxX), static_cast<int>(r.MaxY)};
    EXPECT_OK(reg->Set(base::Sprintf("%#x", hwnd), cr, redact::Source(kind)));
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("set %s", r.String()));
    cv.notify_all();
  }
  void RemoveRect(Handle hwnd) override {
    reg->Remove(base::Sprintf("%#x", hwnd));
    std::lock_guard l(mu);
    calls.push_back("remove");
    cv.notify_all();
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5),
                       [&] { return std::find(calls.begin(), calls.end(), line) != calls.end(); });
  }
};

// A window of another process on the display named by its argument: the child prints its id
// and keeps the window until killed.
KESTROVA_TEST_CHILD(foreign_window) {
  auto w = x11::PlainWindow::Create(5, 5, 50, 50, true, 0, ::kestrova::testing::ChildArgs().at(0));
  if (!w) return 1;
  std::cout << (*w)->id() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class GuardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = x11::PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto h = winhook::Start(base::Context::Background());
    ASSERT_OK(h);
    hook_ = std::move(*h);
    Config cfg;
    cfg.Hooks = hook_.get();
    cfg.Sink = &sink_;
    cfg.Clock = &clock_;  // never advanced: only location changes wake the tracker
    auto g = Guard::New(base::Context::Background(), cfg);
    ASSERT_OK(g);
    guard_ = std::move(*g);
  }
  void TearDown() override {
    guard_.reset();
    if (hook_) {
      EXPECT_OK(hook_->Close());
    }
  }

  std::unique_ptr<x11::PrivateXServer> server_;
  std::unique_ptr<winhook::Hook> hook_;
  RegistrySink sink_;
  base::FakeClock clock_;
  std::unique_ptr<Guard> guard_;
};

TEST_F(GuardX11Test, WindowProtectedBeforeMappingIsRedactedFromItsFirstMappedFrame) {
  auto w = x11::PlainWindow::Create(40, 50, 200, 100, false);
  ASSERT_OK(w);
  auto p = guard_->Protect((*w)->id(), kKindConsent);
  ASSERT_OK(p);
  EXPECT_EQ((*p)->Rect(), (Rect{40, 50, 240, 150}));
  const redact::Entry want{base::Sprintf("%#x", (*w)->id()), redact::kSourceConsent,
                           capture::Rect{40, 50, 240, 150}};
  // Registered before the window is ever shown, and still there once it is.
  EXPECT_THAT(sink_.reg->Snapshot().Entries(), ::testing::ElementsAre(want));
  (*w)->Map();
  EXPECT_THAT(sink_.reg->Snapshot().Entries(), ::testing::ElementsAre(want));
  (*p)->Close();
  EXPECT_EQ(sink_.reg->Snapshot().Len(), 0u);
}

TEST_F(GuardX11Test, RefusesChildForeignAndDestroyedWindows) {
  auto top = x11::PlainWindow::Create(0, 0, 300, 300, true);
  ASSERT_OK(top);
  auto child = x11::PlainWindow::Create(10, 10, 50, 50, true, (*top)->id());
  ASSERT_OK(child);
  auto gone = x11::PlainWindow::Create(0, 0, 30, 30, true);
  ASSERT_OK(gone);
  const Handle gone_id = (*gone)->id();
  (*gone)->Destroy();
  auto foreign = ::kestrova::testing::ChildProcess::Start("foreign_window", {server_->display()});
  const std::string line = foreign.ReadLine();
  ASSERT_FALSE(line.empty());
  const Handle foreign_id = std::stoull(line);
  // Each is refused for its own reason: the first and the last exist.
  auto info = x11::WindowInfo::Open();
  ASSERT_OK(info);
  EXPECT_TRUE((*info)->IsWindow((*child)->id()));
  EXPECT_TRUE((*info)->IsWindow(foreign_id));
  EXPECT_FALSE((*info)->IsWindow(gone_id));
  EXPECT_TRUE((*info)->OwnTopLevel((*top)->id()));

  for (Handle h : {(*child)->id(), gone_id, foreign_id}) {
    auto r = guard_->Protect(h, kKindPanel);
    EXPECT_THAT(r, IsError(ErrNotOwnTopLevel)) << h;
    if (!r) {
      EXPECT_EQ(r.error().Text(),
                base::Sprintf("guard: not a top-level window of this process: %#x", h));
    }
  }
  foreign.Kill();
  EXPECT_OK(guard_->Protect((*top)->id(), kKindPanel));
}

TEST_F(GuardX11Test, MovedWindowIsReportedThroughItsLocationChange) {
  auto w = x11::PlainWindow::Create(10, 20, 120, 80, true);
  ASSERT_OK(w);
  ASSERT_OK(guard_->Protect((*w)->id(), kKindPanel));
  (*w)->Move(300, 310);
  ASSERT_TRUE(sink_.WaitFor("set (300,310)-(420,390)"));
  EXPECT_EQ(sink_.reg->Snapshot().Entries().at(0).Rect, (capture::Rect{300, 310, 420, 390}));
}

TEST_F(GuardX11Test, XTestChordIsInjectedAndDoesNotFireTheHotkey) {
  auto w = x11::PlainWindow::Create(10, 20, 120, 80, true);
  ASSERT_OK(w);
  (*w)->Focus();
  ASSERT_OK(guard_->Protect((*w)->id(), kKindConsent));
  std::mutex mu;
  std::condition_variable cv;
  bool f12_up = false;
  winhook::Filter probe;
  probe.Name = "probe";
  probe.Keyboard = [](const winhook::KeyboardEvent& e) {
    return e.VK == 0x7B && e.Up() ? winhook::ActionQueue : winhook::ActionPass;
  };
  probe.Deliver = [&](const winhook::Event&) {
    std::lock_guard l(mu);
    f12_up = true;
    cv.notify_all();
  };
  ASSERT_OK(hook_->Add(probe));
  auto inj = x11::XTestInjection::Open();
  ASSERT_OK(inj);
  using K = x11::InputEvent::Kind;
  // Left Ctrl, left Alt, left Shift, F12 (evdev keycodes + 8).
  const std::vector<x11::InputEvent> chord = {
      {K::kKey, 37, true},  {K::kKey, 64, true},  {K::kKey, 50, true},  {K::kKey, 96, true},
      {K::kKey, 96, false}, {K::kKey, 50, false}, {K::kKey, 64, false}, {K::kKey, 37, false}};
  auto [n, err] = (*inj)->Send(chord);
  ASSERT_OK(err);
  ASSERT_EQ(n, chord.size());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return f12_up; }));
  }
  const Stats st = guard_->Stats();
  EXPECT_EQ(st.Emergency, 0u);
  EXPECT_EQ(guard_->Emergency().Len(), 0u);
  // Every key of the chord was seen as injected at the protected, focused window.
  EXPECT_GE(st.BlockedKeyboard, 5u);
}

}  // namespace
}  // namespace kestrova::guard
