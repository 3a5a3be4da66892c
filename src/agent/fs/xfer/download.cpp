// Sending one file of this computer to the viewer: resolve, verified open, consent, then the
// data on a file channel of our own, paced, hashed, and delivered once the viewer confirms the
// digest. The grant is checked before every chunk and the file must not change meanwhile.
#include <filesystem>

#include "agent/fs/xfer/xfer.h"
#include "agent/fs/xfer/xfer_internal.h"
#include "base/format.h"

namespace kestrova::xfer {

using internal::download;
using internal::state;

namespace internal {

bool unchanged(fsutil::Node& f, const fsutil::NodeInfo& was) {
  auto now = f.Stat();
  // Whole seconds miss a rewrite within the second, and a writer can set the modification time
  // back; the change time moves with every write and cannot be set.
  return now && now->size == was.size && now->mtime == was.mtime &&
         now->mtime_nsec == was.mtime_nsec && now->ctime == was.ctime &&
         now->ctime_nsec == was.ctime_nsec && now->dev == was.dev && now->ino == was.ino;
}

}  // namespace internal

namespace {

// How the consent prompt names the kind of file called base.
consent::FileClass downloadClassOf(const std::string& base) {
  const danger::Class cls = danger::ClassifyName(base);
  std::string clsText = "other";
  if (cls == danger::ClassArchive) clsText = "archive";
  if (cls == danger::ClassMacro) clsText = "macro";
  if (cls == danger::ClassExecutable) clsText = "executable";
  return consent::FileClass(clsText);
}

}  // namespace

void Service::onRequest(const kep::CtlFileRequest& m) {
  constexpr std::string_view kType = kep::CtlFileRequest::kType;
  if (!admitTransfer(m.rid, m.xfer_id, kType)) return;
  const Limits l = limits();
  if (!countFile(l)) {
    endRID(m.rid);
    cfg_.peer->SendError(m.rid, kep::CodeQuota);
    return;
  }
  if (!spawn([this, m, l] {
        request(m, l);
        endRID(m.rid);
      })) {
    endRID(m.rid);
    cfg_.peer->SendError(m.rid, kep::CodeRateLimited);
  }
}

void Service::request(const kep::CtlFileRequest& m, Limits lim) {
  auto auditReq = [&](const std::string& path, int64_t size, const std::string& decision) {
    audit::FileRequest a;
    a.XferID = m.xfer_id;
    a.Path = path;
    a.Size = size < 0 ? 0 : static_cast<uint64_t>(size);
    a.Decision = decision;
    record(a);
  };
  // Sensitive and network locations are not refused here: they reach the consent prompt.
  auto r = cfg_.FS->Resolve(ctx_, m.path, [](const canon::Resolved&) { return base::Error(); });
  if (!r) {
    auditReq(internal::truncate(m.path, internal::kAuditPathMax), 0, "deny");
    cfg_.peer->SendError(m.rid, kep::Code(canon::ErrorCode(r.error())));
    return;
  }
  auto f = cfg_.FS->Open(ctx_, *r);
  if (!f) {
    cfg_.peer->SendError(m.rid, kep::Code(canon::ErrorCode(f.error())));
    return;
  }
  auto info = f->Stat();
  if (!info || info->type != fsutil::NodeType::kRegular) {
    cfg_.peer->SendError(m.rid, kep::CodeOSError);
    return;
  }
  if (info->size > lim.MaxFileSize) {
    cfg_.peer->SendError(m.rid, kep::CodeTooLarge);
    return;
  }
  const std::string base = std::filesystem::path(r->Path).filename().string();
  consent::Scope scope{.Path = r->Path, .Size = info->size, .MTime = info->mtime};
  PermRequest req{m.rid, kep::CapFileDownload, scope, "", downloadClassOf(base), r->Network};
  auto dec = decide(req, consent::Action{kep::CapFileDownload, scope, r->Network});
  if (!dec) {
    requestFailed(m.rid, kep::CtlFileRequest::kType, dec.error());
    return;
  }
  auto decideMsg = [&](const consent::Decision& d, std::optional<int64_t> size) {
    kep::CtlFileDecision out;
    out.rid = m.rid;
    out.xfer_id = m.xfer_id;
    out.decision = d;
    out.size = size;
    send(out);
  };
  if (!dec->d.Allowed()) {
    const bool timeout = dec->d == kep::DecisionTimeout;
    auditReq(r->Path, info->size, timeout ? "timeout" : "deny");
    decideMsg(timeout ? kep::DecisionTimeout : kep::DecisionDeny, std::nullopt);
    return;
  }
  if (dec->checkErr) {
    auditReq(r->Path, info->size, "deny");
    decideMsg(kep::DecisionDeny, std::nullopt);
    return;
  }
  if (!internal::unchanged(*f, *info)) {
    auditReq(r->Path, info->size, "deny");
    cfg_.peer->SendError(m.rid, kep::CodeChanged);
    return;
  }
  auditReq(r->Path, info->size, "allow_once");

  auto [dctx, dcancel] = base::WithCancel(ctx_);
  auto d = std::make_shared<download>();
  d->s = this;
  d->id = m.xfer_id;
  d->path = r->Path;
  d->f = std::move(*f);
  d->size = info->size;
  d->ctx = dctx;
  d->cancel = dcancel;
  // Only this task reads the file, so only this task closes it, on every way out.
  struct closer {
    download* d;
    ~closer() { d->f.Close(); }
  } closeFile{d.get()};
  if (!d->enlist()) return;
  decideMsg(kep::DecisionAllowOnce, info->size);
  d->send(*info, dec->grant);
}

bool download::enlist() {
  {
    std::unique_lock l(s->mu_);
    if (s->closed_) {
      l.unlock();
      abort("session_end");
      return false;
    }
    s->downs_[id] = shared_from_this();
  }
  if (base::Error err = s->dnSlot_.Send(ctx, 1)) {
    abort("session_end");
    return false;
  }
  std::lock_guard l(mu);
  if (st == state::ended) {
    (void)s->dnSlot_.TryRecv();  // not an error: the token just taken goes back
    return false;
  }
  slotTaken = true;
  return true;
}

std::string download::baseName() const { return std::filesystem::path(path).filename().string(); }

ChannelPtr download::openChannel() {
  base::Result<ChannelPtr> created = std::unexpected(base::Error::New("xfer: channels panicked"));
  if (base::Error err =
          base::CatchPanicVoid([&] { created = s->cfg_.channels->CreateFileChannel(id); });
      err) {
    created = std::unexpected(err);
  }
  if (!created) {
    abort("user", kep::CodeOSError, created.error());
    return nullptr;
  }
  ChannelPtr c = *created;
  {
    std::unique_lock l(mu);
    if (st == state::ended) {
      l.unlock();
      base::IgnoreError(c->Close(), "nobody will use it");
      return nullptr;
    }
    ch = c;
    st = state::active;
  }
  Event started;
  started.Kind = EventStarted;
  started.XferID = id;
  started.Name = baseName();
  started.Path = path;
  started.Size = size;
  s->emit(started);

  std::weak_ptr<download> w = weak_from_this();
  c->OnClose([ref = s->ref_, w] {
    if (!ref->enter()) return;
    if (auto d = w.lock()) {
      bool active = false;
      {
        std::lock_guard l(d->mu);
        active = d->st == state::active;
      }
      if (active) d->abort("user", kep::CodeOSError, ErrChannelClosed);
    }
    ref->leave();
  });
  c->OnMessage([](std::span<const uint8_t>) {});  // the viewer has nothing to send here
  return c;
}

void download::send(const fsutil::NodeInfo& was, const consent::Grant& grant) {
  ChannelPtr c = openChannel();
  if (!c) return;
  crypto::Sha256Hasher h;
  std::array<uint8_t, internal::kChunk> buf;
  int64_t n = 0;
  base::Clock& clock = *s->cfg_.clock;
  base::Duration lastProg = clock.Monotonic();
  for (;;) {
    if (!grant.Valid()) {
      abort("revoked", {}, {}, true);
      return;
    }
    auto rd = f.Read(buf);
    if (!rd) {
      abort("user", kep::CodeOSError, rd.error());
      return;
    }
    if (*rd == 0) break;
    const auto got = static_cast<int64_t>(*rd);
    if (n + got > size) {
      abort("user", kep::CodeChanged);
      return;
    }
    if (base::Error err = s->rate_->wait(ctx, *rd)) {
      abort("session_end");
      return;
    }
    std::span<const uint8_t> chunk(buf.data(), *rd);
    if (base::Error err = c->Send(ctx, chunk)) {
      if (!ctx.Done()) abort("user", kep::CodeOSError, err);
      return;
    }
    h.Update(chunk);
    n += got;
    touch();
    base::Duration now = clock.Monotonic();
    if (now - lastProg >= internal::kProgressEvery) {
      lastProg = now;
      Event e;
      e.Kind = EventProgress;
      e.XferID = id;
      e.Done = n;
      s->emit(e);
    }
  }
  if (n != size || !internal::unchanged(f, was)) {
    abort("user", kep::CodeChanged);
    return;
  }
  if (base::Error err = c->Drain(ctx)) {
    if (!ctx.Done()) abort("user", kep::CodeOSError, err);
    return;
  }
  const std::string hex = internal::hexOf(h.Finish());
  {
    std::lock_guard l(mu);
    if (st != state::active) return;
    st = state::finishing;
    sum = hex;
    sent = n;
  }
  f.Close();
  kep::CtlFileDone done;
  done.xfer_id = id;
  done.size = n;
  done.sha256 = hex;
  // The viewer's confirmation window starts before it can see the done message, so a reply
  // (or a clock moving on) right after it always finds the window's start recorded.
  touch();
  s->send(done);
  // The channel stays open until the download ends. An empty send buffer only means the stack
  // took the data, not that the viewer has it: closing now can drop the last chunks in
  // flight, and the viewer, one chunk short, could never confirm.
}

void download::touch() {
  std::lock_guard l(mu);
  if (st == state::ended) return;
  // Activity only records its time; the timer, when it fires early, waits out the rest.
  lastActive = s->cfg_.clock->Monotonic();
  if (timer) return;
  std::weak_ptr<download> w = weak_from_this();
  timer = s->cfg_.clock->AfterFunc(s->cfg_.Inactivity, [ref = s->ref_, w] {
    Service* svc = ref->enter();
    if (svc == nullptr) return;
    if (auto d = w.lock()) {
      bool idle = false;
      {
        std::lock_guard l(d->mu);
        if (d->st != state::ended) {
          const base::Duration quiet = svc->cfg_.clock->Monotonic() - d->lastActive;
          if (quiet >= svc->cfg_.Inactivity) {
            idle = true;
          } else {
            d->timer->Reset(svc->cfg_.Inactivity - quiet);
          }
        }
      }
      if (idle) d->abort("timeout", {}, {}, true);
    }
    ref->leave();
  });
}

void download::confirmed(const kep::CtlFileDone& m) {
  std::string hex;
  int64_t n = 0;
  bool slot = false;
  ChannelPtr c;
  {
    std::lock_guard l(mu);
    if (st != state::finishing) return;
    st = state::ended;
    hex = sum;
    n = sent;
    slot = slotTaken;
    slotTaken = false;
    c = std::move(ch);
    ch.reset();
    if (timer) timer->Stop();
  }
  cancel();
  if (c) {
    base::IgnoreError(c->Close(),
                      "the viewer has answered for every byte; nothing is left to "
                      "send, and a channel that fails to close ends with the session");
  }
  if (slot) (void)s->dnSlot_.TryRecv();  // not an error: frees a slot
  s->unregisterDownload(this);
  if (m.verified.value_or(false)) {
    audit::FileDone a;
    a.XferID = id;
    a.Direction = "host_to_viewer";
    a.Size = static_cast<uint64_t>(n);
    if (auto dg = internal::digestOf(hex)) a.SHA256 = *dg;
    a.Path = path;
    s->record(a);
    Event e;
    e.Kind = EventDelivered;
    e.XferID = id;
    e.Name = baseName();
    e.Path = path;
    e.Size = n;
    e.SHA256 = hex;
    s->emit(e);
    return;
  }
  audit::FileError a;
  a.XferID = id;
  a.Code = "hash_mismatch";
  s->record(a);
  Event e;
  e.Kind = EventFailed;
  e.XferID = id;
  e.Path = path;
  e.Code = kep::CodeHashMismatch;
  s->emit(e);
}

bool download::cancelByOwner() {
  {
    std::lock_guard l(mu);
    if (st == state::ended) return false;
    byOwner = true;
  }
  abort("user", {}, {}, true);
  return true;
}

void download::abort(const std::string& reason, const kep::Code& code, const base::Error& err,
                     bool notice) {
  ChannelPtr c;
  bool slot = false, owner = false;
  {
    std::lock_guard l(mu);
    if (st == state::ended) return;
    st = state::ended;
    c = std::move(ch);
    ch.reset();
    slot = slotTaken;
    slotTaken = false;
    owner = byOwner;
    if (timer) timer->Stop();
  }
  if (cancel) cancel();
  if (c) base::IgnoreError(c->Close(), "the download is over either way");
  // The file handle is released by the owner of this download once send has returned; the
  // sending task may still be reading from it.
  if (slot) (void)s->dnSlot_.TryRecv();  // not an error: frees a slot
  s->unregisterDownload(this);

  if (!code.empty()) {
    s->fail(id, code, err);
    return;
  }
  Event e;
  e.Name = baseName();
  e.Path = path;
  s->cancelled(id, reason, notice, owner, std::move(e));
}

}  // namespace kestrova::xfer
