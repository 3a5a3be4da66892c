// Launching the secure-desktop helper for an armed app, and standing between the two for the
// helper's whole life.
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/server.h"
#include "desktop/service/server_internal.h"
#include "platform/net/conn.h"

namespace kestrova::service::internal {
namespace {

SecureState State(SecureStateValue v, uint32_t id) {
  return SecureState{.State = v, .ID = id, .Reason = LeaveReason::kNone};
}

}  // namespace

void ConnState::secureRequest(uint32_t id) {
  std::unique_lock lock(mu);
  if (!armed) {
    lock.unlock();
    emit("secure_refused");
    toApp(State(SecureStateValue::kSecureRefused, id));
    return;
  }
  if (helper) {
    // The running helper answers for the new request from now on.
    helper->id = id;
    const bool active = helper->active, approved = helper->approved;
    lock.unlock();
    if (!active) return;  // its own state report will answer, with the new ID
    if (toApp(State(SecureStateValue::kSecureActive, id)) && approved) {
      toApp(Approval{.State = ApprovalState::kApprove, .ID = id});
    }
    return;
  }
  const base::Duration t = now();
  if (s.Refusals && s.Refusals->Blocked(t)) {
    lock.unlock();
    const RefusalLatch::Retry retry = s.Refusals->RetryAfter(t);
    s.Log.Warn("helper launch refused: the owner refused in this secure-desktop episode",
               {{"retry_in", std::chrono::round<base::seconds>(retry.Wait)},
                {"after_episode_end", retry.AfterEpisodeEnd}});
    emit("secure_latched");
    toApp(State(SecureStateValue::kSecureRefused, id));
    return;
  }
  if (minLaunchInterval >= base::Duration::zero()) {
    if (lastLaunch && t - *lastLaunch < minLaunchInterval) {
      lock.unlock();
      emit("secure_failed");
      toApp(State(SecureStateValue::kSecureFailed, id));
      return;
    }
    lastLaunch = t;
  }
  if (s.Launches && !s.Launches->Allow(t)) {
    lock.unlock();
    s.Log.Warn("helper launch refused: too many launches");
    emit("launch_limited");
    toApp(State(SecureStateValue::kSecureFailed, id));
    return;
  }
  auto run = std::make_shared<HelperRun>(id);
  helper = run;
  lock.unlock();
  s.Log.Info("launching the secure-desktop helper", {{"request", id}});

  base::Result<std::unique_ptr<HelperProcess>> launched = base::Fail(ErrNoLauncher);
  if (s.Launcher) {
    if (auto err = base::CatchPanicVoid([&] { launched = s.Launcher->Launch(ctx); })) {
      launched = base::Fail(err);
    }
  }
  std::shared_ptr<HelperProcess> proc;
  if (launched) proc = std::move(*launched);

  lock.lock();
  if (!proc || helper != run || !armed) {
    if (helper == run) helper = nullptr;
    const uint32_t runID = run->id;
    lock.unlock();
    run->done.close();
    run->quit.close();
    if (proc) base::IgnoreError(proc->Close(), "the helper is not wanted any more");
    if (!launched) {
      s.Log.Warn("helper launch failed", {{"err", launched.error()}});
      emit("secure_failed");
      toApp(State(SecureStateValue::kSecureFailed, runID));
    }
    return;
  }
  run->p = proc;
  run->w = std::make_shared<Writer>(*proc);
  const uint8_t mon = monitor;
  const Lang l = lang;
  lock.unlock();
  wg.Go([this, run, mon, l](const base::Context&) {
    relay(run, mon, l);
    return base::Error();
  });
  wg.Go([this, run](const base::Context&) {
    helperWriter(run);
    return base::Error();
  });
}

// One run of the relay: the helper's stream forwarded to the app, and what the end handler
// needs to know about how it went.
class helperRelay {
 public:
  helperRelay(ConnState& c, std::shared_ptr<HelperRun> run) : c_(c), run_(std::move(run)) {
    std::lock_guard lock(c_.mu);
    proc_ = run_->p;
    w_ = run_->w;
  }

