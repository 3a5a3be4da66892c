// Test doubles of the screen stream's surroundings: a scripted pooled capturer, a sink that
// decodes every frame written, and the run's grant as a pair of flags.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/capture/frame.h"
#include "base/clock.h"
#include "desktop/service/protocol.h"
#include "desktop/service/stream.h"

namespace kestrova::service::testutil {

// One answer of ScriptCapturer::Next.
struct Shot {
  base::Error err;
  int w = 0, h = 0;                  // 0: the started monitor's size
  std::vector<capture::Rect> dirty;  // none: a whole frame
  uint8_t fill = 0;
  std::function<void()> during;  // runs inside Next before the answer
};

// A capturer with scripted monitors and frames from pools made once per size. A Next with
// nothing scripted runs onEmpty and answers "no change" at once; each Next moves the fake
// clock (when given) by step, so a stream paced on it never has to wait.
class ScriptCapturer {
 public:
  std::mutex mu;
  std::vector<capture::Monitor> mons;
  base::Error monErr;
  std::map<int, base::Error> startErr;
  std::deque<Shot> shots;
  std::function<void()> onEmpty;
  std::vector<int> starts;
  int stops = 0;
  int opens = 0;
  base::FakeClock* clock = nullptr;
  base::Duration step{};
  std::map<std::pair<int, int>, std::shared_ptr<capture::Pool>> pools;
  int cur = 0;

  void SetMonitors(std::vector<capture::Monitor> m) {
    for (size_t i = 0; i < m.size(); ++i) m[i].Index = static_cast<int>(i);
    std::lock_guard l(mu);
    mons = std::move(m);
  }
  void Push(Shot s) {
    std::lock_guard l(mu);
    shots.push_back(std::move(s));
  }

  // A capturer viewing this script, as the helper's Capture would open it.
  CaptureFunc Opener(std::function<base::Error()> openErr = {}) {
    return [this, openErr]() -> base::Result<std::unique_ptr<capture::Capturer>> {
      {
        std::lock_guard l(mu);
        ++opens;
      }
      if (openErr) {
        if (base::Error err = openErr()) return base::Fail(err);
      }
      return std::unique_ptr<capture::Capturer>(new View(this));
    };
  }

 private:
  class View final : public capture::Capturer {
   public:
    explicit View(ScriptCapturer* s) : s_(s) {}
    base::Result<std::vector<capture::Monitor>> Monitors() override {
      std::lock_guard l(s_->mu);
      if (s_->monErr) return base::Fail(s_->monErr);
      return s_->mons;
    }
    base::Error Start(int i) override {
      std::lock_guard l(s_->mu);
      s_->starts.push_back(i);
      if (auto it = s_->startErr.find(i); it != s_->startErr.end()) return it->second;
      if (i < 0 || i >= static_cast<int>(s_->mons.size())) return capture::ErrUnavailable;
      s_->cur = i;
      return {};
    }
    base::Error Stop() override {
      std::lock_guard l(s_->mu);
      ++s_->stops;
      return {};
    }
    base::Result<capture::FramePtr> Next(const base::Context&, base::Duration) override {
      std::unique_lock l(s_->mu);
      if (s_->clock != nullptr && s_->step > base::Duration::zero()) s_->clock->Advance(s_->step);
      if (s_->shots.empty()) {
        std::function<void()> empty = s_->onEmpty;
        l.unlock();
        if (empty) empty();
        return base::Fail(capture::ErrNoChange);
      }
      Shot s = std::move(s_->shots.front());
      s_->shots.pop_front();
      const capture::Monitor m = s_->mons[static_cast<size_t>(s_->cur)];
      const int w = s.w ? s.w : m.W, h = s.h ? s.h : m.H;
      std::shared_ptr<capture::Pool>& pool = s_->pools[{w, h}];
      if (!pool) pool = *capture::NewPool(w, h, 2, 8);
      std::shared_ptr<capture::Pool> p = pool;
      l.unlock();
      if (s.during) s.during();
      if (s.err) return base::Fail(s.err);
      capture::FramePtr f = p->TryAcquire();
      if (s.fill != 0) std::memset(f->Pix.data(), s.fill, f->Pix.size());
      for (const capture::Rect& r : s.dirty) f->AddDirty(r);
      return f;
    }

   private:
    ScriptCapturer* s_;
  };
};

// One decoded message the helper wrote.
struct Got {
  MsgType type{};
  SecureState state;
  Approval approval;
  service::Monitors monitors;
  FrameBegin begin;
  Tile tile;  // Pix cleared
  std::vector<uint8_t> pix;
};

// Decodes every frame written (the Writer hands over exactly one frame per write).
class RecordingSink final : public Sink {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard l(mu);
    if (failAfter >= 0 && writes >= failAfter) return fail;
    ++writes;
    Got g;
    g.type = static_cast<MsgType>(data[4]);
    std::optional<Message> m = newMessage(data[4]);
    if (!m || decode(*m, data.subspan(kHeaderSize))) std::abort();
    if (auto* s = std::get_if<SecureState>(&*m)) g.state = *s;
    if (auto* a = std::get_if<Approval>(&*m)) g.approval = *a;
    if (auto* ms = std::get_if<service::Monitors>(&*m)) g.monitors = *ms;
    if (auto* b = std::get_if<FrameBegin>(&*m)) g.begin = *b;
    if (auto* t = std::get_if<Tile>(&*m)) {
      g.tile = *t;
      if (keepPix) g.pix.assign(t->Pix.begin(), t->Pix.end());
      g.tile.Pix = {};
    }
    got.push_back(std::move(g));
    return {};
  }
  std::vector<Got> Take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }

  std::mutex mu;
  std::vector<Got> got;
  int writes = 0;
  int failAfter = -1;  // fail every write from this count on
  base::Error fail = base::Error::New("sink closed");
  bool keepPix = false;
};

// The run's grant: valid while `valid` and of epoch `epoch`.
class FakeStreamRun final : public StreamRun {
 public:
  std::atomic<uint64_t> epoch{1};
  std::atomic<bool> valid{true};
  std::atomic<LeaveReason> desktop{LeaveReason::kNone};
  std::vector<LeaveReason> left;
  int finished = 0;

  std::optional<uint64_t> grantEpoch() override {
    if (!valid.load()) return std::nullopt;
    return epoch.load();
  }
  bool capturingFor(uint64_t e) override { return valid.load() && e == epoch.load(); }
  LeaveReason onWinlogon() override { return desktop.load(); }
  void leave(LeaveReason r) override { left.push_back(r); }
  void finish() override { ++finished; }
};

}  // namespace kestrova::service::testutil
