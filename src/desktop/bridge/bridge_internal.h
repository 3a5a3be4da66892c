// The bridge's parts, for its own sources and its tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "desktop/bridge/bridge.h"
#include "kep/codes.h"
#include "kep/session.h"
#include "signalclient/peer.h"

namespace kestrova::bridge::internal {

// The pin text of the events: the host's pin state, where a session that follows a confirmed
// key change shows "none" for its (confirmed) match.
std::string pinText(signalclient::PinState pin, bool replacing);

// The page's capability list: known names, none repeated, "screen.view" among them; the page's
// order is kept.
base::Result<std::vector<kep::Cap>> parseCaps(const std::vector<std::string>& caps);

// "host", "srflx", "prflx", "relay".
bool candidateType(std::string_view t);

// ---- The outbox: first in, first out, with a one-slot wake; the only caller of the emitter.

struct event {
  std::string name;
  Payload payload;
};

class outbox {
 public:
  outbox(std::shared_ptr<Emitter> emitter, base::Logger log)
      : emitter_(std::move(emitter)), log_(std::move(log)) {}
  void push(std::string_view name, Payload payload);
  // Emits what is pushed, in order, until ctx ends; what is left then is dropped.
  void run(const base::Context& ctx);
  // For tests: the events not emitted, and a wait for run to have returned.
  std::vector<event> left() const;
  bool waitStopped(base::Duration timeout) const;

 private:
  void emit(const event& ev);

  const std::shared_ptr<Emitter> emitter_;
  const base::Logger log_;
  mutable std::mutex mu_;
  std::deque<event> list_;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  mutable std::condition_variable stoppedCv_;
  base::Queue<int> wake_{1};
};

// ---- One outgoing session

enum phase : int {
  phaseRequested = 1,  // request sent; waiting for the host's decision
  phaseAccepted = 2,   // accepted; waiting up to 15 s for the host's offer
  phaseOffered = 3,    // the host's offer went to the page; waiting for the page's answer
  phaseAnswered = 4,   // the answer was sent: candidates, activation, reports, ICE restarts
  phaseEnded = 5,      // finished: nothing more is emitted or sent
};

// The bucket for the page's candidates (monotonic time).
struct iceLimiter {
  bool started = false;
  double tokens = 0;
  base::Duration last{};
  bool allow(base::Duration now);
};

// The end a signalling session's error stands for.
EndedPayload endedFor(const std::string& sid, const base::Error& err);

class viewerSession : public std::enable_shared_from_this<viewerSession> {
 public:
  viewerSession(ViewerService* svc, std::shared_ptr<Session> sess, std::string sid, bool replacing);

  const std::string& sid() const { return sid_; }
  bool replacing() const { return replacing_; }
  phase current() const;

  // The session's task: the host's decision, messages, the offer timer, the token.
  void run();

  base::Error sendAnswer(std::string_view sdp);
  base::Error sendCandidate(const kep::ICECandidate& c);
  base::Error sendDone();
  base::Error activate();
  base::Error end(std::string_view reason);
  // Ends the session once: the final event goes to the outbox under mu_, then the token ends,
  // the service lets go of it and (unless quiet) the host is told. False when the session had
  // ended already, or was not in expected.
  bool finish(std::optional<phase> expected, std::string_view name, Payload payload,
              std::string_view reason, bool quiet);

 private:
  struct offerTimer;

  // Moves to accepted, arms the offer timer and pushes "viewer.accepted" when the host
  // accepted; the timer then, else null.
  base::TimerPtr onAccepted(const std::shared_ptr<offerTimer>& timer);
  void onMessage(const signalclient::Message& m);
  void onOffer(const kep::SDPOffer& offer);
  void onCandidate(bool done, const kep::ICECandidate* c);
  base::Error advance(phase from, phase to, std::string_view kind);
  base::Error sendAnswered(std::string_view type, const std::string& body, bool limited);
  base::Error send(std::string_view type, const std::string& body);
  base::Error violation(std::string_view kind, const kep::Code& code);
  void signalEnd(phase prev, std::string_view reason);
  void endFromSignal(const base::Error& err);
  bool stopped() const;
  void push(std::string_view name, Payload payload);  // under mu_

  ViewerService* const svc_;
  const std::shared_ptr<Session> sess_;
  const std::string sid_;
  const bool replacing_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex sendMu_;  // before mu_: the page's messages leave in the order their checks passed
  mutable std::mutex mu_;
  phase phase_ = phaseRequested;  // guarded by mu_
  iceLimiter ice_;                // guarded by mu_
};

// Test access to the service's parts.
struct access {
  static outbox& out(ViewerService& s) { return *s.out_; }
  static std::shared_ptr<viewerSession> cur(ViewerService& s) {
    std::lock_guard lock(s.mu_);
    return s.cur_;
  }
  static bool pending(ViewerService& s) {
    std::lock_guard lock(s.mu_);
    return s.pending_;
  }
  static std::string confirmed(ViewerService& s) {
    std::lock_guard lock(s.mu_);
    return s.confirmed_;
  }
};

}  // namespace kestrova::bridge::internal
