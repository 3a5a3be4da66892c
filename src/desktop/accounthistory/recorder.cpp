#include <algorithm>
#include <exception>

#include "base/json.h"
#include "base/task.h"
#include "desktop/accounthistory/accounthistory.h"

namespace kestrova::accounthistory {

Recorder::Recorder(std::shared_ptr<Reporter> reporter, std::optional<base::Logger> log,
                   base::Clock& clock)
    : reporter_(std::move(reporter)),
      log_(log ? std::move(*log) : base::StderrLogger()),
      clock_(&clock) {}

void Recorder::start(std::string_view sid, std::string_view partner, std::string_view direction,
                     std::vector<std::string> caps) {
  std::lock_guard lock(mu_);
  if (sessions_.size() >= kMaxLive) return;
  live l;
  l.partner = std::string(partner);
  l.direction = std::string(direction);
  l.start = clock_->Now();
  for (auto& c : caps) {
    if (std::find(l.caps.begin(), l.caps.end(), c) == l.caps.end()) l.caps.push_back(c);
  }
  if (auto it = pending_.find(sid); it != pending_.end()) {
    l.transport = it->second;
    pending_.erase(it);
  } else if (direction == kOutgoing && viewerRelay_ && viewerRelay_()) {
    l.transport = std::string(kTURN);
  }
  sessions_.insert_or_assign(std::string(sid), std::move(l));
}

void Recorder::grant(std::string_view sid, std::string_view cap) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  auto& caps = it->second.caps;
  if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.emplace_back(cap);
}

void Recorder::SetTransport(std::string_view sid, std::string_view transport) {
  if (transport != kP2P && transport != kTURN) return;
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(sid); it != sessions_.end()) {
    it->second.transport = std::string(transport);
    return;
  }
  auto it = pending_.find(sid);
  if (it != pending_.end()) {
    it->second = std::string(transport);
    return;
  }
  while (pending_.size() >= kMaxLive) pending_.erase(pending_.begin());
  pending_.emplace(std::string(sid), std::string(transport));
}

void Recorder::end(std::string_view sid, std::string_view reason, base::Duration duration) {
  std::optional<live> l;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(sid); it != sessions_.end()) {
      l = std::move(it->second);
      sessions_.erase(it);
    }
    if (auto it = peers_.find(sid); it != peers_.end()) peers_.erase(it);
    if (auto it = pending_.find(sid); it != pending_.end()) pending_.erase(it);
  }
  if (!l) return;
  base::Time now = clock_->Now();
  Summary s;
  s.Partner = std::move(l->partner);
  s.Direction = std::move(l->direction);
  s.Granted = std::move(l->caps);
  if (duration >= base::nanoseconds(1)) {
    s.StartedAt = now - duration;
    s.Duration = duration;
  } else {
    s.StartedAt = l->start;
    s.Duration = now - l->start;
  }
  s.EndReason = std::string(reason);
  s.Transport = std::move(l->transport);
  // Never wait here: the taps run on the host's and the bridge's tasks.
  (void)jobs_.TrySend(std::move(s));  // not an error: a full queue already holds one
}

void Recorder::SetViewerRelayOnly(std::function<bool()> test) {
  std::lock_guard lock(mu_);
  viewerRelay_ = std::move(test);
}

void Recorder::SignedOut() {
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
    pending_.clear();
  }
  if (auto err = reporter_->Clear()) {
    log_.Warn("history: clearing the queue failed", {{"error", err}});
  }
}

void Recorder::Run(const base::Context& ctx) {
  for (;;) {
    auto s = jobs_.Recv(ctx);
    if (!s) return;
    handle(ctx, *s);
  }
}

void Recorder::handle(const base::Context& ctx, const Summary& s) {
  auto rec = BuildRecord(s.Partner, s.Direction, s.Granted, s.StartedAt, s.Duration, s.EndReason,
                         s.Transport);
  if (!rec) return;
  auto [queued, err] = reporter_->Enqueue(ctx, *rec);
  if (err) log_.Warn("history: queue failed", {{"error", err}});
  if (queued) Retry(ctx);
}

