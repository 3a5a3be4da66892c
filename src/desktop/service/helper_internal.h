// The state of one helper run, for the package's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task.h"
#include "desktop/service/approval.h"
#include "desktop/service/guard.h"
#include "desktop/service/helper.h"
#include "desktop/service/protocol.h"
#include "desktop/service/stream.h"

namespace kestrova::service::internal {

// Closed once; waiters wake and every later Wait returns at once.
class onceEvent {
 public:
  void Close();
  bool Closed() const;
  // True when closed (also when ctx has ended by then); false when ctx ended first.
  bool Wait(const base::Context& ctx);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The leave reason of a desktop or session event name of the guard.
LeaveReason leaveReasonOf(std::string_view event);

// One run of the helper. Lock order: injMu_, then the stream's monitor lock; the writer's
// lock is taken last and alone.
class helperState final : public ApprovalRun, public StreamRun {
 public:
  helperState(const Helper& h, Pipe& stream, Writer& w, const base::Context& parent);
  ~helperState() override;
  helperState(const helperState&) = delete;
  helperState& operator=(const helperState&) = delete;

  // Everything after the handshake: the read task, the episode task, the final message and
  // the result.
  base::Error run(Reader& r);

  // The read loop; its result.
  base::Error readLoop(Reader& r);
  // Injects one event of the viewer if the grant allows it.
  void inject(const Input& in);

  // The episode task.
  base::Error captureLoop();
  // Waits for the configuration and the first selection, then starts the guard; null when
  // there is none (cancelled, or the failure was recorded and the episode finished).
  HelperGuard* startGuard();
  void watchDesktop(HelperGuard& g);
  void watchGuard(HelperGuard& g);

  // Grants.
  base::Duration approve() override;
  void revoke() override;
  void halt() override;
  std::optional<uint64_t> grantEpoch() override;
  bool capturingFor(uint64_t epoch) override;
  // Whether the current grant is valid.
  bool grantValid();

  // Ending.
  void finish() override { finishWith(std::nullopt); }
  void finishWith(std::optional<Message> final);
  // finishWith after exitOnce_ was claimed by the caller.
  void finishClaimed(std::optional<Message> final);
  void leave(LeaveReason reason) override;

  LeaveReason onWinlogon() override;
  bool onDesktop() override { return onDesktop_.load(); }
  base::Error setPhase(IndicatorPhase phase, const Code& code) override;
  void codeFailed(base::Error err) override;
  base::Error report(ApprovalState state) override;
  void granted() override { granted_.Notify(); }

  // The first recorded guard failure wins.
  void recordGuardErr(base::Error err);
  base::Error guardErr() const;

  ScreenStream& screen() { return screen_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  struct grantRec {
    uint64_t epoch = 0;
    base::Duration until{};  // the clock's monotonic reading at which the grant ends
  };
  bool validLocked(const std::shared_ptr<const grantRec>& g);
  void releaseAllLocked();

  // Results and the end of the run, shared with the grace timer.
  struct ends {
    std::mutex mu;
    std::condition_variable cv;
    bool episodeDone = false;
    base::Error episodeErr;
    bool readDone = false;
    base::Error readErr;
    bool exit = false;
    bool lastSent = false;
    bool graceOver = false;
    base::Duration grace = kExitGrace;
  };

  const Helper* h_;
  Pipe* stream_;
  Writer* w_;
  base::Clock* clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  base::Queue<Lang> config_{1};
  bool gotCfg_ = false;  // read task only

  ScreenStream screen_;

  std::mutex injMu_;
  std::shared_ptr<ApprovalGate> gate_;  // guarded by injMu_
  bool halted_ = false;                 // guarded by injMu_
  std::atomic<std::shared_ptr<const grantRec>> grant_;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> onDesktop_{false};
  base::Signal granted_;

  std::unique_ptr<HelperGuard> guardOwned_;  // episode task only
  std::atomic<HelperGuard*> guard_{nullptr};
  mutable std::mutex guardErrMu_;
  base::Error guardErr_;

  onceEvent activeSent_;
  std::atomic<bool> exitOnce_{false};
  std::shared_ptr<ends> ends_ = std::make_shared<ends>();

  // The read task, the episode task and the final message's writer.
  base::TaskGroup tasks_;
};

}  // namespace kestrova::service::internal
