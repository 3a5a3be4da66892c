#include "agent/guard/shield.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova::guard {
namespace {

using winhook::ActionPass;
using winhook::ActionQueue;
using winhook::ActionSwallow;
using winhook::KeyboardEvent;
using winhook::MouseEvent;
using winhook::SystemCode;
using winhook::SystemEvent;

constexpr uint32_t kInjectedFlag = 0x10;
constexpr uint32_t kLowerIntegrity = 0x02;
constexpr uint32_t kUp = 0x80;

const std::vector<ProtectedWindow> kConsentAndPanel = {
    {0x100, kKindConsent, Rect{10, 20, 110, 220}},
    {0x200, kKindPanel, Rect{500, 500, 600, 540}},
};
const std::vector<ProtectedWindow> kPanelOnly = {{0x200, kKindPanel, Rect{500, 500, 600, 540}}};

KeyboardEvent Key(uint32_t vk, uint32_t flags = 0, Handle fg = 0) {
  KeyboardEvent e;
  e.Message = (flags & kUp) ? 0x101 : 0x100;
  e.VK = vk;
  e.Flags = flags;
  e.Foreground = fg;
  return e;
}

TEST(ShieldTest, KeyRule) {
  struct Case {
    const char* name;
    const std::vector<ProtectedWindow>* list;  // null: nothing published
    uint32_t flags;
    Handle fg;
    winhook::Action want;
  };
  const Case cases[] = {
      {"injected at a protected window", &kConsentAndPanel, kInjectedFlag, 0x200, ActionSwallow},
      {"lower-integrity injection", &kConsentAndPanel, kLowerIntegrity, 0x100, ActionSwallow},
      {"injected key up", &kConsentAndPanel, kInjectedFlag | kUp, 0x100, ActionSwallow},
      {"physical at a protected window", &kConsentAndPanel, 0, 0x100, ActionPass},
      {"injected at another application", &kConsentAndPanel, kInjectedFlag, 0x999, ActionPass},
      {"no foreground with a consent window", &kConsentAndPanel, kInjectedFlag, 0, ActionSwallow},
      {"no foreground with only the panel", &kPanelOnly, kInjectedFlag, 0, ActionPass},
      {"nothing published", nullptr, kInjectedFlag, 0x100, ActionPass},
      {"empty list published", &kPanelOnly, kInjectedFlag, 0x100, ActionPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectedInputShield s;
    if (c.list) s.set(*c.list);
    EXPECT_EQ(s.Keyboard(Key(0x41, c.flags, c.fg)), c.want);
    EXPECT_EQ(s.Blocked().first, c.want == ActionSwallow ? 1u : 0u);
    EXPECT_EQ(s.Blocked().second, 0u);
  }
}

TEST(ShieldTest, MouseRuleUsesTheRectangleMaxExclusive) {
  struct Case {
    const char* name;
    int32_t x, y;
    uint32_t flags;
    winhook::Action want;
  };
  const Case cases[] = {
      {"min corner", 10, 20, 0x01, ActionSwallow},
      {"last pixel inside", 109, 219, 0x01, ActionSwallow},
      {"max x exclusive", 110, 100, 0x01, ActionPass},
      {"max y exclusive", 50, 220, 0x01, ActionPass},
      {"max corner", 110, 220, 0x01, ActionPass},
      {"left of it", 9, 100, 0x01, ActionPass},
      {"second window", 599, 539, 0x02, ActionSwallow},
      {"physical click inside", 50, 50, 0, ActionPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectedInputShield s;
    s.set(kConsentAndPanel);
    MouseEvent m;
    m.X = c.x;
    m.Y = c.y;
    m.Flags = c.flags;
    m.Foreground = 0x999;  // plays no part
    EXPECT_EQ(s.Mouse(m), c.want);
    EXPECT_EQ(s.Blocked().second, c.want == ActionSwallow ? 1u : 0u);
  }
  InjectedInputShield unpublished;
  MouseEvent m;
  m.X = 50;
  m.Y = 50;
  m.Flags = 0x01;
  EXPECT_EQ(unpublished.Mouse(m), ActionPass);
}

TEST(ShieldTest, LocationRule) {
  InjectedInputShield s;
  const SystemEvent moved{SystemCode::kLocationChange, 0x800B, 0x100};
  EXPECT_EQ(s.locationChanged(moved), ActionPass);  // nothing published
  s.set(kConsentAndPanel);
  EXPECT_EQ(s.locationChanged(moved), ActionQueue);
  EXPECT_EQ(s.locationChanged({SystemCode::kLocationChange, 0x800B, 0x300}), ActionPass);
  EXPECT_EQ(s.locationChanged({SystemCode::kLocationChange, 0x800B, 0}), ActionPass);
  EXPECT_EQ(s.locationChanged({SystemCode::kDesktopSwitch, 0x20, 0x100}), ActionPass);
}

TEST(ShieldTest, Filter) {
  auto s = std::make_shared<InjectedInputShield>();
  winhook::Filter f = InjectedInputShield::Filter(s);
  EXPECT_EQ(f.Name, "guard.injected-input-shield");
  EXPECT_TRUE(f.FailClosed);
  EXPECT_TRUE(f.Keyboard);
  EXPECT_TRUE(f.Mouse);
  EXPECT_FALSE(f.System);
  EXPECT_FALSE(f.Deliver);
  s->set(kConsentAndPanel);
  EXPECT_EQ(f.Keyboard(Key(0x41, kInjectedFlag, 0x100)), ActionSwallow);
}

constexpr uint32_t kF12 = 0x7B;

// Feeds a sequence of (vk, flags) and returns the answers.
std::vector<winhook::Action> Feed(EmergencyHotkey& h,
                                  std::vector<std::pair<uint32_t, uint32_t>> keys) {
  std::vector<winhook::Action> out;
  for (auto [vk, flags] : keys) out.push_back(h.Keyboard(Key(vk, flags)));
  return out;
}

TEST(HotkeyTest, ChordWithEitherSideInAnyOrder) {
  const std::vector<std::vector<uint32_t>> orders = {
      {0xA2, 0xA4, 0xA0}, {0xA3, 0xA5, 0xA1}, {0xA1, 0xA2, 0xA5}, {0x10, 0x12, 0x11}};
  for (const auto& mods : orders) {
    EmergencyHotkey h;
    for (uint32_t m : mods) EXPECT_EQ(h.Keyboard(Key(m)), ActionPass);
    EXPECT_EQ(h.Keyboard(Key(kF12)), ActionQueue) << mods[0];
  }
}

TEST(HotkeyTest, RepeatReleaseAndPartialChords) {
  EmergencyHotkey h;
  using V = std::vector<winhook::Action>;
  EXPECT_EQ(Feed(h, {{0xA2, 0},
                     {0xA4, 0},
                     {0xA0, 0},
                     {kF12, 0},
                     {kF12, 0},
                     {kF12, 0},
                     {kF12, kUp},
                     {kF12, 0}}),
            (V{ActionPass, ActionPass, ActionPass, ActionQueue, ActionPass, ActionPass, ActionPass,
               ActionQueue}));
  // A modifier press between two F12 presses also ends the repeat.
  EXPECT_EQ(Feed(h, {{0xA0, 0}, {kF12, 0}}), (V{ActionPass, ActionQueue}));
  // Releasing Alt breaks the chord.
  EXPECT_EQ(Feed(h, {{kF12, kUp}, {0xA4, kUp}, {kF12, 0}}),
            (V{ActionPass, ActionPass, ActionPass}));

  EmergencyHotkey no_alt;
  EXPECT_EQ(Feed(no_alt, {{0xA2, 0}, {0xA0, 0}, {kF12, 0}}),
            (V{ActionPass, ActionPass, ActionPass}));
}

TEST(HotkeyTest, InjectedKeysAreIgnoredEntirely) {
  EmergencyHotkey h;
  using V = std::vector<winhook::Action>;
  EXPECT_EQ(Feed(h, {{0xA2, kInjectedFlag},
                     {0xA4, kInjectedFlag},
                     {0xA0, kInjectedFlag},
                     {kF12, kInjectedFlag}}),
            (V{ActionPass, ActionPass, ActionPass, ActionPass}));
  // Nothing was held by the injected modifiers.
  EXPECT_EQ(h.Keyboard(Key(kF12)), ActionPass);
  // Physical Ctrl and Alt, injected Shift: still not the chord; an injected release of a
  // physically held key changes nothing either.
  EmergencyHotkey m;
  EXPECT_EQ(Feed(m, {{0xA2, 0},
                     {0xA4, 0},
                     {0xA0, kInjectedFlag},
                     {0xA0, 0},
                     {0xA2, kInjectedFlag | kUp},
                     {kF12, 0}}),
            (V{ActionPass, ActionPass, ActionPass, ActionPass, ActionPass, ActionQueue}));
}

TEST(HotkeyTest, InputStaleEventsReset) {
  for (SystemCode code : {SystemCode::kDesktopSwitch, SystemCode::kSessionLock,
                          SystemCode::kSessionUnlock, SystemCode::kSessionChange}) {
    EmergencyHotkey h;
    Feed(h, {{0xA2, 0}, {0xA4, 0}, {0xA0, 0}});
    EXPECT_EQ(h.System({code, 0, 0}), ActionPass);
    EXPECT_EQ(h.Resets(), 1u);
    EXPECT_EQ(h.Keyboard(Key(kF12)), ActionPass) << static_cast<int>(code);
    // Modifier presses arriving again restore the chord.
    Feed(h, {{kF12, kUp}, {0xA2, 0}, {0xA4, 0}, {0xA0, 0}});
    EXPECT_EQ(h.Keyboard(Key(kF12)), ActionQueue);
  }
  EmergencyHotkey h;
  Feed(h, {{0xA2, 0}, {0xA4, 0}, {0xA0, 0}});
  EXPECT_EQ(h.System({SystemCode::kLocationChange, 0x800B, 0x100}), ActionPass);
  EXPECT_EQ(h.Resets(), 0u);
  EXPECT_EQ(h.Keyboard(Key(kF12)), ActionQueue);
}

TEST(RectTest, CanonAndText) {
  const Rect r{10, 40, 5, 20};
  EXPECT_EQ(r.Canon(), (Rect{5, 20, 10, 40}));
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.Canon().Empty());
  EXPECT_EQ(Rect({-5, 7, 100, 9}).String(), "(-5,7)-(100,9)");
  EXPECT_TRUE(ValidKind("consent"));
  EXPECT_TRUE(ValidKind("panel"));
  EXPECT_FALSE(ValidKind("Consent"));
  EXPECT_FALSE(ValidKind("viewer"));
}

}  // namespace
}  // namespace kestrova::guard
