#include <algorithm>
#include <set>
#include <utility>

#include "agent/audit/events.h"
#include "base/task.h"
#include "desktop/host/extratrust.h"
#include "desktop/host/extratrust_internal.h"
#include "kep/b64u.h"

namespace kestrova::host {

// Counts "file.done" per session on the way to the real writer.
class countingWriter final : public session::AuditWriter {
 public:
  countingWriter(ExtraTrust* et, session::AuditWriter* next) : et_(et), next_(next) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    if (event.EventName() == "file.done" && !subject.SID.empty()) et_->countFile(subject.SID.value);
    if (next_ == nullptr) return {};
    return next_->Write(ctx, subject, event);
  }

 private:
  ExtraTrust* et_;
  session::AuditWriter* next_;
};

std::unique_ptr<session::AuditWriter> ExtraTrust::CountingAudit(session::AuditWriter* next) {
  return std::make_unique<countingWriter>(this, next);
}

void ExtraTrust::countFile(const std::string& sid) {
  std::lock_guard lock(mu_);
  ++files_[sid];
}

void ExtraTrust::Run(const base::Context& ctx) {
  while (!clock_->Sleep(ctx, kExtraSweep)) {
    // A sweep that throws is reported and the watch goes on: the next tick checks again.
    if (base::Error err = base::CatchPanicVoid([this] { sweep(); })) {
      log_.Error("extra trust: sweep failed", {{"err", err}});
    }
  }
}

base::Result<identity::TrustRecord> ExtraTrust::readWatched() {
  if (!store_) return base::Fail(ErrExtraNotReady);
  std::string vanished;
  base::Result<identity::TrustRecord> rec;
  {
    std::lock_guard seen(seenMu_);
    rec = store_->Load();
    if (!rec) return rec;
    if (rec->Binding) {
      seenPeer_ = rec->Binding->PeerID;
    } else if (!seenPeer_.empty()) {
      vanished = std::exchange(seenPeer_, {});
    }
  }
  if (!vanished.empty()) {
    // Our own removals forget the peer first, so this binding went some other way (its file
    // was deleted): the user took the trust back.
    settingsChange(vanished, "extra_trust.revoke", "user");
    audit::TrustRevoke ev;
    ev.Reason = audit::Code("revoke");
    ev.By = audit::Actor("user");
    audit(vanished, {}, ev);
    if (notify_) notify_(kExtraRevoked, vanished, "");
  }
  return rec;
}

void ExtraTrust::sweep() {
  auto h = host();
  if (!h) return;
  const base::Time now = clock_->Now();
  const int64_t nowMs = base::UnixMilli(now);

  // Counts that exist before the snapshot belong to sessions that had started by then, so one
  // of them missing from the snapshot has ended.
  std::vector<std::string> countedBefore;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, n] : files_) countedBefore.push_back(sid);
  }

  auto rec = readWatched();
  const identity::ExtraTrustBinding* b = rec && rec->Binding ? &*rec->Binding : nullptr;
  const bool holds = b != nullptr && b->Enabled && nowMs < b->ExpiresMs;

  std::set<std::string> running, live;
  for (const auto& s : h->Sessions()) {
    const std::string sid = kep::EncodeB64u(s.SID);
    running.insert(sid);
    if (!s.ExtraTrust) continue;
    live.insert(sid);

    std::string_view reason;
    if (s.RevocationInvalid || s.RevocationUnknown) {
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = endNoted_.insert(sid).second;
      }
      if (first) {
        audit::TrustRefused ev;
        ev.Reason = audit::Code("revoked");
        audit(s.PeerID, {}, ev);
      }
      reason = kep::EndRevoked.String();
    } else if (!(holds && b->PeerID == s.PeerID && b->Key.size() == s.PeerKey.size() &&
                 std::equal(b->Key.begin(), b->Key.end(), s.PeerKey.begin()))) {
      reason = b != nullptr && nowMs >= b->ExpiresMs ? kep::EndTimeout.String()
                                                     : kep::EndRevoked.String();
    }
    if (!reason.empty()) {
      if (base::Error err = h->EndSession(reason, s.SID)) {
        log_.Info("extra trust: end session", {{"err", err}});
      }
    }

    // The notice names the binding only when it is this computer's.
    const bool ours = b != nullptr && b->PeerID == s.PeerID;
    std::lock_guard lock(mu_);
    if (!tracked_.contains(sid)) {
      tracked t;
      t.name = ours ? internal::displayName(b->Name) : std::string();
      t.peerID = s.PeerID;
      t.startMs = nowMs;
      if (ours) t.rights = b->Rights;
      tracked_.emplace(sid, std::move(t));
    }
  }

  for (auto& [sid, t] : takeEnded(live, running, countedBefore)) summarizeEnded(sid, t, nowMs);
}

