// The guard over a real hook engine and real windows on an X server of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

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

// A reparenting window manager's part, in a process of its own as a window manager is: frames
// the window named by its second argument in a 240x200 frame at (100, 100) (two frames deep,
// one inside the other, when the third argument is 2) and prints "framed"; then, at each
// SIGUSR1, moves the outer frame to the next of the positions that follow and prints "moved".
KESTROVA_TEST_CHILD(frame_wm) {
  const auto& args = ::kestrova::testing::ChildArgs();
  const std::string& display = args.at(0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  auto outer = x11::PlainWindow::Create(100, 100, 240, 200, true, 0, display);
  if (!outer) return 1;
  std::unique_ptr<x11::PlainWindow> inner;
  x11::PlainWindow* frame = outer->get();
  if (args.at(2) == "2") {
    auto in = x11::PlainWindow::Create(2, 2, 236, 196, true, (*outer)->id(), display);
    if (!in) return 1;
    inner = std::move(*in);
    frame = inner.get();
  }
  frame->Adopt(std::stoull(args.at(1)), 4, 24);
  std::cout << "framed" << std::endl;
  for (size_t i = 3; i + 1 < args.size(); i += 2) {
    int sig = 0;
    sigwait(&usr1, &sig);
    (*outer)->Move(std::stoi(args[i]), std::stoi(args[i + 1]));
    std::cout << "moved" << std::endl;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class GuardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = x11::PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    StartGuard();
  }
  void TearDown() override { StopGuard(); }

  void StartGuard() {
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
  void StopGuard() {
    guard_.reset();
    if (hook_) {
      EXPECT_OK(hook_->Close());
    }
    hook_.reset();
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

// A window manager that frames a window moves the frame, not the window: the frame's moves
// must reach the guard as the window's location changes, whether the window was framed before
// or after the guard began to watch, and however deep the frames go. The clock never advances,
// so no poll can stand in for the event.
TEST_F(GuardX11Test, FramedWindowFollowsItsFrameThroughLocationChanges) {
  struct Case {
    const char* name;
    const char* depth;
    bool framed_before_watch;
  };
  const Case cases[] = {
      {"framed while watched", "1", false},
      {"framed before the watch began", "1", true},
      {"two frames deep", "2", false},
      {"two frames deep before the watch began", "2", true},
  };
  int shift = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shift += 10;
    auto w = x11::PlainWindow::Create(10, 20, 120, 80, true);
    ASSERT_OK(w);
    const int x1 = 300 + shift, y1 = 310, x2 = 50 + shift, y2 = 400;
    if (c.framed_before_watch) StopGuard();
    auto wm = ::kestrova::testing::ChildProcess::Start(
        "frame_wm", {server_->display(), std::to_string((*w)->id()), c.depth, std::to_string(x1),
                     std::to_string(y1), std::to_string(x2), std::to_string(y2)});
    ASSERT_EQ(wm.ReadLine(), "framed");
    if (c.framed_before_watch) {
      StartGuard();
      ASSERT_TRUE(guard_);
    }
    auto p = guard_->Protect((*w)->id(), kKindPanel);
    ASSERT_OK(p);
    // Measured by its frame from the start.
    EXPECT_EQ((*p)->Rect(), (Rect{100, 100, 340, 300}));
    for (auto [x, y] : {std::pair{x1, y1}, std::pair{x2, y2}}) {
      ASSERT_EQ(kill(wm.pid(), SIGUSR1), 0);
      ASSERT_EQ(wm.ReadLine(), "moved");
      ASSERT_TRUE(sink_.WaitFor(base::Sprintf("set %s", Rect{x, y, x + 240, y + 200}.String())))
          << x << "," << y;
    }
    (*p)->Close();
    wm.Kill();
  }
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
