// Receiving one file from the viewer: offer, consent, destination, part file, data, verified
// store and mark.
//
// Ownership while finishing: once an upload is complete its finalising task owns the part
// file, the stored file and the data slot. An abort forced meanwhile (the service closing)
// only marks the upload ended and closes its channel; the finalising task looks at the state
// again after each step that changes the disk and, finding it ended, removes what it stored
// and reports nothing as stored.
#include <filesystem>

#include "agent/fs/xfer/xfer.h"
#include "agent/fs/xfer/xfer_internal.h"
#include "base/format.h"
#include "fsutil/fileops.h"
#include "fsutil/transient.h"

namespace kestrova::xfer {

using internal::state;
using internal::upload;

void Service::onOffer(const kep::CtlFileOffer& m) {
  constexpr std::string_view kType = kep::CtlFileOffer::kType;
  if (!admitTransfer(m.rid, m.xfer_id, kType)) return;
  const Limits l = limits();
  if (m.size > l.MaxFileSize) {
    endRID(m.rid);
    cfg_.peer->SendError(m.rid, kep::CodeTooLarge);
    return;
  }
  if (!countFile(l)) {
    endRID(m.rid);
    cfg_.peer->SendError(m.rid, kep::CodeQuota);
    return;
  }
  if (!spawn([this, m] {
        offer(m);
        endRID(m.rid);
      })) {
    endRID(m.rid);
    cfg_.peer->SendError(m.rid, kep::CodeRateLimited);
  }
}

void Service::offer(const kep::CtlFileOffer& m) {
  const danger::Class cls = danger::ClassifyName(m.name);
  std::string clsText = "other";
  if (cls == danger::ClassArchive) clsText = "archive";
  if (cls == danger::ClassMacro) clsText = "macro";
  if (cls == danger::ClassExecutable) clsText = "executable";

  consent::Scope scope{.Name = m.name, .Size = m.size, .SHA256 = m.sha256};
  PermRequest req{m.rid, kep::CapFileUpload, scope, "", consent::FileClass(clsText), false};
  auto dec = decide(req, consent::Action{kep::CapFileUpload, scope, false});
  if (!dec) {
    requestFailed(m.rid, kep::CtlFileOffer::kType, dec.error());
    return;
  }

  auto auditOffer = [&](const std::string& dest, const std::string& decision) {
    audit::FileOffer a;
    a.XferID = m.xfer_id;
    a.Name = m.name;
    a.Size = m.size < 0 ? 0 : static_cast<uint64_t>(m.size);
    a.SHA256 = internal::digestOf(m.sha256);
    a.Dest = dest;
    a.Decision = decision;
    record(a);
  };
  auto decide = [&](const consent::Decision& d) {
    kep::CtlFileDecision out;
    out.rid = m.rid;
    out.xfer_id = m.xfer_id;
    out.decision = d;
    send(out);
  };
  if (!dec->d.Allowed()) {
    auditOffer("", internal::asAuditDecision(internal::decisionOf(dec->d)));
    decide(dec->d == kep::DecisionTimeout ? kep::DecisionTimeout : kep::DecisionDeny);
    return;
  }
  if (dec->checkErr) {
    auditOffer("", "deny");
    decide(kep::DecisionDeny);
    return;
  }

  auto u = std::make_shared<upload>();
  u->s = this;
  u->id = m.xfer_id;
  u->name = m.name;
  u->size = m.size;
  u->offered = m.sha256;
  u->grant = dec->grant;
  auto [code, err] = u->prepare();
  if (!code.empty()) {
    auditOffer(u->dir, "deny");
    cfg_.peer->SendError(m.rid, code);
    audit::FileError fe;
    fe.XferID = m.xfer_id;
    fe.Code = code.String();
    record(fe);
    Event e;
    e.Kind = EventFailed;
    e.XferID = m.xfer_id;
    e.Name = m.name;
    e.Code = code;
    e.Err = err;
    emit(e);
    return;
  }
  auditOffer(u->dir, "allow_once");

  {
    std::unique_lock l(mu_);
    if (closed_) {
      l.unlock();
      u->discard();
      return;
    }
    ups_[u->id] = u;
  }
  if (base::Error err = upSlot_.Send(ctx_, 1)) {
    u->abortAs("session_end", {}, {}, false, true);
    return;
  }
  {
    std::lock_guard l(u->mu);
    if (u->st == state::ended) {
      (void)upSlot_.TryRecv();  // not an error: the token just taken goes back
      return;
    }
    u->slotTaken = true;
    u->armTimerLocked();
  }
  decide(kep::DecisionAllowOnce);
}

std::pair<kep::Code, base::Error> upload::prepare() {
  const Config& cfg = s->cfg_;
  std::string folder = grant.Dest();
  if (folder.empty()) {
    base::Result<std::string> d =
        std::unexpected(base::Error::New("xfer: default folder panicked"));
    if (base::Error err = base::CatchPanicVoid([&] { d = cfg.DefaultDir(); }); err) {
      d = std::unexpected(err);
    }
    if (!d) return {kep::CodeOSError, base::Errorf("default folder: %w", d.error())};
    std::string clean = std::filesystem::path(*d).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (base::Error err = cfg.Quarantine.EnsureDir(clean)) {
      return {kep::CodeOSError, base::Errorf("default folder %q: %w", clean, err)};
    }
    folder = clean;
  }
  dir = folder;

  base::Result<FreeSpaceInfo> fs = std::unexpected(base::Error::New("xfer: free space panicked"));
  if (base::Error err = base::CatchPanicVoid([&] { fs = cfg.FreeSpace(folder); }); err) {
    fs = std::unexpected(err);
  }
  if (!fs) return {kep::CodeOSError, fs.error()};
  if (!internal::enoughSpace(size, fs->free, fs->total)) return {kep::CodeDiskFull, {}};

  auto created = cfg.Quarantine.Create(folder, name);
  if (!created) {
    if (base::Is(created.error(), quarantine::ErrForbiddenDir) ||
        base::Is(created.error(), quarantine::ErrInvalidDir)) {
      return {kep::CodePermissionDenied, created.error()};
    }
    return {kep::CodeOSError, created.error()};
  }
  final = created->path;
  if (base::Error err = created->file.Close()) {
    base::IgnoreError(fsutil::RemoveFileIfExists(final),
                      "the placeholder is ours; nothing else to do");
    final.clear();
    return {kep::CodeOSError, err};
  }
  std::string pp = internal::partName(final, id);
  auto f = fsutil::File::Open(pp, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenExclusive,
                              0600);
  if (!f) {
    base::IgnoreError(fsutil::RemoveFileIfExists(final),
                      "the placeholder is ours; nothing else to do");
    final.clear();
    return {kep::CodeOSError, base::Errorf("create %q: %w", pp, f.error())};
  }
  partPath = pp;
  part.emplace(std::move(*f));
  hasher.emplace();
  return {};
}

void upload::discard() {
  std::optional<fsutil::File> p;
  std::string pp, fin;
  {
    std::lock_guard l(mu);
    st = state::ended;
    p = std::move(part);
    part.reset();
    pp = partPath;
    fin = final;
  }
  if (p) base::IgnoreError(p->Close(), "the file is removed next");
  if (!pp.empty())
    base::IgnoreError(fsutil::RemoveFileIfExists(pp), "best effort: nothing to report to");
  if (!fin.empty())
    base::IgnoreError(fsutil::RemoveFileIfExists(fin), "best effort, as the part file");
}

void upload::armTimerLocked() {
  // Activity only records its time; the timer, when it fires early, waits out the rest. This
  // keeps a timer re-arm off the path of every chunk.
  lastActive = s->cfg_.clock->Monotonic();
  if (timer) return;
  std::weak_ptr<upload> w = weak_from_this();
  timer = s->cfg_.clock->AfterFunc(s->cfg_.Inactivity, [ref = s->ref_, w] {
    Service* svc = ref->enter();
    if (svc == nullptr) return;
    if (auto u = w.lock()) {
      bool idle = false;
      {
        std::lock_guard l(u->mu);
        if (u->st != state::ended && u->st != state::finishing && u->timer) {
          const base::Duration quiet = svc->cfg_.clock->Monotonic() - u->lastActive;
          if (quiet >= svc->cfg_.Inactivity) {
            idle = true;
          } else {
            u->timer->Reset(svc->cfg_.Inactivity - quiet);
          }
        }
      }
      if (idle) u->abort("timeout", {}, {}, true);
    }
    ref->leave();
  });
}

void upload::onChunk(std::span<const uint8_t> data) {
  bool complete = false, progress = false;
  int64_t gotNow = 0;
  {
    std::unique_lock l(mu);
    if (st != state::active) return;
    if (!grant.Valid()) {
      l.unlock();
      abort("revoked", {}, {}, true);
      return;
    }
    if (got + static_cast<int64_t>(data.size()) > size) {
      l.unlock();
      abort("user", kep::CodeTooLarge);
      return;
    }
    if (base::Error err = part->WriteAll(data)) {
      l.unlock();
      abort("user", internal::isDiskFull(err) ? kep::CodeDiskFull : kep::CodeOSError, err);
      return;
    }
    hasher->Update(data);
    if (header.size() < internal::kHeaderBytes) {
      size_t n = std::min(internal::kHeaderBytes - header.size(), data.size());
      header.insert(header.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    }
    got += static_cast<int64_t>(data.size());
    gotNow = got;
    armTimerLocked();
    if (done && got == size) {
      st = state::finishing;
      owned = true;
      complete = true;
    } else {
      base::Duration now = s->cfg_.clock->Monotonic();
      if (now - lastProg >= internal::kProgressEvery) {
        lastProg = now;
        progress = true;
      }
    }
  }
  if (progress) {
    Event e;
    e.Kind = EventProgress;
    e.XferID = id;
    e.Done = gotNow;
    e.Upload = true;
    s->emit(e);
  }
  if (complete) s->spawnFinalize(shared_from_this());
}

void upload::onChannelClosed() {
  bool complete = false, missing = false;
  {
    std::lock_guard l(mu);
    if (st == state::active && done && got == size) {
      st = state::finishing;
      owned = true;
      complete = true;
    } else if (st == state::active && got < size) {
      missing = true;
    }
  }
  if (complete) {
    s->spawnFinalize(shared_from_this());
  } else if (missing) {
    abort("user");
  }
}

void upload::onDone(const kep::CtlFileDone& m) {
  {
    std::unique_lock l(mu);
    if (st == state::finishing || st == state::ended || done) return;
    done = m;
    if (st == state::pending && size != 0) return;
    if (m.size && *m.size != size) {
      l.unlock();
      abort("user", kep::CodeHashMismatch);
      return;
    }
    if (!((got == size && st == state::active) || size == 0)) return;
    st = state::finishing;
    owned = true;
  }
  s->spawnFinalize(shared_from_this());
}

bool upload::cancelByOwner() {
  {
    std::lock_guard l(mu);
    if (st == state::finishing || st == state::ended) return false;
    byOwner = true;
  }
  abort("user", {}, {}, true);
  return true;
}

void Service::spawnFinalize(std::shared_ptr<upload> u) {
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      wg_->Go([u](const base::Context&) -> base::Error {
        // A fault here must not cancel the other tasks of the group.
        base::IgnoreError(base::CatchPanicVoid([&] { u->finalize(); }),
                          "a fault must not cancel the group");
        return {};
      });
      return;
    }
  }
  u->giveUp("session_end", {}, {});
}