std::vector<std::pair<std::string, ExtraTrust::tracked>> ExtraTrust::takeEnded(
    const std::set<std::string>& live, const std::set<std::string>& running,
    const std::vector<std::string>& countedBefore) {
  std::vector<std::pair<std::string, tracked>> ended;
  std::lock_guard lock(mu_);
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    endNoted_.erase(it->first);
    ended.emplace_back(it->first, std::move(it->second));
    it = tracked_.erase(it);
  }
  // Sessions never trusted have their counts taken by nobody: forget them once gone.
  for (const auto& sid : countedBefore) {
    if (running.contains(sid) || tracked_.contains(sid)) continue;
    if (std::any_of(ended.begin(), ended.end(), [&](const auto& e) { return e.first == sid; })) {
      continue;
    }
    files_.erase(sid);
  }
  return ended;
}

void ExtraTrust::summarizeEnded(const std::string& sid, const tracked& t, int64_t nowMs) {
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(sid); it != files_.end()) {
      count = it->second;
      files_.erase(it);
    }
  }
  identity::TrustNotice n;
  n.SID = sid;
  n.PeerID = t.peerID;
  n.Name = t.name;
  n.StartMs = t.startMs;
  n.EndMs = nowMs;
  n.Rights = t.rights;
  n.Files = count;
  if (base::Error err = store_->Update([&](identity::TrustRecord& r) -> base::Error {
        r.Pending.push_back(n);
        return {};
      })) {
    log_.Error("extra trust: summary not saved", {{"err", err}});
  }
  audit::TrustSessionEnd ev;
  ev.Files = static_cast<uint64_t>(count);
  ev.DurationMS = nowMs > t.startMs ? static_cast<uint64_t>(nowMs - t.startMs) : 0;
  audit(t.peerID, sid, ev);
  if (notify_) notify_(kExtraEnded, t.peerID, t.name);
}

base::Result<ExtraTrustView> ExtraTrust::View() {
  ExtraTrustView v;
  auto rec =
      store_ ? store_->Load() : base::Result<identity::TrustRecord>(base::Fail(ErrExtraNotReady));
  if (!rec) {
    v.Unreadable = true;
  } else {
    if (rec->Binding) {
      const auto& b = *rec->Binding;
      v.Binding = ExtraBindingView{b.PeerID, b.Name, b.Enabled, b.ExpiresMs, b.Rights};
    }
    v.Pending = rec->Pending;
    v.PendingDropped = rec->Dropped;
  }
  if (auto h = host()) {
    for (const auto& s : h->Sessions()) {
      if (s.ExtraTrust) {
        v.Connected = true;
      } else if (s.Active) {
        v.Candidates.push_back({kep::EncodeB64u(s.SID), s.PeerID, s.ViewerName});
      }
    }
  }
  return v;
}

std::string ExtraTrust::BindingName(std::string_view peerID) {
  if (!store_) return {};
  auto rec = store_->Load();
  if (!rec || !rec->Binding || rec->Binding->PeerID != peerID) return {};
  return internal::displayName(rec->Binding->Name);
}

namespace internal {

void sweepNow(ExtraTrust& et) { et.sweep(); }

size_t heldFileCounts(ExtraTrust& et) {
  std::lock_guard lock(et.mu_);
  return et.files_.size();
}

}  // namespace internal

}  // namespace kestrova::host