  // Greets and configures the helper, then forwards its messages until either side ends.
  void pump(uint8_t mon, Lang l) {
    Reader r(*proc_, Role::kHelper);
    if (auto err = handshake(r, *w_, Role::kService, Role::kHelper, /*first=*/true)) {
      // A helper stopped before it answered did not fail: it was not wanted any more.
      if (run_->quit.Closed()) return;
      c_.s.Log.Warn("helper handshake failed", {{"err", err}});
      c_.emit("secure_failed");
      return;
    }
    if (w_->Write(HelperConfig{.Lang = l})) return;
    if (w_->Write(Select{.Monitor = mon})) return;
    run_->ready.close();
    for (;;) {
      auto m = r.Read();
      if (!m) {
        if (!run_->quit.Closed()) {
          endedOwn_ = true;
          if (!base::Is(m.error(), net::ErrEOF)) {
            c_.s.Log.Warn("helper connection ended", {{"err", m.error()}});
          }
        }
        return;
      }
      if (!forward(*m)) return;
    }
  }

  // The end handler, whatever way the relay ended.
  void finish() {
    bool unanswered;
    {
      std::lock_guard lock(c_.mu);
      unanswered = run_->active && !run_->approved && !run_->refused;
    }
    c_.stopHelper(run_);
    if (endedOwn_ && !left_) {
      c_.s.Log.Warn("the helper ended on its own", {{"active", entered_}});
    }
    if (entered_) c_.emit("secure_leave");
    if (unanswered && !left_ && !emergencyNoted_ && c_.s.Refusals) {
      c_.s.Refusals->RefuseBriefly(c_.now());
      c_.emit("secure_unanswered");
    }
    uint32_t id;
    {
      std::lock_guard lock(c_.mu);
      id = run_->id;
    }
    c_.toApp(State(SecureStateValue::kSecureInactive, id));
    run_->ready.close();
    run_->done.close();
  }

 private:
  // Each of these handles one message of the helper; false ends the relay.
  bool forward(Message& m) {
    switch (Type(m)) {
      case MsgType::kHello:
        c_.s.Log.Warn("helper sent a second hello");
        return false;
      case MsgType::kSecureState:
        return secureState(std::get<SecureState>(m));
      case MsgType::kApproval:
        return approval(std::get<Approval>(m).State);
      case MsgType::kEmergency:
        emergencyNoted_ = true;
        c_.emergency(run_);
        return false;
      case MsgType::kFrameBegin:
        return frameBegin(std::get<FrameBegin>(m));
      case MsgType::kTile:
        return !inPicture_ || c_.toApp(std::get<Tile>(m));
      case MsgType::kFrameEnd:
        if (inPicture_) {
          inPicture_ = false;
          if (!c_.toApp(FrameEnd{})) return false;
        }
        return true;
      default: {
        if (!current()) return false;
        return c_.toAppItem(AppItem{std::move(m), nullptr});
      }
    }
  }

  // Whether run is still the connection's helper and the connection still armed.
  bool current() {
    std::lock_guard lock(c_.mu);
    return c_.helper == run_ && c_.armed;
  }

  bool secureState(const SecureState& st) {
    if (st.State == SecureStateValue::kSecureActive) {
      uint32_t id;
      {
        std::lock_guard lock(c_.mu);
        if (c_.helper != run_ || !c_.armed) return false;
        run_->active = true;
        id = run_->id;
      }
      if (!entered_) {
        entered_ = true;
        c_.emit("secure_enter");
      }
      return c_.toApp(State(SecureStateValue::kSecureActive, id));
    }
    left_ = true;
    c_.s.Log.Info("the helper left the secure desktop", {{"reason", String(st.Reason)}});
    bool refused;
    {
      std::lock_guard lock(c_.mu);
      refused = run_->refused;
    }
    if (refused && c_.s.Refusals) c_.s.Refusals->Left();
    return false;
  }

  bool approval(ApprovalState st) {
    uint32_t id;
    if (!recordApproval(st, id)) {
      c_.s.Log.Warn("unexpected approval from the helper", {{"state", String(st)}});
      return false;
    }
    switch (st) {
      case ApprovalState::kApprove:
        c_.emit("secure_approved");
        break;
      case ApprovalState::kDeny:
        if (c_.s.Refusals) c_.s.Refusals->Refuse(c_.now());
        c_.emit("secure_denied");
        break;
      case ApprovalState::kTimeout:
        if (c_.s.Refusals) c_.s.Refusals->Refuse(c_.now());
        c_.emit("secure_timeout");
        break;
      default:
        c_.emit("secure_expired");
        break;
    }
    return c_.toApp(Approval{.State = st, .ID = id});
  }