void upload::giveUp(const std::string& reason, const kep::Code& code, const base::Error& err) {
  bool ended = false;
  {
    std::lock_guard l(mu);
    ended = st == state::ended;
    owned = false;
  }
  if (!ended) {
    abortAs(reason, code, err, false, true);
    return;
  }
  // A forced abort marked it ended while it was ours: release what it left, report nothing.
  std::optional<fsutil::File> p;
  std::string pp, fin;
  bool slot = false;
  {
    std::lock_guard l(mu);
    p = std::move(part);
    part.reset();
    pp = partPath;
    fin = final;
    slot = slotTaken;
    slotTaken = false;
  }
  if (p) base::IgnoreError(p->Close(), "removed next");
  if (!pp.empty()) base::IgnoreError(fsutil::RemoveFileIfExists(pp), "nothing of it may stay");
  if (!fin.empty())
    base::IgnoreError(fsutil::RemoveFileIfExists(fin), "nothing of it may stay: best effort");
  if (slot)
    (void)s->upSlot_.TryRecv();  // not an error: frees a slot  // not an error: frees a slot
  s->unregisterUpload(this);
}

void upload::abortAs(const std::string& reason, const kep::Code& code, const base::Error& err,
                     bool notice, bool force) {
  ChannelPtr c;
  std::optional<fsutil::File> p;
  std::string pp, fin;
  bool slot = false, owner = false, finishing = false;
  {
    std::lock_guard l(mu);
    if (st == state::ended) return;
    if (st == state::finishing && !force) return;
    finishing = owned;
    st = state::ended;
    c = std::move(ch);
    ch.reset();
    if (timer) timer->Stop();
    owner = byOwner;
    if (!finishing) {
      // While finishing, the finalising task owns the files and the slot; it finds the upload
      // ended at its next step and removes them itself.
      if (part) p = std::move(part);
      part.reset();
      pp = partPath;
      fin = final;
      slot = slotTaken;
      slotTaken = false;
    }
  }
  if (c) base::IgnoreError(c->Close(), "the channel is being dropped either way");
  if (p) base::IgnoreError(p->Close(), "the part file is removed next");
  if (!pp.empty())
    base::IgnoreError(fsutil::RemoveFileIfExists(pp), "nothing of a failed upload stays");
  if (!fin.empty())
    base::IgnoreError(fsutil::RemoveFileIfExists(fin), "best effort, as the part file");
  if (slot) (void)s->upSlot_.TryRecv();  // not an error: frees a slot
  if (!finishing) s->unregisterUpload(this);

  if (!code.empty()) {
    s->fail(id, code, err);
    return;
  }
  Event e;
  e.Name = name;
  e.Upload = true;
  s->cancelled(id, reason, notice, owner, std::move(e));
}

