#include "desktop/annotate/gate.h"

#include <algorithm>
#include <array>

namespace kestrova::annotate {

namespace {

// The system's own prompts: the credential, elevation, logon and lock screens of the other
// platform, and here the authorisation agents, screen lockers and login greeters.
constexpr auto kSystemPrompts = std::to_array<std::string_view>({
    "consent.exe",
    "credentialuibroker.exe",
    "logonui.exe",
    "lockapp.exe",
    "winlogon.exe",
    "pkexec",
    "pkttyagent",
    "polkit-gnome-authentication-agent-1",
    "polkit-kde-authentication-agent-1",
    "polkit-mate-authentication-agent-1",
    "polkit-efl-authentication-agent-1",
    "lxpolkit",
    "lxqt-policykit-agent",
    "xfce-polkit",
    "gnome-shell",
    "xscreensaver",
    "xscreensaver-auth",
    "gnome-screensaver",
    "cinnamon-screensaver",
    "mate-screensaver",
    "xfce4-screensaver",
    "light-locker",
    "i3lock",
    "slock",
    "xsecurelock",
    "xlock",
    "lightdm-gtk-greeter",
    "slick-greeter",
    "sddm-greeter",
    "gdm-session-worker",
});

}  // namespace

bool IsSystemPrompt(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::ranges::find(kSystemPrompts, name) != kSystemPrompts.end();
}

DrawVerdict Decide(const DrawFacts& f) {
  DrawVerdict v;
  bool foreign = false;
  for (const OwnWindow& w : f.OwnWindows) {
    if (w.Rect.MaxX > w.Rect.MinX && w.Rect.MaxY > w.Rect.MinY) v.Clip.push_back(w.Rect);
    if (!w.Exempt) foreign = true;
  }
  std::string_view reason;
  if (!f.Enabled) {
    reason = kReasonDisabled;
  } else if (f.Suspended) {
    reason = kReasonSuspended;
  } else if (f.Protective) {
    reason = kReasonProtective;
  } else if (!f.OwnKnown) {
    reason = kReasonOwnUnknown;
  } else if (foreign) {
    reason = kReasonOtherWindow;
  } else if (!f.ForegroundKnown) {
    reason = kReasonForegroundUnknown;
  } else if (f.OwnForeground) {
    reason = {};
  } else if (IsSystemPrompt(f.Image)) {
    reason = kReasonSystemPrompt;
  } else if (!f.ElevationKnown) {
    reason = kReasonElevationUnknown;
  } else if (f.Elevated) {
    reason = kReasonElevated;
  }
  v.Reason = std::string(reason);
  v.Draw = reason.empty();
  return v;
}

}  // namespace kestrova::annotate
