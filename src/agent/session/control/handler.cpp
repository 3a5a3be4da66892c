// The handler's loop, its queues, the start and keepalive, violations, ending and closing.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/session/control/control.h"
#include "agent/session/control/control_internal.h"
#include "base/format.h"
#include "base/time.h"
#include "kep/control_overlay.h"
#include "kep/messages.h"

namespace kestrova::control {

using std::chrono::seconds;

namespace {

constexpr size_t kInboundCap = 64;
constexpr base::Duration kHelloTimeout = seconds(10);
constexpr base::Duration kPingEvery = seconds(5);
constexpr base::Duration kPongLost = seconds(20);
constexpr int kStrikeLimit = 3;
constexpr int kMaxNotes = 64;

// The features a host may offer, and the two that need a file service.
constexpr std::array<std::string_view, 16> kAdvertisable = {
    "video.h264", "input.v1",         "input.touch", "input.sysaction",
    "input.text", "input.keys.basic", "input.sas",   "clipboard.text",
    "audio.opus", "audio.mic",        "record.v1",   "cursor.v1",
    "overlay.v1", "chat.v1",          "fs.v1",       "file.v1",
};

}  // namespace

std::string_view String(AuditKind k) {
  static constexpr std::array<std::string_view, 15> names = {
      "unknown",        "bad_request",   "too_large",   "wrong_direction",   "duplicate_hello",
      "duplicate_rid",  "unknown_type",  "unsupported", "permission_denied", "rate_limited",
      "hello_rejected", "hello_timeout", "ping_lost",   "strike_limit",      "suppressed",
  };
  auto i = static_cast<size_t>(k);
  return i < names.size() ? names[i] : names[0];
}

base::Error NewScopeError(ScopeError se) {
  std::string text = "control: fs.browse scope: " + (se.Err ? se.Err.Text() : std::string());
  std::vector<base::Error> causes;
  if (se.Err) causes.push_back(se.Err);
  return base::Error::Typed(std::move(text), std::move(se), std::move(causes));
}

bool internal::knownType(std::string_view t) {
  return std::ranges::find(kep::kControlTypes, t) != kep::kControlTypes.end();
}

// ---- construction ----

base::Result<std::unique_ptr<Handler>> Handler::New(Config cfg) {
  if (!cfg.Send) return base::Fail(base::Error::New("control: Config.Send is required"));
  if (!cfg.policy) return base::Fail(base::Error::New("control: Config.Policy is required"));
  if (!cfg.screens) return base::Fail(base::Error::New("control: Config.Screens is required"));
  if (!cfg.video) return base::Fail(base::Error::New("control: Config.Video is required"));
  if (cfg.Proto.empty()) cfg.Proto = "kep/1";
  if (cfg.Features.empty()) cfg.Features = {kep::Feature("video.h264")};
  for (const kep::Feature& f : cfg.Features) {
    if (std::ranges::find(kAdvertisable, f.String()) == kAdvertisable.end()) {
      return base::Fail(base::Errorf("control: feature %q cannot be advertised yet", f.String()));
    }
  }
  if (kep::HasFeature(cfg.Features, "chat.v1") && !cfg.chat) {
    return base::Fail(base::Error::New("control: chat.v1 needs Config.Chat"));
  }
  if (kep::HasFeature(cfg.Features, "overlay.v1") && !cfg.overlay) {
    return base::Fail(base::Error::New("control: overlay.v1 needs Config.Overlay"));
  }
  if ((kep::HasFeature(cfg.Features, "fs.v1") || kep::HasFeature(cfg.Features, "file.v1")) &&
      !cfg.files) {
    return base::Fail(base::Error::New("control: fs.v1 and file.v1 need Config.Files"));
  }
  if (!cfg.clock) cfg.clock = &base::SystemClock();
  if (cfg.App.name.empty()) cfg.App = kep::AppInfo{"kestrova", "0.0.0", "unknown"};
  std::unique_ptr<Handler> h(new Handler(std::move(cfg)));
  kep::CtlHello hello;
  hello.proto = h->cfg_.Proto;
  hello.role = kep::RoleHost;
  hello.features = h->advertised();
  hello.app = h->cfg_.App;
  if (auto b = kep::MarshalControl(hello); !b) {
    return base::Fail(base::Errorf("control: host hello: %w", b.error()));
  }
  return h;
}

Handler::Handler(Config cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  calloutCtx_ = base::WithValue(ctx_, internal::scope{this, false});
  sendCtx_ = base::WithValue(ctx_, internal::scope{this, true});
  std::tie(done_, closeDone_) = base::WithCancel(base::Context::Background());
  std::tie(loopDone_, closeLoopDone_) = base::WithCancel(base::Context::Background());
  link_ = std::make_shared<internal::link>();
  link_->h = this;
  loopTask_ = std::make_unique<base::TaskGroup>();
  requests_ = std::make_unique<base::TaskGroup>(ctx_);
}

Handler::~Handler() {
  Close(base::Context::Background());
  std::lock_guard lock(link_->mu);
  link_->h = nullptr;
}

// ---- public operations ----

base::Error Handler::Open() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_ || quit_) {
      return base::Error::New("control: handler already opened or closed");
    }
    started_ = true;
  }
  unsubscribe_ = cfg_.policy->Subscribe([l = link_](const consent::Event& ev) {
    std::lock_guard lock(l->mu);
    if (l->h) l->h->onEvent(ev);
  });
  start();
  loopTask_->Go([this](const base::Context&) {
    loop();
    return base::Error();
  });
  return {};
}

