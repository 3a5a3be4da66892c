#include "desktop/annotate/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::annotate {
namespace {

// Facts under which drawing is allowed: switched on, nothing suspended or protective, no own
// window, an ordinary program in front.
DrawFacts Clear() {
  DrawFacts f;
  f.Enabled = true;
  f.OwnKnown = true;
  f.ForegroundKnown = true;
  f.Image = "/usr/bin/gedit";
  f.ElevationKnown = true;
  return f;
}

const Rect kPanel{100, 100, 540, 756};
const Rect kMain{0, 0, 800, 600};

TEST(DecideTest, EachReasonAndItsPrecedence) {
  struct Case {
    const char* name;
    void (*edit)(DrawFacts&);
    std::string_view reason;
  };
  const Case cases[] = {
      {"clear", [](DrawFacts&) {}, ""},
      {"off", [](DrawFacts& f) { f.Enabled = false; }, kReasonDisabled},
      // Switched off wins over everything else.
      {"off wins",
       [](DrawFacts& f) {
         f = DrawFacts{};
         f.Suspended = f.Protective = f.Elevated = true;
       },
       kReasonDisabled},
      {"suspended", [](DrawFacts& f) { f.Suspended = true; }, kReasonSuspended},
      {"suspended wins over protective", [](DrawFacts& f) { f.Suspended = f.Protective = true; },
       kReasonSuspended},
      {"protective", [](DrawFacts& f) { f.Protective = true; }, kReasonProtective},
      {"protective wins over unknown windows",
       [](DrawFacts& f) {
         f.Protective = true;
         f.OwnKnown = false;
       },
       kReasonProtective},
      {"own windows unknown", [](DrawFacts& f) { f.OwnKnown = false; }, kReasonOwnUnknown},
      // The main window counts even far away from every mark.
      {"main window",
       [](DrawFacts& f) {
         f.OwnWindows = {{kMain, false}};
       },
       kReasonOtherWindow},
      {"main window beside the panel",
       [](DrawFacts& f) {
         f.OwnWindows = {{kPanel, true}, {kMain, false}};
       },
       kReasonOtherWindow},
      {"main window wins over unknown foreground",
       [](DrawFacts& f) {
         f.OwnWindows = {{kMain, false}};
         f.ForegroundKnown = false;
       },
       kReasonOtherWindow},
      {"foreground unknown", [](DrawFacts& f) { f.ForegroundKnown = false; },
       kReasonForegroundUnknown},
      {"system prompt", [](DrawFacts& f) { f.Image = R"(C:\Windows\System32\LogonUI.exe)"; },
       kReasonSystemPrompt},
      {"lock screen after a slash", [](DrawFacts& f) { f.Image = "x/y/LockApp.exe"; },
       kReasonSystemPrompt},
      {"authorisation agent",
       [](DrawFacts& f) {
         f.Image = "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1";
       },
       kReasonSystemPrompt},
      {"system prompt wins over unknown elevation",
       [](DrawFacts& f) {
         f.Image = "/usr/bin/i3lock";
         f.ElevationKnown = false;
       },
       kReasonSystemPrompt},
      {"elevation unknown", [](DrawFacts& f) { f.ElevationKnown = false; },
       kReasonElevationUnknown},
      {"elevated", [](DrawFacts& f) { f.Elevated = true; }, kReasonElevated},
      // Our own window in front: drawing, whatever runs elevated behind it.
      {"own foreground",
       [](DrawFacts& f) {
         f.OwnForeground = true;
         f.Image.clear();
         f.Elevated = true;
         f.ElevationKnown = false;
       },
       ""},
      {"only the panel",
       [](DrawFacts& f) {
         f.OwnWindows = {{kPanel, true}};
       },
       ""},
  };
  for (const Case& c : cases) {
    DrawFacts f = Clear();
    c.edit(f);
    const DrawVerdict v = Decide(f);
    EXPECT_EQ(v.Reason, c.reason) << c.name;
    EXPECT_EQ(v.Draw, c.reason.empty()) << c.name;
  }
}

TEST(DecideTest, ClipHoldsEveryNonEmptyOwnRectangleInOrder) {
  DrawFacts f = Clear();
  f.OwnWindows = {{kPanel, true},
                  {Rect{5, 5, 5, 50}, true},
                  {Rect{9, 9, 3, 3}, true},
                  {Rect{-10, -10, 0, 0}, true}};
  DrawVerdict v = Decide(f);
  EXPECT_TRUE(v.Draw);
  EXPECT_EQ(v.Clip, (std::vector<Rect>{kPanel, Rect{-10, -10, 0, 0}}));
  // Also when the answer is no.
  f.Enabled = false;
  v = Decide(f);
  EXPECT_FALSE(v.Draw);
  EXPECT_EQ(v.Clip.size(), 2u);
}

TEST(IsSystemPromptTest, LastComponentWithoutCase) {
  const std::pair<const char*, bool> cases[] = {
      {R"(C:\Windows\System32\consent.exe)", true},
      {R"(C:\Windows\System32\CredentialUIBroker.exe)", true},
      {"WINLOGON.EXE", true},
      {R"(C:\x/LockApp.exe)", true},
      {"/usr/bin/xscreensaver", true},
      {"/usr/sbin/lightdm-gtk-greeter", true},
      {"/usr/bin/pkexec", true},
      {R"(C:\Windows\System32\notepad.exe)", false},
      {R"(C:\consent.exe\other.exe)", false},
      {"/usr/bin/consent.exe.bak", false},
      {"consent", false},
      {"", false},
      {"/", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsSystemPrompt(path), want) << path;
}

}  // namespace
}  // namespace kestrova::annotate