void upload::finalize() {
  std::optional<kep::CtlFileDone> d;
  int64_t n = 0;
  std::array<uint8_t, 32> digest{};
  std::vector<uint8_t> head;
  {
    std::lock_guard l(mu);
    if (timer) timer->Stop();
    d = done;
    n = got;
    digest = hasher->Finish();
    head = header;
  }

  auto giveUp = [&](const kep::Code& code, const base::Error& err) {
    this->giveUp("user", code, err);
  };
  auto endedMeanwhile = [&] {
    std::lock_guard l(mu);
    return st == state::ended;
  };

  const std::string hex = internal::hexOf(digest);
  const bool verified = d && n == size && (!d->size || *d->size == n) &&
                        internal::equalFold(d->sha256, hex) &&
                        (offered.empty() || internal::equalFold(offered, hex));
  if (!verified) {
    giveUp(kep::CodeHashMismatch, {});
    return;
  }
  if (base::Error err = closePart()) {
    giveUp(kep::CodeOSError, err);
    return;
  }
  if (endedMeanwhile()) {
    giveUp({}, {});
    return;
  }
  if (base::Error err = fsutil::RetryTransient([&] { return fsutil::RenameFile(partPath, final); },
                                               *s->cfg_.clock)) {
    giveUp(kep::CodeOSError, err);
    return;
  }
  {
    // The part file is now the stored file: only the final name is left to remove.
    std::lock_guard l(mu);
    partPath.clear();
  }
  if (s->finalizeHook_) s->finalizeHook_("renamed");
  if (endedMeanwhile()) {
    giveUp({}, {});
    return;
  }
  auto mark = quarantine::Mark(final, s->cfg_.PeerID);
  if (!mark) {
    failUnmarked(mark.error());
    return;
  }
  if (s->finalizeHook_) s->finalizeHook_("marked");
  const danger::Assessment as = danger::Assess(name, head);
  if (!endStored()) {
    // Ended while marking: whoever ended it has reported it; the stored file goes.
    giveUp({}, {});
    return;
  }
  reportStored(n, digest, hex, *mark, as);
}