void Recorder::Retry(const base::Context& ctx) {
  auto [sent, err] = reporter_->Flush(ctx);
  (void)sent;
  if (err && !ctx.Done()) {
    // No debug level in the log: this is routine while offline, so it stays at info.
    log_.Info("history: send failed, will retry", {{"error", err}});
  }
}

void Recorder::observe(const std::function<void()>& fn) {
  if (auto err = base::CatchPanicVoid(fn)) {
    log_.Error("history: tap panicked", {{"panic", err}});
  }
}

void Recorder::hostEvent(const audit::Subject& subject, const audit::Event& event) {
  std::string_view name = event.EventName();
  const std::string& sid = subject.SID.value;
  if (name == "session.start") {
    start(sid, subject.PeerID.value, kIncoming, {});
  } else if (name == "perm.decision") {
    const auto* d = dynamic_cast<const audit::PermDecision*>(&event);
    if (d && (d->Decision.value == "allow_once" || d->Decision.value == "allow_session")) {
      grant(sid, d->Cap.value);
    }
  } else if (name == "session.end") {
    const auto* e = dynamic_cast<const audit::SessionEnd*>(&event);
    if (!e) return;
    uint64_t ms = std::min<uint64_t>(e->DurationMS, uint64_t{1} << 40);
    end(sid, e->Reason.value, base::milliseconds(static_cast<int64_t>(ms)));
  }
}

void Recorder::viewerEvent(std::string_view name, std::string_view payloadJSON) {
  if (name != "viewer.sas" && name != "viewer.accepted" && name != "viewer.rejected" &&
      name != "viewer.ended") {
    return;
  }
  auto v = base::ParseJSON(payloadJSON);
  if (!v || !v->IsObject()) return;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* m = v->FindExact(key);
    if (!m) return std::string();
    if (m->kind == base::JSONKind::kNull) return std::string();
    if (m->kind != base::JSONKind::kString) return std::nullopt;
    return m->text;
  };
  auto sid = text("sid");
  auto peer = text("peer_id");
  auto reason = text("reason");
  if (!sid || !peer || !reason || sid->empty()) return;
  std::vector<std::string> granted;
  if (const auto* g = v->FindExact("granted"); g && g->kind != base::JSONKind::kNull) {
    if (g->kind != base::JSONKind::kArray) return;
    for (const auto& item : g->items) {
      if (item.kind != base::JSONKind::kString) return;
      granted.push_back(item.text);
    }
  }
  if (name == "viewer.sas") {
    std::lock_guard lock(mu_);
    while (peers_.size() >= kMaxLive) peers_.erase(peers_.begin());
    peers_.insert_or_assign(*sid, *peer);
  } else if (name == "viewer.accepted") {
    std::string partner;
    {
      std::lock_guard lock(mu_);
      if (auto it = peers_.find(*sid); it != peers_.end()) partner = it->second;
    }
    if (!partner.empty()) start(*sid, partner, kOutgoing, std::move(granted));
  } else if (name == "viewer.rejected") {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(*sid); it != peers_.end()) peers_.erase(it);
  } else {
    end(*sid, *reason, base::Duration{0});
  }
}

// ---- Taps

base::Error TappedLog::Write(const base::Context& ctx, const audit::Subject& subject,
                             const audit::Event& event) {
  auto err = inner_->Write(ctx, subject, event);
  if (!err) rec_->observe([&] { rec_->hostEvent(subject, event); });
  return err;
}

std::shared_ptr<TappedLog> TapAudit(std::shared_ptr<AuditLog> log, std::shared_ptr<Recorder> rec) {
  return std::make_shared<TappedLog>(std::move(log), std::move(rec));
}

EmitFunc TapEmitter(EmitFunc emit, std::shared_ptr<Recorder> rec) {
  return [emit = std::move(emit), rec = std::move(rec)](std::string_view name,
                                                        const std::string& payload) {
    if (emit) emit(name, payload);
    rec->observe([&] { rec->viewerEvent(name, payload); });
  };
}

}  // namespace kestrova::accounthistory
