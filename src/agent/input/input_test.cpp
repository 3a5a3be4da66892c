#include "agent/input/input.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/error_matchers.h"

namespace kestrova::input {
namespace {

// Records every call as a line and fails the calls named in fail.
class Recorder : public Injector {
 public:
  std::vector<std::string> calls;
  std::set<std::string> fail;
  base::Error boom = base::Error::New("boom");

  base::Error Note(std::string call) {
    calls.push_back(call);
    if (fail.contains(call)) return boom;
    return {};
  }
  base::Error Key(uint16_t usage, bool down, bool repeat) override {
    return Note(base::Sprintf("key %#02x %s%s", usage, down ? "down" : "up", repeat ? " rep" : ""));
  }
  base::Error MouseButton(uint8_t button, bool down) override {
    return Note(base::Sprintf("button %d %s", button, down ? "down" : "up"));
  }
  base::Error MouseMove(const Monitor&, uint16_t x, uint16_t y) override {
    return Note(base::Sprintf("move %d %d", x, y));
  }
  base::Error ReleaseAll() override { return Note("releaseall"); }
  base::Error Text(std::string_view text) override { return Note("text " + std::string(text)); }
  base::Error Wheel(int16_t dx, int16_t dy) override {
    return Note(base::Sprintf("wheel %d %d", dx, dy));
  }
};

class TouchRecorder : public Recorder, public TouchInjector, public SystemActionInjector {
 public:
  base::Error Touch(uint8_t action, uint8_t pointer, uint16_t x, uint16_t y) override {
    return Note(base::Sprintf("touch %d %d %d %d", action, pointer, x, y));
  }
  base::Error SystemAction(uint8_t action) override {
    return Note(base::Sprintf("sys %d", action));
  }
};

using Calls = std::vector<std::string>;

TEST(CheckTextTest, LengthAndEncoding) {
  EXPECT_FALSE(CheckText(""));
  EXPECT_FALSE(CheckText(std::string(512, 'a')));
  base::Error err = CheckText(std::string(513, 'a'));
  EXPECT_THAT(err, testing::IsError(ErrTextTooLong));
  EXPECT_EQ(err.Text(), "input: text too long: 513 bytes, limit 512");
  EXPECT_EQ(CheckText(std::string(600, 'a')).Text(), "input: text too long: 600 bytes, limit 512");
  // Length goes first even when the bytes are invalid too.
  EXPECT_THAT(CheckText(std::string(600, '\xff')), testing::IsError(ErrTextTooLong));
  err = CheckText("ab\xc3");
  EXPECT_THAT(err, testing::IsError(ErrTextEncoding));
  EXPECT_EQ(err.Text(), "input: text is not valid UTF-8: 3 bytes");
  EXPECT_FALSE(CheckText("\xc3\xa9\xf0\x9f\x98\x80"));
}

TEST(CheckButtonTest, FiveButtons) {
  for (uint8_t b = 0; b < 5; b++) EXPECT_FALSE(CheckButton(b)) << int(b);
  EXPECT_THAT(CheckButton(5), testing::IsError(ErrUnknownButton));
  EXPECT_EQ(CheckButton(7).Text(), "input: unknown mouse button: 7");
}

TEST(PixelOfTest, Table) {
  struct Case {
    int X, Y, W, H;
    uint16_t x, y;
    int64_t px, py;
  } cases[] = {
      {-1920, 0, 1920, 1080, 0, 0, -1920, 0},     {-1920, 0, 1920, 1080, 65535, 65535, -1, 1079},
      {0, 0, 1920, 1080, 32768, 32768, 959, 539}, {100, 50, 0, -3, 65535, 65535, 100, 50},
      {0, 0, 1, 1, 65535, 65535, 0, 0},
  };
  for (const auto& c : cases) {
    Monitor m;
    m.X = c.X, m.Y = c.Y, m.W = c.W, m.H = c.H;
    EXPECT_EQ(PixelOf(m, c.x, c.y), std::make_pair(c.px, c.py)) << c.X << "," << c.x;
  }
}

TEST(TrackerTest, PressTwiceReleaseOnce) {
  Recorder r;
  Tracker t(r);
  EXPECT_FALSE(t.Key(0x04, true, false));
  EXPECT_FALSE(t.Key(0x04, true, true));
  EXPECT_FALSE(t.Key(0x04, false, false));
  EXPECT_FALSE(t.Key(0x04, false, false));  // not held: nothing sent
  EXPECT_FALSE(t.MouseButton(1, false));
  EXPECT_FALSE(t.ReleaseAll());
  EXPECT_EQ(r.calls, (Calls{"key 0x04 down", "key 0x04 down rep", "key 0x04 up", "releaseall"}));
}

TEST(TrackerTest, ReleaseAllOrder) {
  Recorder r;
  Tracker t(r);
  EXPECT_FALSE(t.MouseButton(0, true));
  EXPECT_FALSE(t.Key(0x04, true, false));  // A
  EXPECT_FALSE(t.Key(0xE1, true, false));  // left Shift
  EXPECT_FALSE(t.MouseButton(2, true));
  EXPECT_FALSE(t.Key(0xE0, true, false));  // left Control
  EXPECT_FALSE(t.Key(0x05, true, false));  // B
  EXPECT_FALSE(t.Key(0x04, true, false));  // A again: now the newest
  r.calls.clear();
  EXPECT_FALSE(t.ReleaseAll());
  EXPECT_EQ(r.calls, (Calls{"key 0x04 up", "key 0x05 up", "key 0xe0 up", "key 0xe1 up",
                            "button 2 up", "button 0 up", "releaseall"}));
  r.calls.clear();
  EXPECT_FALSE(t.ReleaseAll());
  EXPECT_EQ(r.calls, (Calls{"releaseall"}));
}

TEST(TrackerTest, RefusedPressIsNotRecorded) {
  Recorder r;
  Tracker t(r);
  r.fail = {"button 7 down", "key 0x06 down"};
  EXPECT_EQ(t.MouseButton(7, true), r.boom);
  EXPECT_EQ(t.Key(0x06, true, false), r.boom);
  r.calls.clear();
  EXPECT_FALSE(t.ReleaseAll());
  EXPECT_EQ(r.calls, (Calls{"releaseall"}));
}

TEST(TrackerTest, FailedReleasesAreJoinedAndRetried) {
  Recorder r;
  Tracker t(r);
  ASSERT_FALSE(t.Key(0x04, true, false));
  ASSERT_FALSE(t.Key(0xE1, true, false));
  ASSERT_FALSE(t.Key(0x05, true, false));
  ASSERT_FALSE(t.MouseButton(1, true));
  // A failed single release keeps the key held.
  r.fail = {"key 0x05 up"};
  EXPECT_EQ(t.Key(0x05, false, false), r.boom);
  r.fail = {"key 0xe1 up", "button 1 up", "releaseall"};
  r.calls.clear();
  base::Error err = t.ReleaseAll();
  EXPECT_EQ(r.calls,
            (Calls{"key 0x05 up", "key 0x04 up", "key 0xe1 up", "button 1 up", "releaseall"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "release modifier 0xe1: boom\nrelease button 1: boom\nrelease all: boom");
  EXPECT_THAT(err, testing::IsError(r.boom));
  r.fail.clear();
  r.calls.clear();
  EXPECT_FALSE(t.ReleaseAll());
  EXPECT_EQ(r.calls, (Calls{"key 0xe1 up", "button 1 up", "releaseall"}));
}

TEST(TrackerTest, TouchRules) {
  TouchRecorder r;
  Tracker t(r);
  EXPECT_FALSE(t.Touch(1, 3, 5, 5));  // move of a closed pointer: nothing
  EXPECT_FALSE(t.Touch(2, 3, 5, 5));
  EXPECT_FALSE(t.Touch(3, 3, 5, 5));
  EXPECT_FALSE(t.Touch(0, 1, 10, 10));
  EXPECT_FALSE(t.Touch(0, 2, 20, 20));
  EXPECT_FALSE(t.Key(0x04, true, false));
  EXPECT_FALSE(t.Touch(0, 1, 11, 11));  // down on an open pointer: a move, keeps its number
  EXPECT_FALSE(t.Touch(1, 2, 21, 21));
  r.fail = {"touch 2 2 22 22"};
  EXPECT_EQ(t.Touch(2, 2, 22, 22), r.boom);  // failed up keeps it open
  r.fail.clear();
  EXPECT_FALSE(t.Touch(9, 5, 1, 1));  // unknown action goes through and closes nothing open
  EXPECT_EQ(r.calls,
            (Calls{"touch 0 1 10 10", "touch 0 2 20 20", "key 0x04 down", "touch 1 1 11 11",
                   "touch 1 2 21 21", "touch 2 2 22 22", "touch 9 5 1 1"}));
  r.calls.clear();
  EXPECT_FALSE(t.ReleaseAll());
  // Pointer 2 went down after pointer 1, so it is cancelled first, at its last position.
  EXPECT_EQ(r.calls, (Calls{"key 0x04 up", "touch 3 2 21 21", "touch 3 1 11 11", "releaseall"}));
  EXPECT_FALSE(t.SystemAction(4));
  EXPECT_EQ(r.calls.back(), "sys 4");
}

TEST(TrackerTest, AbsentAbilitiesAndPassThrough) {
  Recorder r;
  Tracker t(r);
  EXPECT_EQ(t.Touch(0, 0, 1, 1), ErrNoTouch);
  EXPECT_EQ(t.SystemAction(1), ErrNoSystemActions);
  Monitor m;
  EXPECT_FALSE(t.MouseMove(m, 1, 2));
  EXPECT_FALSE(t.Wheel(-120, 240));
  EXPECT_FALSE(t.Text("hi"));
  r.fail = {"wheel 0 1"};
  EXPECT_EQ(t.Wheel(0, 1), r.boom);
  EXPECT_EQ(r.calls, (Calls{"move 1 2", "wheel -120 240", "text hi", "wheel 0 1"}));
}

}  // namespace
}  // namespace kestrova::input
