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

void ConnState::relay(std::shared_ptr<HelperRun> run, uint8_t mon, Lang l) {
  std::shared_ptr<HelperProcess> proc;
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(mu);
    proc = run->p;
    w = run->w;
  }
  bool entered = false;   // its first SecureActive went to the app
  bool left = false;      // it reported leaving the secure desktop
  bool endedOwn = false;  // its stream ended without us stopping it
  bool emergencyNoted = false;

  [&] {
    Reader r(*proc, Role::kHelper);
    if (auto err = handshake(r, *w, Role::kService, Role::kHelper, /*first=*/true)) {
      // A helper stopped before it answered did not fail: it was not wanted any more.
      if (run->quit.Closed()) return;
      s.Log.Warn("helper handshake failed", {{"err", err}});
      emit("secure_failed");
      return;
    }
    if (w->Write(HelperConfig{.Lang = l})) return;
    if (w->Write(Select{.Monitor = mon})) return;
    run->ready.close();

    bool inPicture = false;  // the picture under way is being forwarded
    bool skipping = false;   // the app fell behind: wait for a full picture
    for (;;) {
      auto m = r.Read();
      if (!m) {
        if (!run->quit.Closed()) {
          endedOwn = true;
          if (!base::Is(m.error(), net::ErrEOF)) {
            s.Log.Warn("helper connection ended", {{"err", m.error()}});
          }
        }
        return;
      }
      switch (Type(*m)) {
        case MsgType::kHello:
          s.Log.Warn("helper sent a second hello");
          return;
        case MsgType::kSecureState: {
          const auto& st = std::get<SecureState>(*m);
          if (st.State == SecureStateValue::kSecureActive) {
            uint32_t id;
            {
              std::lock_guard lock(mu);
              if (helper != run || !armed) return;
              run->active = true;
              id = run->id;
            }
            if (!entered) {
              entered = true;
              emit("secure_enter");
            }
            if (!toApp(State(SecureStateValue::kSecureActive, id))) return;
            continue;
          }
          left = true;
          s.Log.Info("the helper left the secure desktop", {{"reason", String(st.Reason)}});
          bool refused;
          {
            std::lock_guard lock(mu);
            refused = run->refused;
          }
          if (refused && s.Refusals) s.Refusals->Left();
          return;
        }
        case MsgType::kApproval: {
          const ApprovalState st = std::get<Approval>(*m).State;
          bool changed = false;
          uint32_t id;
          {
            std::lock_guard lock(mu);
            id = run->id;
            if (helper == run && armed && run->active && !run->refused) {
              switch (st) {
                case ApprovalState::kApprove:
                  changed = !run->approved;
                  run->approved = true;
                  break;
                case ApprovalState::kDeny:
                case ApprovalState::kTimeout:
                  if (!run->approved) {
                    changed = true;
                    run->refused = true;
                  }
                  break;
                case ApprovalState::kExpire:
                  changed = run->approved;
                  run->approved = false;
                  break;
                default:
                  break;
              }
            }
          }
          if (!changed) {
            s.Log.Warn("unexpected approval from the helper", {{"state", String(st)}});
            return;
          }
          switch (st) {
            case ApprovalState::kApprove:
              emit("secure_approved");
              break;
            case ApprovalState::kDeny:
              if (s.Refusals) s.Refusals->Refuse(now());
              emit("secure_denied");
              break;
            case ApprovalState::kTimeout:
              if (s.Refusals) s.Refusals->Refuse(now());
              emit("secure_timeout");
              break;
            default:
              emit("secure_expired");
              break;
          }
          if (!toApp(Approval{.State = st, .ID = id})) return;
          continue;
        }
        case MsgType::kEmergency:
          emergencyNoted = true;
          emergency(run);
          return;
        case MsgType::kFrameBegin: {
          bool approved;
          {
            std::lock_guard lock(mu);
            if (helper != run || !armed) return;
            approved = run->approved;
          }
          inPicture = false;
          if (!approved) continue;
          if (skipping && !std::get<FrameBegin>(*m).Full) continue;
          if (appQ.Len() < kPictureRoom) {
            if (!toApp(std::get<FrameBegin>(*m))) return;
            skipping = false;
            inPicture = true;
          } else {
            // Partial pictures are useless to an app that missed some: ask for a whole one.
            toHelper(run, Refresh{});
            skipping = true;
          }
          continue;
        }
        case MsgType::kTile:
          if (inPicture && !toApp(std::get<Tile>(*m))) return;
          continue;
        case MsgType::kFrameEnd:
          if (inPicture) {
            inPicture = false;
            if (!toApp(FrameEnd{})) return;
          }
          continue;
        default: {
          {
            std::lock_guard lock(mu);
            if (helper != run || !armed) return;
          }
          if (!toAppItem(AppItem{std::move(*m), nullptr})) return;
          continue;
        }
      }
    }
  }();

  // The end handler, whatever way the relay ended.
  bool unanswered;
  {
    std::lock_guard lock(mu);
    unanswered = run->active && !run->approved && !run->refused;
  }
  stopHelper(run);
  if (endedOwn && !left) {
    s.Log.Warn("the helper ended on its own", {{"active", entered}});
  }
  if (entered) emit("secure_leave");
  if (unanswered && !left && !emergencyNoted && s.Refusals) {
    s.Refusals->RefuseBriefly(now());
    emit("secure_unanswered");
  }
  uint32_t id;
  {
    std::lock_guard lock(mu);
    id = run->id;
  }
  toApp(State(SecureStateValue::kSecureInactive, id));
  run->ready.close();
  run->done.close();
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