void Handler::HandleMessage(std::string_view data) {
  internal::inboundItem item;
  if (data.size() > kep::kControlMaxMessage) {
    item.tooLarge = true;
  } else {
    item.data.assign(data);
  }
  std::unique_lock lock(mu_);
  if (!started_ || closed_ || quit_) return;
  cv_.wait(lock, [&] { return inbound_.size() < kInboundCap || quit_ || closed_; });
  if (quit_ || closed_) return;
  inbound_.push_back(std::move(item));
  cv_.notify_all();
}

bool Handler::HandleClose() {
  std::lock_guard lock(mu_);
  if (!started_) return false;
  // A handler that has already finished (a viewer's "session.end" handled just before the close
  // came in) or is being closed keeps the end it has: the close adds nothing to decide.
  if (closed_ || quit_) return true;
  // Past the queue's bound: nothing more arrives after a close, and it must not be lost.
  inbound_.push_back(internal::inboundItem{.channelClosed = true});
  cv_.notify_all();
  return true;
}

bool Handler::EndedByClose() {
  std::lock_guard lock(mu_);
  return endedByClose_;
}

kep::EndReason Handler::Reason() {
  std::lock_guard lock(mu_);
  return reason_;
}

base::Error Handler::End(const base::Context& ctx, const kep::EndReason& reason) {
  if (!reason.Valid()) return base::Errorf("control: invalid end reason %q", reason.String());
  return call(ctx, [&]() -> base::Error {
    if (ending_) return ErrCallFromSend;
    end(reason);
    return {};
  });
}

void Handler::Close(const base::Context& ctx) {
  bool opened;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
    opened = started_;
  }
  // From the loop task waiting would be waiting for itself; the loop ends after this step.
  if (scopeOf(ctx) || onLoop()) return;
  if (opened) {
    // Tasks return no errors.
    base::IgnoreError(loopTask_->Wait(), "the loop task returns no error");
    base::IgnoreError(requests_->Wait(), "request tasks return no error");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    reason_ = kep::EndHostClosed;
  }
  cancel_();
  closeDone_();
}

void Handler::RefreshScreenInfo() {
  post([this] {
    if (peerHello_ && !ended_) sendScreenInfo();
  });
}

void Handler::RefreshFeatures() {
  post([this] { onRefreshFeatures(); });
}

bool Handler::Negotiated(const kep::Feature& f) {
  std::lock_guard lock(mu_);
  return negotiated_.contains(f.String());
}

void Handler::SendBadRequest(std::optional<int64_t> rid) { SendError(rid, kep::CodeBadRequest); }

