// Limits on launching the secure-desktop helper that outlive one app connection: the owner's
// refusals and the launch budget. The service process owns one of each and hands them to every
// connection, so a viewer cannot get round them by reconnecting.
//
// Times are readings of a clock's Monotonic(): a refusal must not be shortened or stretched by
// a change of the wall clock.
#pragma once

#include <mutex>
#include <optional>

#include "base/time.h"

namespace kestrova::service {

// Remembers the owner's last refusal on the secure desktop and the brief blocks that follow a
// prompt nobody answered.
//
// A refusal blocks new launches while its secure-desktop episode lasts, for at most MaxHold,
// and for Hold after the refusal once the episode has ended; a brief block lasts BriefHold.
// Safe for concurrent use.
class RefusalLatch {
 public:
  struct Options {
    base::Duration Hold{};       // 60 s when zero or negative
    base::Duration MaxHold{};    // 600 s when zero or negative
    base::Duration BriefHold{};  // 60 s when zero or negative
  };

  RefusalLatch() : RefusalLatch(Options{}) {}
  explicit RefusalLatch(Options o);

  // The owner refused at now; its episode is still under way.
  void Refuse(base::Duration now);
  // The episode of the recorded refusal has ended (no effect without one).
  void Left();
  // Blocks until now + BriefHold, unless a brief block already ends later.
  void RefuseBriefly(base::Duration now);
  // Whether a launch at now is blocked. A refusal that has run its course is forgotten here.
  bool Blocked(base::Duration now);

  struct Retry {
    base::Duration Wait{};         // from now; 0 when the block has already passed
    bool AfterEpisodeEnd = false;  // the refused episode has not ended: the wait is a floor
  };
  // How long a launch at now would still be refused.
  Retry RetryAfter(base::Duration now) const;

 private:
  bool refusalHolds(base::Duration now) const;

  const base::Duration hold_, maxHold_, briefHold_;
  mutable std::mutex mu_;
  std::optional<base::Duration> at_;     // the last recorded refusal
  bool left_ = false;                    // its episode has ended
  std::optional<base::Duration> until_;  // end of the current brief block
};

// A token bucket of helper launches, shared by every connection: it starts full with Burst
// tokens at its first use and refills by one token per Every, never above Burst. Safe for
// concurrent use.
class LaunchBudget {
 public:
  struct Options {
    int Burst = 0;           // 4 when zero or negative
    base::Duration Every{};  // 15 s when zero or negative
  };

  LaunchBudget() : LaunchBudget(Options{}) {}
  explicit LaunchBudget(Options o);

  // Takes one token at now and answers true, or answers false when less than one is left.
  bool Allow(base::Duration now);

 private:
  const double burst_;
  const base::Duration every_;
  std::mutex mu_;
  double tokens_ = 0;
  base::Duration last_{};
  bool init_ = false;
};

}  // namespace kestrova::service