  // Applies the owner's answer st to the run; false when it changes nothing (or the run is not
  // one that may be answered). id is the request the answer goes to.
  bool recordApproval(ApprovalState st, uint32_t& id) {
    std::lock_guard lock(c_.mu);
    id = run_->id;
    if (c_.helper != run_ || !c_.armed || !run_->active || run_->refused) return false;
    bool changed = false;
    switch (st) {
      case ApprovalState::kApprove:
        changed = !run_->approved;
        run_->approved = true;
        break;
      case ApprovalState::kDeny:
      case ApprovalState::kTimeout:
        if (!run_->approved) {
          changed = true;
          run_->refused = true;
        }
        break;
      case ApprovalState::kExpire:
        changed = run_->approved;
        run_->approved = false;
        break;
      default:
        break;
    }
    return changed;
  }

  bool frameBegin(const FrameBegin& fb) {
    bool approved;
    {
      std::lock_guard lock(c_.mu);
      if (c_.helper != run_ || !c_.armed) return false;
      approved = run_->approved;
    }
    inPicture_ = false;
    if (!approved) return true;
    if (skipping_ && !fb.Full) return true;
    if (c_.appQ.Len() < kPictureRoom) {
      if (!c_.toApp(fb)) return false;
      skipping_ = false;
      inPicture_ = true;
    } else {
      // Partial pictures are useless to an app that missed some: ask for a whole one.
      c_.toHelper(run_, Refresh{});
      skipping_ = true;
    }
    return true;
  }

  ConnState& c_;
  const std::shared_ptr<HelperRun> run_;
  std::shared_ptr<HelperProcess> proc_;
  std::shared_ptr<Writer> w_;
  bool entered_ = false;         // its first SecureActive went to the app
  bool left_ = false;            // it reported leaving the secure desktop
  bool endedOwn_ = false;        // its stream ended without us stopping it
  bool emergencyNoted_ = false;  // it reported the emergency hotkey
  bool inPicture_ = false;       // the picture under way is being forwarded
  bool skipping_ = false;        // the app fell behind: wait for a full picture
};

void ConnState::relay(std::shared_ptr<HelperRun> run, uint8_t mon, Lang l) {
  helperRelay r(*this, std::move(run));
  r.pump(mon, l);
  r.finish();
}

void ConnState::helperWriter(std::shared_ptr<HelperRun> run) {
  run->ready.ctx.Wait();
  if (run->quit.Closed()) return;
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(mu);
    w = run->w;
  }
  for (;;) {
    auto m = run->out.Recv(run->quit.ctx);
    if (!m || run->quit.Closed()) return;
    if (auto err = w->Write(*m)) {
      s.Log.Warn("write to helper failed", {{"err", err}});
      wg.Go([this, run](const base::Context&) {
        stopHelper(run);
        return base::Error();
      });
      return;
    }
  }
}

void ConnState::toHelper(const std::shared_ptr<HelperRun>& run, Message m) {
  if (run->quit.Closed()) return;
  if (run->out.TrySend(std::move(m))) return;
  if (run->quit.Closed()) return;
  s.Log.Warn("helper does not read its input: stopping it");
  stopHelper(run);
}

void ConnState::stopHelper(const std::shared_ptr<HelperRun>& run) {
  std::shared_ptr<HelperProcess> proc;
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(mu);
    if (helper == run) helper = nullptr;
    if (run->stopping) {
      // Another call is stopping it; quit is closed already.
      return;
    }
    run->stopping = true;
    proc = run->p;
    w = run->w;
  }
  run->quit.close();
  if (!proc) return;
  // The helper gets StopGrace to take its Stop and end by itself before it is closed.
  Signal wrote;
  wg.Go([proc, w, done = wrote.close](const base::Context&) {
    base::IgnoreError(w->Write(Stop{}), "a helper that cannot take Stop is closed anyway");
    done();
    return base::Error();
  });
  {
    auto [grace, release] = base::WithTimeout(wrote.ctx, *clock, stopGrace);
    grace.Wait();
    release();
  }
  base::IgnoreError(proc->Close(), "closing ends the helper whatever it reports");
}

}  // namespace kestrova::service::internal