void Handler::SendError(std::optional<int64_t> rid, const kep::Code& code) {
  post([this, rid, code] {
    if (peerHello_ && !ended_) replyError(rid, code);
  });
}

void Handler::AddStrike(AuditKind kind, std::string_view type, const kep::Code& code) {
  post([this, kind, type = std::string(type), code] {
    if (peerHello_ && !ended_) strikeWith(kind, type, std::nullopt, code, !code.empty());
  });
}

void Handler::Report(AuditKind kind, std::string_view type, const kep::Code& code) {
  post([this, kind, type = std::string(type), code] {
    if (!peerHello_ || ended_) return;
    note(kind, type, std::nullopt, code);
    if (!code.empty()) replyError(std::nullopt, code);
  });
}

base::Error Handler::SendMessage(const base::Context& ctx, const kep::ControlMessage& m) {
  // The caller waits for the result, so the loop may use m by reference.
  return call(ctx, [&]() -> base::Error {
    if (!peerHello_) return ErrNotNegotiated;
    return sendErr(m);
  });
}

base::Error Handler::SendChat(const base::Context& ctx, std::string id, std::string text,
                              int64_t ts) {
  return call(ctx, [&]() -> base::Error {
    if (!peerHello_ || !inForce("chat.v1")) return ErrNotNegotiated;
    kep::CtlChatMsg m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.ts = ts;
    return sendErr(m);
  });
}

base::Error Handler::SendOverlayState(const base::Context& ctx, bool enabled) {
  return call(ctx, [&]() -> base::Error {
    if (!peerHello_ || !inForce("overlay.v1")) return ErrNotNegotiated;
    kep::CtlOverlayState m;
    m.enabled = enabled;
    return sendErr(m);
  });
}

// ---- loop machinery ----

bool Handler::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!started_ || closed_) return false;
  posts_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

void internal::link::post(void (Handler::*fn)()) {
  std::lock_guard lock(mu);
  // Refused after teardown: nothing is left to do.
  if (h) (void)h->post([h = h, fn] { (h->*fn)(); });  // not an error: refused once torn down
}

const internal::scope* Handler::scopeOf(const base::Context& ctx) const {
  const auto* s = ctx.Value<internal::scope>();
  return s && s->h == this ? s : nullptr;
}

namespace {

// One synchronous call handed to the loop. The caller's closure refers to the caller's frame,
// so once the caller has given up the loop must not start it, and once the loop has started it
// the caller waits for it to finish.
struct callSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false, abandoned = false, finished = false;
  base::Error result;
  void wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

}  // namespace

base::Error Handler::call(const base::Context& ctx, std::function<base::Error()> fn) {
  if (const internal::scope* s = scopeOf(ctx)) {
    if (s->sending) return ErrCallFromSend;
    if (ended_) return ErrClosed;
    return fn();
  }
  // A collaborator on the loop that calls with a context of its own (the file service sends
  // from inside Files::Handle) would otherwise wait for the very step it runs in.
  if (onLoop()) {
    if (inSend_) return ErrCallFromSend;
    if (ended_) return ErrClosed;
    return fn();
  }
  auto slot = std::make_shared<callSlot>();
  if (!post([slot, fn = std::move(fn)] {
        {
          std::lock_guard lock(slot->mu);
          if (slot->abandoned) return;
          slot->taken = true;
        }
        base::Error r = base::CatchPanic(fn);
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
        slot->finished = true;
        slot->cv.notify_all();
      })) {
    return ErrClosed;
  }
  base::OnDoneGuard onCtx(ctx, [slot] { slot->wake(); });
  base::OnDoneGuard onLoopDone(loopDone_, [slot] { slot->wake(); });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(
      lock, [&] { return slot->finished || (!slot->taken && (ctx.Done() || loopDone_.Done())); });
  if (slot->finished) return slot->result;
  slot->abandoned = true;
  // The loop tore down without running it, or the caller stopped waiting first.
  if (loopDone_.Done()) return ErrClosed;
  return ctx.Err();
}

bool Handler::quitting() {
  std::lock_guard lock(mu_);
  return quit_;
}

