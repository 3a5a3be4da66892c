#include "agent/session/inputgate/inputgate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "kep/keymap.h"

namespace kestrova::inputgate {

using kep::InputEvent;
using kep::InputType;

namespace internal {
namespace {

constexpr base::Duration kWindow = std::chrono::seconds(1);
constexpr size_t kCompactAt = 64;

// a - b, or nothing when the difference does not fit.
bool subSat(base::Duration a, base::Duration b, base::Duration& out) {
  int64_t r;
  if (__builtin_sub_overflow(a.count(), b.count(), &r)) return false;
  out = base::Duration(r);
  return true;
}

}  // namespace

void window::reset(base::Duration now) {
  base = now;
  q.clear();
  head = 0;
  sum = 0;
  last = base::Duration::zero();
}

void window::stepBack(base::Duration d) {
  for (size_t i = head; i < q.size(); ++i) {
    base::Duration moved;
    q[i].at = subSat(q[i].at, d, moved) ? moved : base::Duration::min();
  }
}

void window::advance(base::Duration now) {
  if (!init) {
    init = true;
    base = now;
    last = base::Duration::zero();
  }
  base::Duration a;
  if (!subSat(now, base, a)) {
    reset(now);
    a = base::Duration::zero();
  }
  if (a < last) {
    base::Duration back;
    if (subSat(last, a, back)) {
      stepBack(back);
    } else {
      q.clear();
      head = 0;
      sum = 0;
    }
  }
  last = a;
  base::Duration edge;
  if (!subSat(a, kWindow, edge)) edge = base::Duration::min();
  while (head < q.size() && q[head].at <= edge) {
    sum -= q[head].n;
    ++head;
  }
  if (head == q.size()) {
    q.clear();
    head = 0;
  } else if (head >= kCompactAt && head * 2 >= q.size()) {
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

void window::add(int64_t n) {
  sum += n;
  if (head < q.size() && q.back().at == last) {
    q.back().n += n;
  } else {
    q.push_back(stamp{last, n});
  }
}

}  // namespace internal

namespace {

bool isRelease(const InputEvent& ev) {
  switch (ev.type) {
    case InputType::MouseButton:
      return !ev.down;
    case InputType::Key:
      return (ev.flags & kep::kKeyFlagDown) == 0;
    case InputType::ReleaseAll:
      return true;
    case InputType::Touch:
      return ev.action == 2 || ev.action == 3;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::shared_ptr<Gate>> Gate::New(Config cfg) {
  if (cfg.policy == nullptr) {
    return base::Fail(base::Error::New("inputgate: Config.Policy is required"));
  }
  if (cfg.injector == nullptr) {
    return base::Fail(base::Error::New("inputgate: Config.Injector is required"));
  }
  std::shared_ptr<Gate> g(new Gate(std::move(cfg)));
  g->registerPolicy();
  return g;
}

Gate::Gate(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.clock == nullptr) cfg_.clock = &base::SystemClock();
  if (cfg_.AuditInterval <= base::Duration::zero()) cfg_.AuditInterval = kDefaultAuditInterval;
  touch_ = dynamic_cast<input::TouchInjector*>(cfg_.injector);
  sysAction_ = dynamic_cast<input::SystemActionInjector*>(cfg_.injector);
}

void Gate::registerPolicy() {
  // The policy may call a hook late, after it was unregistered or the gate was destroyed.
  std::weak_ptr<Gate> weak = weak_from_this();
  auto suspendUnreg = cfg_.policy->OnSuspend([weak] {
    if (auto g = weak.lock()) g->onSuspend();
  });
  auto revokeUnreg = cfg_.policy->OnRevoke([weak](const SessionID& sid, const consent::Cap& cap) {
    if (auto g = weak.lock()) g->onRevoke(sid, cap);
  });
  std::lock_guard lock(mu_);
  unregs_.push_back(std::move(suspendUnreg));
  unregs_.push_back(std::move(revokeUnreg));
}

Gate::~Gate() { Close(); }

std::shared_ptr<const consent::Grant> Gate::currentGrant() {
  {
    std::lock_guard lock(grantMu_);
    if (grant_ && grant_->Allows(kep::CapInputControl)) return grant_;
    grant_.reset();
  }
  auto g = cfg_.policy->Check(cfg_.SID, consent::Action{kep::CapInputControl, {}, false});
  if (!g || !g->Allows(kep::CapInputControl)) return nullptr;
  auto fresh = std::make_shared<const consent::Grant>(std::move(*g));
  std::lock_guard lock(grantMu_);
  grant_ = fresh;
  return fresh;
}

void Gate::clearGrant() {
  std::lock_guard lock(grantMu_);
  grant_.reset();
}

Result Gate::Handle(std::span<const uint8_t> msg) {
  const uint64_t suspAt = suspEpoch_.load();
  const uint64_t leaveAt = leaveEpoch_.load();
  const bool suspendedAt = cfg_.policy->InputSuspended();
  const bool activeAt = activeNow_.load();
  if (shut_.load()) {
    record(ReasonNotActive, 1);
    return Result{0, 1, ReasonNotActive};
  }
  const std::shared_ptr<const consent::Grant> grant = currentGrant();

  std::unique_lock lock(mu_);
  auto suspended = [&] {
    return suspendedAt || suspEpoch_.load() != suspAt || cfg_.policy->InputSuspended();
  };
  Reason refused;
  if (closed_) {
    refused = ReasonNotActive;
  } else if (!grant || !grant->Allows(kep::CapInputControl)) {
    refused = ReasonNoPermission;
  } else if (suspended()) {
    refused = ReasonSuspended;
  } else if (!activeAt || !active_ || leaveEpoch_.load() != leaveAt) {
    refused = ReasonNotActive;
  }
  if (!refused.empty()) {
    record(refused, 1);
    return Result{0, 1, refused};
  }

  Result res;
  bool badRequest = false;
  base::Error malformed;
  auto decoded = kep::DecodeInput(msg);
  if (!decoded) {
    malformed = decoded.error();
    if (++bad_ >= 3) {
      bad_ = 0;
      badRequest = true;
    }
    record(ReasonInvalid, 1);
    res = Result{0, 1, ReasonInvalid};
  } else {
    bad_ = 0;
    const std::vector<InputEvent>& evs = *decoded;
    const bool allAcceptable = std::all_of(evs.begin(), evs.end(), [&](const InputEvent& ev) {
      return ignored(ev) || acceptable(ev);
    });
    if (!allAcceptable) {
      record(ReasonInvalid, 1);
      res = Result{0, 1, ReasonInvalid};
    } else {
      injectLocked(evs, *grant, suspendedAt, suspAt, res);
    }
  }
  lock.unlock();
  if (badRequest && cfg_.OnBadRequest) {
    base::IgnoreError(base::CatchPanicVoid(cfg_.OnBadRequest),
                      "the session core's strike, not ours");
  }
  if (malformed && cfg_.OnMalformed) {
    base::IgnoreError(base::CatchPanicVoid([&] { cfg_.OnMalformed(malformed); }), "informs only");
  }
  return res;
}

void Gate::injectLocked(const std::vector<InputEvent>& evs, const consent::Grant& grant,
                        bool suspendedAt, uint64_t suspAt, Result& res) {
  auto suspended = [&] {
    return suspendedAt || suspEpoch_.load() != suspAt || cfg_.policy->InputSuspended();
  };
  auto count = [&](const Reason& r, int64_t n) {
    res.Dropped += n;
    if (res.reason.empty()) res.reason = r;
    record(r, r == ReasonRateLimited ? n : 1);
  };
  const base::Duration now = cfg_.clock->Monotonic();
  events_.advance(now);
  text_.advance(now);
  if (lostRelease_ && events_.fits(1)) {
    events_.add(1);
    releaseLocked();
    ++res.Injected;
  }
  const int64_t n = static_cast<int64_t>(evs.size());
  for (int64_t j = 0; j < n; ++j) {
    const InputEvent& ev = evs[static_cast<size_t>(j)];
    if (!grant.Valid()) {
      count(ReasonNoPermission, n - j);
      break;
    }
    if (suspended()) {
      count(ReasonSuspended, n - j);
      break;
    }
    if (ignored(ev)) {
      ++res.Dropped;  // not audited: the viewer merely sent more than it negotiated
      if (res.reason.empty()) res.reason = ReasonInvalid;
      continue;
    }
    if (ev.type == InputType::Text && ev.text.empty()) continue;
    if (admit(ev)) {
      inject(ev);
      ++res.Injected;
    } else {
      count(ReasonRateLimited, 1);
      if (isRelease(ev)) lostRelease_ = true;
    }
  }
}

bool Gate::negotiated(const kep::Feature& f) const {
  if (!cfg_.Negotiated) return false;
  try {
    return cfg_.Negotiated(f);
  } catch (...) {
    return false;  // a test that cannot answer negotiates nothing
  }
}

bool Gate::acceptable(const InputEvent& ev) const {
  switch (ev.type) {
    case InputType::MouseMove:
      return std::any_of(monitors_.begin(), monitors_.end(),
                         [&](const capture::Monitor& m) { return m.Index == ev.monitor; });
    case InputType::Key:
      return kep::KeyByUsage(ev.usage).has_value();
    case InputType::Touch:
      return touch_ != nullptr && negotiated(FeatureInputTouch);
    case InputType::SystemAction:
      return sysAction_ != nullptr && negotiated(FeatureInputSysAction);
    default:
      return true;
  }
}

bool Gate::ignored(const InputEvent& ev) const {
  switch (ev.type) {
    case InputType::MouseMove:
    case InputType::MouseButton:
    case InputType::Wheel:
      return !negotiated(FeatureInputV1);
    case InputType::Key:
      if (negotiated(FeatureInputV1)) return false;
      return !(kep::BasicKeyUsage(ev.usage) && negotiated(FeatureInputKeysBasic));
    case InputType::Text:
      return !(negotiated(FeatureInputV1) || negotiated(FeatureInputText));
    default:
      return false;
  }
}

bool Gate::admit(const InputEvent& ev) {
  if (!events_.fits(1)) return false;
  if (ev.type == InputType::Text) {
    const auto len = static_cast<int64_t>(ev.text.size());
    if (!text_.fits(len)) return false;
    text_.add(len);
  }
  events_.add(1);
  return true;
}

void Gate::inject(const InputEvent& ev) {
  base::Error err;
  switch (ev.type) {
    case InputType::MouseMove:
      for (const capture::Monitor& m : monitors_) {
        if (m.Index == ev.monitor) {
          err = cfg_.injector->MouseMove(m, ev.x, ev.y);
          break;
        }
      }
      break;
    case InputType::MouseButton:
      err = cfg_.injector->MouseButton(ev.button, ev.down);
      break;
    case InputType::Wheel:
      err = cfg_.injector->Wheel(ev.dx, ev.dy);
      break;
    case InputType::Key: {
      const bool down = (ev.flags & kep::kKeyFlagDown) != 0;
      err = cfg_.injector->Key(ev.usage, down, down && (ev.flags & kep::kKeyFlagRepeat) != 0);
      break;
    }
    case InputType::Text:
      err = cfg_.injector->Text(ev.text);
      break;
    case InputType::ReleaseAll:
      lostRelease_ = false;
      err = cfg_.injector->ReleaseAll();
      break;
    case InputType::Touch:
      err = touch_->Touch(ev.action, ev.pointer, ev.x, ev.y);
      break;
    case InputType::SystemAction:
      err = sysAction_->SystemAction(ev.action);
      break;
  }
  if (err) {
    reportError(base::Errorf("inputgate: inject event %#02x: %w", static_cast<int>(ev.type), err));
  }
}

void Gate::releaseLocked() {
  lostRelease_ = false;
  if (base::Error err = cfg_.injector->ReleaseAll()) {
    reportError(base::Errorf("inputgate: release all: %w", err));
  }
}

void Gate::reportError(const base::Error& err) {
  if (!cfg_.OnError) return;
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.OnError(err); }), "informs only");
}

void Gate::onSuspend() {
  suspEpoch_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (!closed_) releaseLocked();
}

void Gate::onRevoke(const SessionID& sid, const consent::Cap& cap) {
  if (sid != cfg_.SID || (cap != kep::CapInputControl && cap != kep::CapScreenView)) return;
  clearGrant();
  std::lock_guard lock(mu_);
  if (!closed_) releaseLocked();
}

void Gate::SetActive(bool active) {
  if (!active) leaveEpoch_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (closed_) return;
  active_ = active;
  activeNow_.store(active);
  if (!active) releaseLocked();
}

void Gate::SetMonitors(std::vector<capture::Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void Gate::Interrupt(inputgate::Interrupt) {
  std::lock_guard lock(mu_);
  if (!closed_) releaseLocked();
}

void Gate::Close() {
  leaveEpoch_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    active_ = false;
    activeNow_.store(false);
    shut_.store(true);
    for (auto& unreg : unregs_) {
      if (unreg) unreg();
    }
    unregs_.clear();
    releaseLocked();
  }
  flushAll();
}

// ---- drop audit ----

void Gate::record(const Reason& reason, int64_t count) {
  if (count <= 0 || cfg_.audit == nullptr) return;
  const Reason key = reason == ReasonNotActive ? ReasonInvalid : reason;
  std::lock_guard lock(auditMu_);
  if (auditDone_) return;
  auto it = aggs_.find(key);
  if (it == aggs_.end()) {
    aggregate agg;
    agg.start = cfg_.clock->Monotonic();
    agg.id = ++nextAgg_;
    std::weak_ptr<Gate> weak = weak_from_this();
    agg.timer = cfg_.clock->AfterFunc(cfg_.AuditInterval, [weak, key, id = agg.id] {
      if (auto g = weak.lock()) g->report(key, id);
    });
    it = aggs_.emplace(key, std::move(agg)).first;
  }
  it->second.count += static_cast<uint64_t>(count);
}

void Gate::report(const Reason& reason, uint64_t id) {
  Drop d;
  {
    std::lock_guard lock(auditMu_);
    auto it = aggs_.find(reason);
    if (it == aggs_.end() || it->second.id != id) return;
    d = Drop{cfg_.SID, reason, it->second.count, cfg_.clock->Monotonic() - it->second.start};
    aggs_.erase(it);
  }
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.audit->InputDropped(d); }),
                    "the outcome is not ours");
}

void Gate::flushAll() {
  if (cfg_.audit == nullptr) return;
  std::vector<Drop> drops;
  {
    std::lock_guard lock(auditMu_);
    auditDone_ = true;
    const base::Duration now = cfg_.clock->Monotonic();
    for (auto& [reason, agg] : aggs_) {
      if (agg.timer) agg.timer->Stop();
      drops.push_back(Drop{cfg_.SID, reason, agg.count, now - agg.start});
    }
    aggs_.clear();
  }
  std::sort(drops.begin(), drops.end(),
            [](const Drop& a, const Drop& b) { return a.reason.String() < b.reason.String(); });
  for (const Drop& d : drops) {
    base::IgnoreError(base::CatchPanicVoid([&] { cfg_.audit->InputDropped(d); }),
                      "the outcome is not ours");
  }
}

}  // namespace kestrova::inputgate
