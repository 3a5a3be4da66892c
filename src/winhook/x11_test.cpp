// The engine over a real X display (a server of the test's own: the tests inject input).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"
#include "winhook/winhook.h"

namespace kestrova::winhook {
namespace {

constexpr uint32_t kKeycodeF12 = 96;  // evdev 88

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> got;

  Filter Make() {
    Filter f;
    f.Name = "recorder";
    f.Keyboard = [](const KeyboardEvent&) { return ActionQueue; };
    f.Mouse = [](const MouseEvent& m) { return m.Message == 0x200 ? ActionPass : ActionQueue; };
    f.System = [](const SystemEvent&) { return ActionQueue; };
    f.Deliver = [this](const Event& e) {
      std::lock_guard l(mu);
      got.push_back(e);
      cv.notify_all();
    };
    return f;
  }
  // Waits (up to a few seconds of real time: the server's round trip) for an event matching p.
  template <class P>
  std::optional<Event> WaitFor(P p) {
    std::unique_lock l(mu);
    std::optional<Event> found;
    cv.wait_for(l, std::chrono::seconds(5), [&] {
      for (const Event& e : got) {
        if (p(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

class WinhookX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = x11::PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto h = Start(base::Context::Background());
    ASSERT_OK(h);
    hook_ = std::move(*h);
    ASSERT_OK(hook_->Add(rec_.Make()));
    auto inj = x11::XTestInjection::Open();
    ASSERT_OK(inj);
    inj_ = std::move(*inj);
  }
  void TearDown() override {
    if (hook_) {
      EXPECT_OK(hook_->Close());
    }
    inj_.reset();
  }
  void Send(std::vector<x11::InputEvent> evs) {
    auto [n, err] = inj_->Send(evs);
    ASSERT_OK(err);
    ASSERT_EQ(n, evs.size());
  }

  std::unique_ptr<x11::PrivateXServer> server_;
  std::unique_ptr<Hook> hook_;
  std::unique_ptr<x11::XTestInjection> inj_;
  Recorder rec_;
};

TEST_F(WinhookX11Test, XTestKeyArrivesFlaggedInjectedWithTheFocusedWindow) {
  auto w = x11::PlainWindow::Create(10, 10, 100, 80, true);
  ASSERT_OK(w);
  (*w)->Focus();
  using K = x11::InputEvent::Kind;
  Send({{K::kKey, kKeycodeF12, true}, {K::kKey, kKeycodeF12, false}});
  auto down =
      rec_.WaitFor([](const Event& e) { return e.kind == Kind::kKeyboard && !e.Keyboard.Up(); });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Keyboard.VK, 0x7Bu);
  EXPECT_EQ(down->Keyboard.Message, 0x100u);
  EXPECT_TRUE(down->Keyboard.Injected());
  EXPECT_EQ(down->Keyboard.ScanCode, 88u);
  EXPECT_EQ(down->Keyboard.Foreground, (*w)->id());
  auto up =
      rec_.WaitFor([](const Event& e) { return e.kind == Kind::kKeyboard && e.Keyboard.Up(); });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Keyboard.Message, 0x101u);
  EXPECT_TRUE(up->Keyboard.Injected());
}

TEST_F(WinhookX11Test, XTestClickArrivesInjectedAtThePointer) {
  using K = x11::InputEvent::Kind;
  Send({{K::kMotion, 0, false, 321, 123},
        {K::kButton, 3, true},
        {K::kButton, 3, false},
        {K::kButton, 5, true},
        {K::kButton, 5, false}});
  auto down = rec_.WaitFor([](const Event& e) { return e.Mouse.Message == 0x204; });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->kind, Kind::kMouse);
  EXPECT_TRUE(down->Mouse.Injected());
  EXPECT_EQ(down->Mouse.X, 321);
  EXPECT_EQ(down->Mouse.Y, 123);
  EXPECT_TRUE(rec_.WaitFor([](const Event& e) { return e.Mouse.Message == 0x205; }));
  auto wheel = rec_.WaitFor([](const Event& e) { return e.Mouse.Message == 0x20A; });
  ASSERT_TRUE(wheel);
  EXPECT_EQ(static_cast<int16_t>(wheel->Mouse.MouseData >> 16), -120);
}

TEST_F(WinhookX11Test, MovingOwnWindowRaisesLocationChange) {
  auto w = x11::PlainWindow::Create(10, 10, 100, 80, true);
  ASSERT_OK(w);
  const Handle id = (*w)->id();
  (*w)->Move(200, 150);
  auto moved = rec_.WaitFor([&](const Event& e) {
    return e.kind == Kind::kSystem && e.System.Code == SystemCode::kLocationChange &&
           e.System.Hwnd == id;
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->System.Detail, 0x800Bu);
}

TEST(WinhookX11, SecondEngineRefusedOnTheSameProcess) {
  auto s = x11::PrivateXServer::Start();
  ASSERT_OK(s);
  auto h = Start(base::Context::Background());
  ASSERT_OK(h);
  auto again = Start(base::Context::Background());
  EXPECT_THAT(again, ::kestrova::testing::IsError(ErrAlreadyRunning));
  EXPECT_OK((*h)->Close());
}

}  // namespace
}  // namespace kestrova::winhook