void Handler::loop() {
  loopThread_.store(std::this_thread::get_id());
  for (;;) {
    if (ended_) break;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_ || !posts_.empty() || !inbound_.empty(); });
    if (quit_) break;
    busy_ = true;
    if (!posts_.empty()) {
      std::vector<std::function<void()>> fns = std::move(posts_);
      posts_.clear();
      lock.unlock();
      runQueue(std::move(fns));
    } else {
      internal::inboundItem item = std::move(inbound_.front());
      inbound_.pop_front();
      cv_.notify_all();  // room for a waiting HandleMessage
      lock.unlock();
      // A fault in a collaborator drops the message, not the session.
      base::IgnoreError(base::CatchPanicVoid([&] { inbound(std::move(item)); }),
                        "loses the message, not the session");
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  teardown();
}

void Handler::runQueue(std::vector<std::function<void()>> fns) {
  for (auto& fn : fns) {
    if (ended_ || quitting()) return;
    base::IgnoreError(base::CatchPanicVoid(fn), "a faulting closure is dropped");
  }
}

void Handler::teardown() {
  {
    std::lock_guard lock(link_->mu);
    link_->h = nullptr;
  }
  if (helloTimer_) helloTimer_->Stop();
  if (pingTimer_) pingTimer_->Stop();
  if (unsubscribe_)
    base::IgnoreError(base::CatchPanicVoid(unsubscribe_), "nothing to do on a fault");
  cancel_();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    posts_.clear();
    inbound_.clear();
    if (reason_.empty()) reason_ = kep::EndHostClosed;
    busy_ = false;
    cv_.notify_all();
  }
  closeDone_();
  closeLoopDone_();
  loopThread_.store(std::thread::id());
}

base::Error Handler::sendErr(const kep::ControlMessage& m) {
  if (ended_ || quitting()) return ErrClosed;
  auto b = kep::MarshalControl(m);
  if (!b) return base::Errorf("encode %s: %w", m.ControlType(), b.error());
  inSend_ = true;
  base::Error err = base::CatchPanic([&] { return cfg_.Send(sendCtx_, *b); });
  inSend_ = false;
  if (err) {
    if (!quitting()) finish(kep::EndError);
    return base::Errorf("send %s: %w", m.ControlType(), err);
  }
  return {};
}

std::vector<kep::Feature> Handler::advertised() {
  if (!cfg_.Advertised) return cfg_.Features;
  std::vector<kep::Feature> offered;
  // A faulting feature function offers nothing.
  base::IgnoreError(base::CatchPanicVoid([&] { offered = cfg_.Advertised(); }), "offers nothing");
  std::vector<kep::Feature> out;
  for (const kep::Feature& f : offered) {
    if (kep::HasFeature(cfg_.Features, f) && !kep::HasFeature(out, f)) out.push_back(f);
  }
  return out;
}

void Handler::setEffective(std::set<std::string> features) {
  effective_ = features;
  std::lock_guard lock(mu_);
  negotiated_ = std::move(features);
}

void Handler::start() {
  lastPong_ = helloSent_ = clock_->Monotonic();
  kep::CtlHello hello;
  hello.proto = cfg_.Proto;
  hello.role = kep::RoleHost;
  hello.features = advertised();
  hello.app = cfg_.App;
  if (sendErr(hello)) return;  // the failed send finished the handler
  helloTimer_ =
      clock_->AfterFunc(kHelloTimeout, [l = link_] { l->post(&Handler::onHelloTimeout); });
  armPing();
}

void Handler::armPing() {
  pingTimer_ = clock_->AfterFunc(kPingEvery, [l = link_] { l->post(&Handler::onPingTick); });
}

void Handler::onHelloTimeout() {
  if (ended_ || peerHello_) return;
  record({.Kind = AuditHelloTimeout});
  end(kep::EndError);
}

void Handler::onPingTick() {
  if (ended_) return;
  base::Duration now = clock_->Monotonic();
  if (peerHello_) {
    if (now - lastPong_ >= kPongLost) {
      record({.Kind = AuditPingLost});
      finish(kep::EndTimeout);
      return;
    }
  } else if (now - helloSent_ >= kHelloTimeout) {
    onHelloTimeout();
    return;
  }
  kep::CtlPing ping;
  ping.ts = base::UnixMilli(clock_->Now());
  if (sendErr(ping)) return;
  armPing();
}

