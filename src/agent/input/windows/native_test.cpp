#include "agent/input/windows/native.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
};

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
  Injector inj(f);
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
  Injector inj(f);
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
  Injector inj(f);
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
  Injector inj(f);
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
  base::Error refused = base::Error::New("shielded");
  bool shield_on = false;
  Injector inj(f, [&] { return shield_on ? refused : base::Error(); });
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
  EXPECT_EQ(inj.Key(0x04, true, false), refused);
  EXPECT_TRUE(f.sends.empty());
  EXPECT_FALSE(inj.ReleaseAll());
  EXPECT_EQ(f.resets, 1);
}

}  // namespace
}  // namespace kestrova::windows