base::Error upload::closePart() {
  if (base::Error err = part->Sync()) return err;
  std::optional<fsutil::File> p;
  {
    std::lock_guard l(mu);
    p = std::move(part);
    part.reset();
  }
  return p ? p->Close() : base::Error();
}

void upload::failUnmarked(const base::Error& err) {
  base::IgnoreError(fsutil::RemoveFileIfExists(final), "an unmarked file must not stay");
  ChannelPtr c;
  bool slot = false, wasEnded = false;
  {
    std::lock_guard l(mu);
    wasEnded = st == state::ended;
    st = state::ended;
    c = std::move(ch);
    ch.reset();
    slot = slotTaken;
    slotTaken = false;
  }
  if (c) base::IgnoreError(c->Close(), "the upload failed; its channel goes with it");
  if (slot) (void)s->upSlot_.TryRecv();  // not an error: frees a slot
  s->unregisterUpload(this);
  if (!wasEnded) s->fail(id, kep::CodeOSError, err);
}

bool upload::endStored() {
  ChannelPtr c;
  bool slot = false, wasEnded = false;
  {
    std::lock_guard l(mu);
    wasEnded = st == state::ended;
    if (!wasEnded) {
      st = state::ended;
      c = std::move(ch);
      ch.reset();
      slot = slotTaken;
      slotTaken = false;
    }
  }
  if (wasEnded) return false;
  if (c) base::IgnoreError(c->Close(), "the data is in; the channel has done its work");
  if (slot) (void)s->upSlot_.TryRecv();  // not an error: frees a slot
  s->unregisterUpload(this);
  return true;
}

void upload::reportStored(int64_t n, const std::array<uint8_t, 32>& digest, const std::string& hex,
                          const quarantine::Result& mark, const danger::Assessment& as) {
  kep::CtlFileDone out;
  out.xfer_id = id;
  out.verified = true;
  out.status = kep::FileDoneStored;
  s->send(out);

  std::string q = internal::markName(mark);
  if (as.Mismatch) q += ".mismatch";
  audit::FileDone a;
  a.XferID = id;
  a.Direction = "viewer_to_host";
  a.Size = static_cast<uint64_t>(n);
  a.SHA256.bytes = digest;
  a.Path = final;
  a.Quarantine = q;
  s->record(a);

  Event e;
  e.Kind = EventReceived;
  e.XferID = id;
  e.Name = name;
  e.Path = final;
  e.Size = n;
  e.SHA256 = hex;
  e.Class = as.Class;
  e.Mismatch = as.Mismatch;
  e.Open = danger::Openable(as.Class);
  e.Mark = mark;
  s->emit(e);
}

}  // namespace kestrova::xfer