// ---- violations ----

void Handler::record(AuditEvent ev) {
  if (!cfg_.audit) return;
  ev.SID = cfg_.SID;
  if (!internal::knownType(ev.Type)) ev.Type.clear();
  // A faulting sink loses the record, not the session.
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.audit->Record(ev); }),
                    "loses the record, not the session");
}

void Handler::note(AuditKind kind, std::string_view type, std::optional<int64_t> rid,
                   const kep::Code& code) {
  ++notes_;
  if (notes_ <= kMaxNotes) {
    record({.Kind = kind, .Type = std::string(type), .RID = rid, .Code = code});
  } else if (!suppressed_) {
    suppressed_ = true;
    record({.Kind = AuditSuppressed});
  }
}

void Handler::strikeWith(AuditKind kind, std::string_view type, std::optional<int64_t> rid,
                         const kep::Code& code, bool reply) {
  ++strikes_;
  record({.Kind = kind, .Type = std::string(type), .RID = rid, .Code = code, .Strike = strikes_});
  if (reply) replyError(rid, code);
  if (strikes_ >= kStrikeLimit) {
    record({.Kind = AuditStrikeLimit, .Strike = strikes_});
    end(kep::EndError);
  }
}

void Handler::replyError(std::optional<int64_t> rid, const kep::Code& code) {
  kep::CtlError e;
  e.rid = rid;
  e.code = code;
  e.message = code.String();
  // A failed send has already finished the handler; there is no one else to tell.
  base::IgnoreError(sendErr(e), "a failed send finished the handler");
}

void Handler::end(const kep::EndReason& reason) {
  if (ended_ || ending_ || quitting()) return;
  ending_ = true;
  kep::CtlSessionEnd m;
  m.reason = reason;
  if (auto b = kep::MarshalControl(m)) {
    // The session ends whether or not the viewer hears about it.
    inSend_ = true;
    base::IgnoreError(base::CatchPanic([&] { return cfg_.Send(sendCtx_, *b); }),
                      "the session ends either way");
    inSend_ = false;
  }
  finish(reason);
  ending_ = false;
}

void Handler::finish(const kep::EndReason& reason) {
  if (ended_) return;
  ended_ = true;
  std::lock_guard lock(mu_);
  reason_ = reason;
}

// ---- features and consent events ----

void Handler::onRefreshFeatures() {
  if (!peerHello_ || ended_ || !cfg_.Advertised) return;
  std::vector<kep::Feature> adv = advertised();
  std::set<std::string> now;
  for (const kep::Feature& f : viewerFeatures_) {
    if (kep::HasFeature(cfg_.Features, f) && kep::HasFeature(adv, f)) now.insert(f.String());
  }
  setEffective(std::move(now));
  if (adv == sentFeatures_) return;
  sentFeatures_ = adv;
  auto st = cfg_.policy->State(cfg_.SID);
  if (!st) return;
  kep::CtlPermState m = internal::permStateMsg(*st);
  m.features = std::move(adv);
  base::IgnoreError(sendErr(m), "a failed send finished the handler");
}

void Handler::onEvent(const consent::Event& ev) {
  if (ev.Kind != consent::EventSuspension && !(ev.SID == cfg_.SID)) return;
  (void)post([this, ev] { onEngineEvent(ev); });  // not an error: refused once torn down
}

void Handler::onEngineEvent(const consent::Event& ev) {
  if (ended_) return;
  if (ev.Kind == consent::EventEnded) {
    end(ev.endReason);
    return;
  }
  if (!peerHello_) return;
  switch (ev.Kind) {
    case consent::EventSuspension:
      sendSuspend(cfg_.policy->Suspension());
      break;
    case consent::EventState:
      (void)sendPermState(false);  // not an error: a failed send finished the handler
      break;
    case consent::EventRevoked:
      sendRevoked(ev.cap);
      break;
    default:
      break;
  }
}

}  // namespace kestrova::control
