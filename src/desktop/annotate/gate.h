// The draw gate of the annotation overlay: before every frame the overlay gathers a few facts
// about the desktop and asks whether it may draw now, and which rectangles must stay free of
// ink. Marks must never cover anything that could mislead or pressure the person at this
// computer: the program's own prompts and main window, a system credential, elevation, logon
// or lock screen, a program running with more rights than ours, or a protected moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/shield.h"

namespace kestrova::annotate {

// A rectangle in screen pixels of the virtual desktop, max exclusive.
using Rect = guard::Rect;

// One visible top-level window of this process.
struct OwnWindow {
  annotate::Rect Rect;
  bool Exempt = false;  // the one window that may stay visible while drawing (the panel)
  bool operator==(const OwnWindow&) const = default;
};

struct DrawFacts {
  bool Enabled = false;     // annotations are switched on
  bool Suspended = false;   // remote input is suspended now
  bool Protective = false;  // a protected moment is open
  bool ForegroundKnown = false;
  bool OwnForeground = false;
  std::string Image;  // the foreground process's executable; empty when own or unknown
  bool Elevated = false;
  bool ElevationKnown = false;
  std::vector<OwnWindow> OwnWindows;
  bool OwnKnown = false;
};

struct DrawVerdict {
  bool Draw = false;
  std::string Reason;      // empty when drawing
  std::vector<Rect> Clip;  // every own window's non-empty rectangle, exempt ones included
  bool operator==(const DrawVerdict&) const = default;
};

// The reasons, in the order they are tried.
inline constexpr std::string_view kReasonDisabled = "disabled";
inline constexpr std::string_view kReasonSuspended = "suspended";
inline constexpr std::string_view kReasonProtective = "protective-surface";
inline constexpr std::string_view kReasonOwnUnknown = "own-windows-unknown";
inline constexpr std::string_view kReasonOtherWindow = "other-application-window";
inline constexpr std::string_view kReasonForegroundUnknown = "foreground-unknown";
inline constexpr std::string_view kReasonSystemPrompt = "system-prompt-foreground";
inline constexpr std::string_view kReasonElevationUnknown = "elevation-unknown";
inline constexpr std::string_view kReasonElevated = "elevated-foreground";

// The gate itself: no side effects. The first reason that applies wins; a foreground window of
// our own allows drawing whatever sits behind it.
DrawVerdict Decide(const DrawFacts& f);

// Whether the executable at path (either separator) is one of the system's credential,
// elevation, logon or lock-screen programs, whatever the case of its name.
bool IsSystemPrompt(std::string_view path);

}  // namespace kestrova::annotate
