// The engine over a real X display (a server of the test's own: the tests inject input).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/x11/inputwatch_keywindow.h"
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
  // Waits (bounded in real time, generously: a loaded machine delays the server) for an event
  // matching p.
  template <class P>
  std::optional<Event> WaitFor(P p) {
    std::unique_lock l(mu);
    std::optional<Event> found;
    cv.wait_for(l, std::chrono::seconds(20), [&] {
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

TEST_F(WinhookX11Test, KeysCarryTheirSetOneScanCodes) {
  struct Case {
    uint32_t keycode;  // evdev + 8
    uint32_t vk;
    uint32_t scan;
    bool extended;
  } cases[] = {
      {38, 0x41, 0x1E, false},  // A
      {133, 0x5B, 0x5B, true},  // left Super: the left Windows key
      {107, 0x2C, 0x37, true},  // Print
      {119, 0x2E, 0x53, true},  // Delete
      {105, 0xA3, 0x1D, true},  // right Ctrl
      {23, 0x09, 0x0F, false},  // Tab
  };
  using K = x11::InputEvent::Kind;
  for (const auto& c : cases) {
    Send({{K::kKey, c.keycode, true}, {K::kKey, c.keycode, false}});
    auto up = rec_.WaitFor([&](const Event& e) {
      return e.kind == Kind::kKeyboard && e.Keyboard.Up() && e.Keyboard.VK == c.vk;
    });
    ASSERT_TRUE(up) << c.keycode;
    EXPECT_EQ(up->Keyboard.ScanCode, c.scan) << c.keycode;
    EXPECT_EQ((up->Keyboard.Flags & 0x01) != 0, c.extended) << c.keycode;
  }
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

// Keycodes of the test server's keymap (evdev + 8).
constexpr uint32_t kKeycode5 = 14, kKeycode6 = 15, kKeycode7 = 16, kKeycodeEsc = 9;
constexpr uint32_t kKeycodeKP1 = 87;

struct KeySeen {
  uint32_t vk;
  bool up;
  bool injected;
  bool suppressed;
  bool operator==(const KeySeen&) const = default;
};
void PrintTo(const KeySeen& k, std::ostream* os) {
  *os << "{vk " << k.vk << (k.up ? " up" : " down") << (k.injected ? " injected" : "")
      << (k.suppressed ? " suppressed" : "") << "}";
}

std::vector<KeySeen> Keys(Recorder& rec) {
  std::lock_guard l(rec.mu);
  std::vector<KeySeen> out;
  for (const Event& e : rec.got) {
    if (e.kind != Kind::kKeyboard) continue;
    out.push_back({e.Keyboard.VK, e.Keyboard.Up(), e.Keyboard.Injected(), e.Suppressed});
  }
  return out;
}

// Only a grabbed key can be kept from its target on X: the swallowed one never reaches the
// focused window, a grabbed key the filters pass does, and the filters see every press and
// release once, the swallowed key's release included (it comes through the grab alone).
TEST(WinhookX11Grab, SwallowedGrabbedKeyNeverReachesTheFocusedWindow) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto win = x11::KeyWindow::Open();
  ASSERT_OK(win);
  auto h = Start(base::Context::Background(),
                 {.SwallowKeys = {0x35, 0x36, 0x61, 0x1B}, .XTestKeysPhysical = true});
  ASSERT_OK(h);
  Recorder rec;
  Filter f = rec.Make();
  f.Keyboard = [](const KeyboardEvent& e) {
    return e.VK == 0x35 || e.VK == 0x61 ? ActionSwallow | ActionQueue : ActionQueue;
  };
  ASSERT_OK((*h)->Add(std::move(f)));
  auto inj = x11::XTestInjection::Open();
  ASSERT_OK(inj);

  using K = x11::InputEvent::Kind;
  const std::vector<x11::InputEvent> typed = {
      {K::kKey, kKeycode5, true},   {K::kKey, kKeycode5, false},  {K::kKey, kKeycode6, true},
      {K::kKey, kKeycode6, false},  {K::kKey, kKeycodeKP1, true}, {K::kKey, kKeycodeKP1, false},
      {K::kKey, kKeycode7, true},   {K::kKey, kKeycode7, false},  {K::kKey, kKeycodeEsc, true},
      {K::kKey, kKeycodeEsc, false}};
  auto [n, err] = (*inj)->Send(typed);
  ASSERT_OK(err);
  ASSERT_EQ(n, typed.size());

  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(5));
  ASSERT_TRUE((*win)->WaitForPress(ctx, 0x1B));
  EXPECT_THAT((*win)->Pressed(), ::testing::ElementsAre(0x36u, 0x37u, 0x1Bu));
  ASSERT_TRUE(rec.WaitFor([](const Event& e) { return e.Keyboard.VK == 0x1B && e.Keyboard.Up(); }));
  EXPECT_THAT(Keys(rec),
              ::testing::ElementsAre(
                  KeySeen{0x35, false, false, true}, KeySeen{0x35, true, false, true},
                  KeySeen{0x36, false, false, false}, KeySeen{0x36, true, false, false},
                  KeySeen{0x61, false, false, true}, KeySeen{0x61, true, false, true},
                  KeySeen{0x37, false, false, false}, KeySeen{0x37, true, false, false},
                  KeySeen{0x1B, false, false, false}, KeySeen{0x1B, true, false, false}));
  EXPECT_OK((*h)->Close());
}

// Without the test option a grabbed XTEST key is still reported as injected.
TEST(WinhookX11Grab, GrabbedXTestKeyIsInjected) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto h = Start(base::Context::Background(), {.SwallowKeys = {0x35}});
  ASSERT_OK(h);
  Recorder rec;
  ASSERT_OK((*h)->Add(rec.Make()));
  auto inj = x11::XTestInjection::Open();
  ASSERT_OK(inj);
  using K = x11::InputEvent::Kind;
  const std::vector<x11::InputEvent> typed = {{K::kKey, kKeycode5, true},
                                              {K::kKey, kKeycode5, false}};
  ASSERT_EQ((*inj)->Send(typed).first, typed.size());
  ASSERT_TRUE(rec.WaitFor([](const Event& e) { return e.Keyboard.VK == 0x35 && e.Keyboard.Up(); }));
  EXPECT_THAT(Keys(rec), ::testing::ElementsAre(KeySeen{0x35, false, true, false},
                                                KeySeen{0x35, true, true, false}));
  EXPECT_OK((*h)->Close());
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
