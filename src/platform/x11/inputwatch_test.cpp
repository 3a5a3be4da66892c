#include "platform/x11/inputwatch.h"

// gtest before Xlib, whose macros (None) clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// clang-format on

#include <vector>

#include "base/clock.h"
#include "platform/x11/inputwatch_keywindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"

namespace kestrova::x11 {
namespace {

constexpr uint32_t kKeycode5 = 14, kKeycode6 = 15;

// A test's own server, a watcher of keys and an XTest keyboard on it, and a plain connection
// for what another client does.
class InputWatchGrabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto w = InputWatch::Open();
    ASSERT_OK(w);
    watch_ = std::move(*w);
    ASSERT_OK(watch_->WatchKeys(true));
    auto inj = XTestInjection::Open();
    ASSERT_OK(inj);
    inj_ = std::move(*inj);
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    if (other_ != nullptr) XCloseDisplay(other_);
  }

  void Type(uint32_t keycode) {
    const InputEvent evs[] = {{InputEvent::Kind::kKey, keycode, true},
                              {InputEvent::Kind::kKey, keycode, false}};
    ASSERT_EQ(inj_->Send(evs).first, 2u);
  }
  // The next key item, answered (handed on) when it froze the keyboard.
  WatchItem NextKey() {
    for (;;) {
      auto it = watch_->Next();
      EXPECT_OK(it);
      if (!it) return WatchItem{};
      if (it->kind != WatchItem::Kind::kKey) continue;
      EXPECT_OK(watch_->Answer(*it, false));
      return *it;
    }
  }
  // Lets the watcher take in what the server has sent it so far (a keymap change).
  void Settle() {
    ASSERT_OK(watch_->Wake());
    for (;;) {
      auto it = watch_->Next();
      ASSERT_OK(it);
      if (it->kind == WatchItem::Kind::kQuit) return;
    }
  }
  int MasterKeyboard() {
    int n = 0, id = 0;
    XIDeviceInfo* info = XIQueryDevice(other_, XIAllMasterDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (info[i].use == XIMasterKeyboard) id = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
    return id;
  }

  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<InputWatch> watch_;
  std::unique_ptr<XTestInjection> inj_;
  ::Display* other_ = nullptr;
};

// A key bound to a grabbed keysym after the grab is grabbed too.
TEST_F(InputWatchGrabTest, GrabbedKeysFollowTheKeymap) {
  ASSERT_OK(watch_->GrabKeys(std::vector<uint32_t>{0x35}));
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(other_, &min_kc, &max_kc);
  KeySym* map =
      XGetKeyboardMapping(other_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  int spare = 0;
  for (int kc = max_kc; kc >= min_kc && spare == 0; --kc) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && map[(kc - min_kc) * per + j] == NoSymbol;
    if (empty) spare = kc;
  }
  XFree(map);
  ASSERT_NE(spare, 0);
  KeySym five = XK_5;
  XChangeKeyboardMapping(other_, spare, 1, &five, 1);
  XSync(other_, False);
  Settle();

  Type(static_cast<uint32_t>(spare));
  const WatchItem down = NextKey();
  EXPECT_EQ(down.vk, 0x35u);
  EXPECT_FALSE(down.up);
  EXPECT_TRUE(down.frozen);
  EXPECT_TRUE(NextKey().up);
}

// While another client holds the keyboard our grab cannot take the key: its raw press is the
// one report, once, and nothing waits for an answer.
TEST_F(InputWatchGrabTest, GrabbedKeyUnderAnotherClientsGrabIsReportedOnce) {
  ASSERT_OK(watch_->GrabKeys(std::vector<uint32_t>{0x35}));
  auto win = TestWindow::Open(0, 0, 50, 50);
  ASSERT_OK(win);
  ASSERT_EQ(XGrabKeyboard(other_, DefaultRootWindow(other_), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(other_, False);
  Type(kKeycode5);
  Type(kKeycode6);
  const WatchItem items[] = {NextKey(), NextKey(), NextKey(), NextKey()};
  EXPECT_EQ(items[0].vk, 0x35u);
  EXPECT_FALSE(items[0].up);
  EXPECT_FALSE(items[0].frozen);
  EXPECT_EQ(items[1].vk, 0x35u);
  EXPECT_TRUE(items[1].up);
  EXPECT_EQ(items[2].vk, 0x36u);
  EXPECT_EQ(items[3].vk, 0x36u);
}

// A key another client has grabbed with any modifiers cannot be grabbed: the call fails and
// leaves none of the keys grabbed.
TEST_F(InputWatchGrabTest, KeyGrabbedElsewhereFailsTheGrabAndGrabsNothing) {
  const int master = MasterKeyboard();
  ASSERT_NE(master, 0);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{master, static_cast<int>(sizeof(bits)), bits};
  XIGrabModifiers mods{static_cast<int>(XIAnyModifier), 0};
  ASSERT_EQ(XIGrabKeycode(other_, master, kKeycode6, DefaultRootWindow(other_), XIGrabModeAsync,
                          XIGrabModeAsync, False, &mask, 1, &mods),
            0);
  XSync(other_, False);

  base::Error err = watch_->GrabKeys(std::vector<uint32_t>{0x35, 0x36});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("grab keycode 15"));

  // 5, grabbed before 6 failed, was let go again.
  Type(kKeycode5);
  const WatchItem down = NextKey();
  EXPECT_EQ(down.vk, 0x35u);
  EXPECT_FALSE(down.frozen);
}

// Releasing the grabs hands on a press that froze the keyboard and was never answered, so
// that a watcher that stops reading cannot hold the keyboard.
TEST_F(InputWatchGrabTest, ReleasingTheGrabsHandsOnAnUnansweredPress) {
  auto win = KeyWindow::Open();
  ASSERT_OK(win);
  ASSERT_OK(watch_->GrabKeys(std::vector<uint32_t>{0x35}));
  Type(kKeycode5);
  Type(kKeycode6);
  ASSERT_OK(watch_->GrabKeys({}));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(5));
  ASSERT_TRUE((*win)->WaitForPress(ctx, 0x36));
  EXPECT_THAT((*win)->Pressed(), ::testing::ElementsAre(0x35u, 0x36u));
}

}  // namespace
}  // namespace kestrova::x11
