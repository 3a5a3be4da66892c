#include "agent/input/windows/native.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guard/shield.h"
#include "base/format.h"
#include "kep/keymap.h"
#include "testing/error_matchers.h"

namespace kestrova::windows {
namespace {

using x11::InputEvent;

// Records what the injector sends; accepts at most `accept` events of a call.
class FakeInjection : public x11::Injection {
 public:
  std::vector<std::vector<std::string>> sends;
  std::array<int64_t, 4> screen{0, 0, 1920, 1080};
  base::Error screen_err;
  size_t accept = SIZE_MAX;
  base::Error send_err;
  int resets = 0;

  std::pair<size_t, base::Error> Send(std::span<const InputEvent> events) override {
    std::vector<std::string> lines;
    for (const auto& e : events) {
      switch (e.kind) {
        case InputEvent::Kind::kKey:
          lines.push_back(base::Sprintf("key %d %s", e.code, e.down ? "down" : "up"));
          break;
        case InputEvent::Kind::kButton:
          lines.push_back(base::Sprintf("button %d %s", e.code, e.down ? "down" : "up"));
          break;
        case InputEvent::Kind::kMotion:
          lines.push_back(base::Sprintf("motion %d %d", e.x, e.y));
          break;
        case InputEvent::Kind::kChar:
          lines.push_back(base::Sprintf("char U+%04X", e.code));
          break;
      }
    }
    sends.push_back(lines);
    if (accept < events.size()) return {accept, send_err};
    return {events.size(), {}};
  }
  base::Result<std::array<int64_t, 4>> VirtualScreen() override {
    if (screen_err) return base::Fail(screen_err);
    return screen;
  }
  base::Error Reset() override {
    resets++;
    return {};
  }
  // Where the pointer is and which window has the focus, as the shield is told.
  x11::PointerPos pointer{0, 0};
  base::Error pointer_err;
  uintptr_t foreground = 0;
  base::Error foreground_err;
  base::Result<x11::PointerPos> Pointer() override {
    if (pointer_err) return base::Fail(pointer_err);
    return pointer;
  }
  base::Result<uintptr_t> Foreground() override {
    if (foreground_err) return base::Fail(foreground_err);
    return foreground;
  }
};

// The real shield's rules behind an injector.
Shield RulesOf(std::shared_ptr<guard::InjectedInputShield> rules) {
  return Shield{[rules](const winhook::KeyboardEvent& e) { return rules->Keyboard(e); },
                [rules](const winhook::MouseEvent& e) { return rules->Mouse(e); }};
}

using Lines = std::vector<std::string>;

input::Monitor Mon(int index, int x, int y, int w, int h) {
  input::Monitor m;
  m.Index = index, m.X = x, m.Y = y, m.W = w, m.H = h;
  return m;
}

TEST(MovePixelTest, Table) {
  struct Case {
    std::array<int64_t, 4> v;
    input::Monitor m;
    uint16_t x, y;
    int64_t px, py;
  } ok[] = {
      {{0, 0, 1920, 1080}, Mon(0, 0, 0, 1920, 1080), 65535, 65535, 1919, 1079},
      {{0, 0, 1920, 1080}, Mon(0, 0, 0, 1920, 1080), 32768, 0, 959, 0},
      {{-1920, 0, 1920, 1080}, Mon(1, 0, 0, 1920, 1080), 0, 0, 0, 0},
      {{-1920, 0, 1920, 1080}, Mon(0, -1920, 0, 1920, 1080), 65535, 0, -1, 0},
  };
  for (const auto& c : ok) {
    auto p = internal::MovePixel(c.v, c.m, c.x, c.y);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, std::make_pair(c.px, c.py));
  }
  struct Bad {
    std::array<int64_t, 4> v;
    input::Monitor m;
    std::string text;
  } bad[] = {
      {{0, 0, 1920, 1080},
       Mon(1, 0, 0, 0, 1080),
       "input: bad monitor geometry: monitor 1 is 0x1080"},
      {{0, 0, 1920, 1080}, Mon(0, 0, 0, 0, 0), "input: bad monitor geometry: monitor 0 is 0x0"},
      {{0, 0, 1, 1080},
       Mon(0, 0, 0, 1, 1080),
       "input: bad monitor geometry: virtual desktop is (0,0)-(1,1080)"},
      {{0, 0, 1920, 1080},
       Mon(2, 1000, 0, 1920, 1080),
       "input: bad monitor geometry: monitor 2 at (1000,0)-(2920,1080) is outside the virtual "
       "desktop (0,0)-(1920,1080)"},
  };
  for (const auto& c : bad) {
    auto p = internal::MovePixel(c.v, c.m, 0, 0);
    ASSERT_FALSE(p);
    EXPECT_THAT(p, testing::IsError(input::ErrBadGeometry));
    EXPECT_EQ(p.error().Text(), c.text);
  }
}

TEST(NativeTest, MoveSendsPixelOrNothing) {
  FakeInjection f;
  Injector inj(f, {});
  f.screen = {-1920, 0, 1920, 1080};
  EXPECT_FALSE(inj.MouseMove(Mon(0, -1920, 0, 1920, 1080), 65535, 32768));
  EXPECT_THAT(inj.MouseMove(Mon(1, 0, 0, 0, 1080), 1, 1), testing::IsError(input::ErrBadGeometry));
  f.screen_err = base::Error::New("gone");
  base::Error err = inj.MouseMove(Mon(0, 0, 0, 100, 100), 1, 1);
  EXPECT_EQ(err.Text(), "windows input: virtual screen: gone");
  EXPECT_EQ(f.sends, (std::vector<Lines>{{"motion -1 539"}}));
}

TEST(NativeTest, KeysAndButtons) {
  FakeInjection f;
  Injector inj(f, {});
  EXPECT_FALSE(inj.Key(0x04, true, true));    // A: evdev 30
  EXPECT_FALSE(inj.Key(0xE1, false, false));  // left Shift: evdev 42
  base::Error err = inj.Key(0xA5, true, false);
  EXPECT_THAT(err, testing::IsError(input::ErrUnknownUsage));
  EXPECT_EQ(err.Text(), "input: unknown HID usage: 0x00a5");
  // A row without a key on this platform succeeds silently.
  for (const auto& row : kep::KeyTable()) {
    if (!row.linux_present) {
      const size_t before = f.sends.size();
      EXPECT_FALSE(inj.Key(row.usage, true, false));
      EXPECT_EQ(f.sends.size(), before);
      break;
    }
  }
  for (uint8_t b = 0; b < 5; b++) EXPECT_FALSE(inj.MouseButton(b, b % 2 == 0));
  EXPECT_EQ(inj.MouseButton(5, true).Text(), "input: unknown mouse button: 5");
  EXPECT_EQ(f.sends, (std::vector<Lines>{{"key 38 down"},
                                         {"key 50 up"},
                                         {"button 1 down"},
                                         {"button 3 up"},
                                         {"button 2 down"},
                                         {"button 8 up"},
                                         {"button 9 down"}}));
}

TEST(NativeTest, WheelClicksAndRemainders) {
  FakeInjection f;
  Injector inj(f, {});
  struct Step {
    int16_t dx, dy;
    Lines sent;  // empty: nothing sent
  } steps[] = {
      {0, 0, {}},
      {120, -120, {"button 5 down", "button 5 up", "button 7 down", "button 7 up"}},
      {0, 60, {}},
      {0, 60, {"button 4 down", "button 4 up"}},  // two half notches make one
      {-100, 0, {}},
      {-20, 0, {"button 6 down", "button 6 up"}},
      {0, 250, {"button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
      {0, -20, {}},  // 10 left over from 250, minus 20: -10 kept
      {0, -110, {"button 5 down", "button 5 up"}},
  };
  for (const auto& s : steps) {
    f.sends.clear();
    EXPECT_FALSE(inj.Wheel(s.dx, s.dy));
    if (s.sent.empty()) {
      EXPECT_TRUE(f.sends.empty()) << s.dx << "," << s.dy;
    } else {
      EXPECT_EQ(f.sends, (std::vector<Lines>{s.sent})) << s.dx << "," << s.dy;
    }
  }
}

TEST(NativeTest, TextOneDispatch) {
  FakeInjection f;
  Injector inj(f, {});
  EXPECT_FALSE(inj.Text(""));
  EXPECT_TRUE(f.sends.empty());
  EXPECT_FALSE(inj.Text("a\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_EQ(f.sends, (std::vector<Lines>{{"char U+0061", "char U+00E9", "char U+1F600"}}));
  EXPECT_THAT(inj.Text("\xff"), testing::IsError(input::ErrTextEncoding));
  EXPECT_THAT(inj.Text(std::string(513, 'x')), testing::IsError(input::ErrTextTooLong));
  EXPECT_EQ(f.sends.size(), 1u);
}

TEST(NativeTest, PartialAcceptanceAndShield) {
  FakeInjection f;
  bool shield_on = false;
  auto refuse = [&](const auto&) {
    return shield_on ? winhook::ActionSwallow : winhook::ActionPass;
  };
  Injector inj(f, Shield{refuse, refuse});
  f.accept = 1;
  base::Error sys = base::Error::New("access denied");
  f.send_err = sys;
  base::Error err = inj.Wheel(0, 240);
  EXPECT_THAT(err, testing::IsError(input::ErrNotAccepted));
  EXPECT_THAT(err, testing::IsError(sys));
  EXPECT_EQ(err.Text(),
            "input: events were not accepted by the system: 1 of 4 events accepted: access denied");
  f.send_err = {};
  EXPECT_EQ(inj.Text("ab").Text(),
            "input: events were not accepted by the system: 1 of 2 events accepted");
  f.accept = SIZE_MAX;
  shield_on = true;
  f.sends.clear();
  EXPECT_THAT(inj.Key(0x04, true, false), testing::IsError(ErrShielded));
  EXPECT_TRUE(f.sends.empty());
  EXPECT_FALSE(inj.ReleaseAll());
  EXPECT_EQ(f.resets, 1);
}

// The injector asks the protected windows' rules about every press, move, wheel turn and text
// with the focused window and the point where the event lands, and sends nothing they refuse:
// the panel (0x200) has the focus or lies under the pointer in the refused rows.
TEST(NativeTest, DropsWhatTheShieldRefuses) {
  constexpr uintptr_t kPanel = 0x200, kOther = 0x300;
  auto rules = std::make_shared<guard::InjectedInputShield>();
  rules->set({{kPanel, guard::kKindPanel, guard::Rect{500, 500, 900, 700}}});
  const input::Monitor screen = Mon(0, 0, 0, 1920, 1080);
  // 0..65535 of a 1920×1080 monitor: the pixel (x, y).
  auto at = [](int px, int py) {
    return std::pair<uint16_t, uint16_t>{static_cast<uint16_t>((px * 65535 + 1918) / 1919),
                                         static_cast<uint16_t>((py * 65535 + 1078) / 1079)};
  };
  struct Case {
    const char* name;
    uintptr_t focus;
    x11::PointerPos pointer;
    std::function<base::Error(Injector&)> op;
    Lines sent;  // empty: refused, nothing sent
  } cases[] = {
      {"key press into the focused panel",
       kPanel,
       {0, 0},
       [](Injector& i) { return i.Key(0x04, true, false); },
       {}},
      {"auto-repeat into the focused panel",
       kPanel,
       {0, 0},
       [](Injector& i) { return i.Key(0x28, true, true); },
       {}},
      {"text into the focused panel", kPanel, {0, 0}, [](Injector& i) { return i.Text("ok"); }, {}},
      {"key press into another window",
       kOther,
       {600, 600},
       [](Injector& i) { return i.Key(0x04, true, false); },
       {"key 38 down"}},
      {"text into another window",
       kOther,
       {600, 600},
       [](Injector& i) { return i.Text("a"); },
       {"char U+0061"}},
      {"key release into the focused panel",
       kPanel,
       {0, 0},
       [](Injector& i) { return i.Key(0x04, false, false); },
       {"key 38 up"}},
      {"press over the panel",
       kOther,
       {500, 500},
       [](Injector& i) { return i.MouseButton(0, true); },
       {}},
      {"right press over the panel's last pixel",
       kOther,
       {899, 699},
       [](Injector& i) { return i.MouseButton(1, true); },
       {}},
      {"press beside the panel",
       kPanel,
       {900, 699},
       [](Injector& i) { return i.MouseButton(0, true); },
       {"button 1 down"}},
      {"release over the panel",
       kOther,
       {600, 600},
       [](Injector& i) { return i.MouseButton(0, false); },
       {"button 1 up"}},
      {"wheel over the panel", kOther, {600, 600}, [](Injector& i) { return i.Wheel(0, 120); }, {}},
      {"wheel beside the panel",
       kOther,
       {100, 100},
       [](Injector& i) { return i.Wheel(120, 0); },
       {"button 7 down", "button 7 up"}},
      {"move onto the panel",
       kOther,
       {0, 0},
       [&](Injector& i) {
         auto [x, y] = at(700, 600);
         return i.MouseMove(screen, x, y);
       },
       {}},
      {"move beside the panel",
       kOther,
       {700, 600},
       [&](Injector& i) {
         auto [x, y] = at(700, 400);
         return i.MouseMove(screen, x, y);
       },
       {"motion 700 400"}},
  };
  uint64_t refused_keys = 0, refused_mouse = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInjection f;
    f.foreground = c.focus;
    f.pointer = c.pointer;
    Injector inj(f, RulesOf(rules));
    base::Error err = c.op(inj);
    if (c.sent.empty()) {
      EXPECT_THAT(err, testing::IsError(ErrShielded));
      EXPECT_TRUE(f.sends.empty());
      (std::string_view(c.name).find("focused") != std::string_view::npos ? refused_keys
                                                                          : refused_mouse)++;
    } else {
      EXPECT_OK(err);
      EXPECT_EQ(f.sends, (std::vector<Lines>{c.sent}));
    }
  }
  EXPECT_EQ(rules->Blocked(), std::make_pair(refused_keys, refused_mouse));
}

// What the shield needs and cannot have, and a shield that fails, refuse the event.
TEST(NativeTest, ShieldQuestionsThatFailRefuse) {
  auto rules = std::make_shared<guard::InjectedInputShield>();
  rules->set({});
  FakeInjection f;
  Injector inj(f, RulesOf(rules));
  f.foreground_err = base::Error::New("no focus");
  EXPECT_EQ(inj.Key(0x04, true, false).Text(), "windows input: the focused window: no focus");
  EXPECT_EQ(inj.Text("a").Text(), "windows input: the focused window: no focus");
  f.pointer_err = base::Error::New("no pointer");
  EXPECT_EQ(inj.MouseButton(0, true).Text(), "windows input: the pointer: no pointer");
  EXPECT_EQ(inj.Wheel(0, -120).Text(), "windows input: the pointer: no pointer");
  EXPECT_TRUE(f.sends.empty());

  FakeInjection g;
  Injector failing(g, Shield{[](const winhook::KeyboardEvent&) -> winhook::Action {
                               throw std::runtime_error("broken");
                             },
                             nullptr});
  base::Error err = failing.Key(0x04, true, false);
  EXPECT_THAT(err, testing::IsError(ErrShielded));
  EXPECT_EQ(err.Text(),
            "windows input: refused: aimed at a protected window: the shield failed: broken");
  // No mouse rule: mouse events are not asked about.
  EXPECT_OK(failing.MouseButton(0, true));
  EXPECT_EQ(g.sends, (std::vector<Lines>{{"button 1 down"}}));
}

}  // namespace
}  // namespace kestrova::windows
