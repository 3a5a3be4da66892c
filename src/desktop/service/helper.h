// The secure-desktop helper: the short-lived process the service starts on the secure display
// when the viewer of an approved session needs to see and answer what only that display shows.
// It speaks the pipe protocol in the helper role over its standard input and output, asks the
// person at the computer for consent with a code typed on the physical keyboard, keeps a guard
// (hook filters, a hook watchdog and the indicator bar), and while consent holds streams the
// screen and injects the viewer's input.
//
// One run serves one episode and never comes back: when the input desktop stops being the
// secure one, when the session locks, unlocks or changes, when the emergency hotkey is
// pressed, when the guard fails or when the service says Stop, the episode ends and the run
// returns. The service starts a new helper for the next episode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/input/input.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/service/approval.h"
#include "desktop/service/guard.h"
#include "desktop/service/protocol.h"
#include "desktop/service/stream.h"

namespace kestrova::service {

// The helper cannot tell which desktop has the input, so it could not notice leaving it.
inline const base::Error ErrWatchdog =
    base::Error::New("service: secure-desktop watchdog unavailable");
// The guard that protects the person at the computer is missing or stopped.
inline const base::Error ErrIndicator =
    base::Error::New("service: secure-desktop indicator or emergency hotkey unavailable");

// The name of the secure desktop (compared ignoring case).
inline constexpr std::string_view kSecureDesktopName = "Winlogon";
// How often the helper checks which desktop has the input.
inline constexpr base::Duration kDesktopPoll = base::milliseconds(75);
// How long the run waits for its final message: the emergency's, and every other.
inline constexpr base::Duration kEmergencyGrace = base::seconds(5);
inline constexpr base::Duration kExitGrace = base::milliseconds(500);

// The helper's configuration. Zero or negative durations and rates mean the defaults.
struct Helper {
  using StartGuardFunc = std::function<base::Result<std::unique_ptr<HelperGuard>>(
      const base::Context&, Lang, std::shared_ptr<ApprovalGate>)>;

  // Starts the guard with its indicator (startSecureGuard in production). Missing: every
  // episode fails with ErrIndicator.
  StartGuardFunc StartGuard;
  // The name of the current input desktop. Missing: every episode fails with ErrWatchdog.
  std::function<base::Result<std::string>()> InputDesktop;
  // Opens a screen capturer of the secure display.
  CaptureFunc Capture;
  // Injects the viewer's input; without one, input is ignored.
  std::shared_ptr<input::Injector> Injector;
  base::Logger Log = base::StderrLogger();
  // Highest frame rate of the screen stream (10).
  int FPS = 0;
  // Clock of grants, approval rounds, polls and pacing; never null.
  base::Clock* Clock = &base::SystemClock();
  // Time the owner has to answer one request (60 s).
  base::Duration ApprovalTimeout{};
  // Life of one approval (300 s).
  base::Duration ApprovalLifetime{};
  // Period of the input-desktop check (75 ms).
  base::Duration DesktopPoll{};

  // Runs one episode over stream (toward the service) and returns when the service stops it,
  // the stream ends or the episode finishes. The handshake has no time limit of its own; ctx
  // ending ends the run at any stage. The stream is closed before Run returns (the way its
  // reader is interrupted), after the final message was written or its grace ran out.
  //
  // Result, in this order: the episode's own error (a failed write of its active state);
  // the guard's failure (ErrWatchdog, ErrIndicator and the texts wrapping it); the read side's
  // result if it had already ended ("read service: %w", "%w: second helper config", "%w:
  // unexpected type %d from service"); else none. "helper handshake: %w" when the handshake
  // fails (nothing else ran).
  base::Error Run(const base::Context& ctx, Pipe& stream) const;
};

}  // namespace kestrova::service
