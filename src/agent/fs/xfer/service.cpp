#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "agent/fs/xfer/xfer.h"
#include "agent/fs/xfer/xfer_internal.h"
#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::xfer {

using internal::download;
using internal::upload;

namespace internal {

base::Error limiter::wait(const base::Context& ctx, size_t n) {
  if (!rate_) return {};
  for (;;) {
    int64_t r = 0;
    if (base::Error err = base::CatchPanicVoid([&] { r = rate_(); }); err) r = 0;
    if (r <= 0) return {};
    const double rate = static_cast<double>(r);
    double missing = 0;
    {
      std::lock_guard l(mu_);
      base::Duration now = clock_->Monotonic();
      if (!started_) {
        started_ = true;
        last_ = now;
        tokens_ = rate / 10;
      }
      tokens_ += std::chrono::duration<double>(now - last_).count() * rate;
      last_ = now;
      const double cap = std::max(rate / 10, static_cast<double>(n));
      tokens_ = std::min(tokens_, cap);
      if (tokens_ >= static_cast<double>(n)) {
        tokens_ -= static_cast<double>(n);
        return {};
      }
      missing = static_cast<double>(n) - tokens_;
    }
    auto d =
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(missing / rate));
    if (d <= base::Duration::zero()) d = base::Duration(1);
    if (base::Error err = clock_->Sleep(ctx, d)) return err;
  }
}

Service* serviceRef::enter() {
  std::lock_guard l(mu_);
  if (s_ == nullptr) return nullptr;
  ++entered_;
  return s_;
}

void serviceRef::leave() {
  std::lock_guard l(mu_);
  if (--entered_ == 0) cv_.notify_all();
}

void serviceRef::shut() {
  std::lock_guard l(mu_);
  s_ = nullptr;
}

void serviceRef::waitLeft() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return entered_ == 0; });
}

bool enoughSpace(int64_t size, uint64_t free, uint64_t total) {
  const uint64_t want = size < 0 ? 0 : static_cast<uint64_t>(size);
  constexpr uint64_t kGiB = 1073741824;
  const uint64_t reserve = total > 0 ? std::min<uint64_t>(5 * (total / 100), kGiB) : kGiB;
  return free >= want && free - want >= reserve;
}

bool isDiskFull(const base::Error& err) {
  auto code = base::SystemCode(err);
  if (!code) return false;
  return code->value() == ENOSPC || code->value() == EDQUOT;
}

base::Result<FreeSpaceInfo> freeSpace(std::string_view path) {
  std::error_code ec;
  auto info = std::filesystem::space(std::filesystem::path(path), ec);
  if (ec) {
    return std::unexpected(
        base::Errorf("free space of %q: %w", path, base::Error::New(ec.message())));
  }
  return FreeSpaceInfo{info.available, info.capacity};
}

std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  // Never split a character: step back over continuation bytes.
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string hexOf(const std::array<uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<audit::Digest> digestOf(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  audit::Digest d;
  for (size_t i = 0; i < 32; ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string partName(std::string_view final, std::string_view id) {
  return std::string(final) + "." + std::string(id.substr(0, 8)) + ".part";
}

std::string asAuditDecision(const consent::Decision& d) {
  if (d == kep::DecisionTimeout || d == kep::DecisionAllowOnce || d == kep::DecisionAllowSession) {
    return d.String();
  }
  return "deny";
}

std::string markName(quarantine::Result r) {
  if (r == quarantine::NoMOTW) return "no_motw";
  if (r == quarantine::ModeOnly) return "mode_only";
  return "marked";
}

consent::Decision decisionOf(const consent::Decision& d) {
  if (d == kep::DecisionAllowOnce || d == kep::DecisionAllowSession || d == kep::DecisionDeny ||
      d == kep::DecisionTimeout) {
    return d;
  }
  return kep::DecisionDeny;
}

}  // namespace internal

base::Result<std::unique_ptr<Service>> Service::New(Config cfg) {
  if (!cfg.policy || !cfg.peer || !cfg.channels || !cfg.FS) return std::unexpected(ErrRequired);
  if (cfg.Quarantine.DataDir.empty()) return std::unexpected(ErrDataDirRequired);
  if (!cfg.DefaultDir) cfg.DefaultDir = [] { return quarantine::DefaultDir(); };
  if (!cfg.FreeSpace) cfg.FreeSpace = internal::freeSpace;
  if (cfg.Inactivity <= base::Duration::zero()) cfg.Inactivity = internal::kDefaultInactivity;
  if (!cfg.clock) cfg.clock = &base::SystemClock();
  return std::unique_ptr<Service>(new Service(std::move(cfg)));
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  rate_ = std::make_unique<internal::limiter>(cfg_.Rate, *cfg_.clock);
  wg_ = std::make_unique<base::TaskGroup>();
  ref_ = std::make_shared<internal::serviceRef>(this);
}

Service::~Service() { Close(); }

// ---- shared steps ----

void Service::send(const kep::ControlMessage& m) {
  // A failed send changes nothing here: the viewer's side ends the session when it must.
  base::Error err;
  base::IgnoreError(base::CatchPanicVoid([&] { err = cfg_.peer->Send(ctx_, m); }),
                    "a fault is a failed send: ignored as well");
  (void)err;
}

void Service::emit(const Event& e) {
  if (!cfg_.OnEvent) return;
  // A fault in the event sink is not the service's concern.
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.OnEvent(e); }), "the sink's fault is not ours");
}

void Service::cancelled(const std::string& id, const std::string& reason, bool notice, bool owner,
                        Event e) {
  audit::FileCancel a;
  a.XferID = id;
  a.Reason = reason;
  if (!notice) {
    a.By = reason == "user" ? "viewer" : "host";
    record(a);
    return;
  }
  kep::CtlFileCancel m;
  m.xfer_id = id;
  m.reason = kep::FileCancelReason(reason);
  send(m);
  a.By = "host";
  record(a);
  e.Kind = EventFailed;
  e.XferID = id;
  if (owner) {
    e.ByOwner = true;
  } else {
    e.Code = kep::Code(reason);
  }
  emit(e);
}

void Service::record(const audit::Event& e) {
  if (!cfg_.Audit) return;
  // Audit write failures are handled by the session's sink.
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.Audit(e); }),
                    "the session's sink handles audit failures");
}

void Service::fail(const std::string& id, const kep::Code& code, const base::Error& err) {
  kep::CtlFileError m;
  m.xfer_id = id;
  m.code = code;
  m.message = code.String();
  send(m);
  audit::FileError fe;
  fe.XferID = id;
  fe.Code = code.String();
  record(fe);
  Event e;
  e.Kind = EventFailed;
  e.XferID = id;
  e.Code = code;
  e.Err = err;
  emit(e);
}

Limits Service::limits() {
  Limits l;
  if (cfg_.limits) {
    if (base::Error err = base::CatchPanicVoid([&] { l = cfg_.limits(); }); err) l = {};
  }
  if (l.MaxFileSize <= 0 || l.MaxFiles <= 0) l = {kDefaultMaxFileSize, kDefaultMaxFiles};
  return l;
}

base::Result<Service::decision> Service::decide(const PermRequest& req,
                                                const consent::Action& action) {
  base::Result<PermResult> res = std::unexpected(base::Error::New("xfer: policy panicked"));
  if (base::Error err =
          base::CatchPanicVoid([&] { res = cfg_.policy->Request(ctx_, cfg_.SID, req); });
      err) {
    return std::unexpected(err);
  }
  if (!res) return std::unexpected(res.error());
  decision d{res->decision, {}, {}};
  if (d.d.Allowed()) {
    base::Result<consent::Grant> g = std::unexpected(base::Error::New("xfer: policy panicked"));
    if (base::Error err = base::CatchPanicVoid([&] { g = cfg_.policy->Check(cfg_.SID, action); });
        err) {
      g = std::unexpected(err);
    }
    if (g) {
      d.grant = *g;
    } else {
      d.checkErr = g.error();
    }
  }
  return d;
}

void Service::requestFailed(int64_t rid, std::string_view msgType, const base::Error& err) {
  if (base::Is(err, consent::ErrBadRequest) || base::Is(err, consent::ErrBadScope)) {
    cfg_.peer->Strike(msgType, kep::CodeBadRequest);
    return;
  }
  if (base::Is(err, consent::ErrUnknownSession) || base::Is(err, consent::ErrSessionEnded) ||
      base::Is(err, consent::ErrEngineClosed) || ctx_.Done()) {
    return;
  }
  cfg_.peer->SendError(rid, kep::CodeInternal);
}

// ---- admission ----

bool Service::beginRID(int64_t rid) {
  std::lock_guard l(mu_);
  return rids_.insert(rid).second;
}

void Service::endRID(int64_t rid) {
  std::lock_guard l(mu_);
  rids_.erase(rid);
}

bool Service::reserveXfer(const std::string& id) {
  std::lock_guard l(mu_);
  return seen_.insert(id).second;
}

bool Service::admitTransfer(int64_t rid, const std::string& xferID, std::string_view msgType) {
  if (!beginRID(rid)) {
    cfg_.peer->Strike(msgType, kep::CodeBadRequest);
    return false;
  }
  if (!reserveXfer(xferID)) {
    endRID(rid);
    cfg_.peer->Strike(msgType, kep::CodeBadRequest);
    return false;
  }
  return true;
}

bool Service::countFile(const Limits& lim) {
  std::lock_guard l(mu_);
  if (files_ >= lim.MaxFiles) return false;
  ++files_;
  return true;
}

bool Service::spawn(std::function<void()> work) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  if (!ops_.TrySend(1)) return false;
  // Started under the lock so that Close, once it has set closed_, sees every task.
  wg_->Go([this, work = std::move(work)](const base::Context&) -> base::Error {
    // A fault in one operation must not end the others: the task group would cancel them.
    base::IgnoreError(base::CatchPanicVoid(work), "a fault loses this operation only");
    (void)ops_.TryRecv();  // not an error: frees a slot
    return {};
  });
  return true;
}

void Service::spawnRID(int64_t rid, std::string_view msgType, std::function<void()> work) {
  if (!beginRID(rid)) {
    cfg_.peer->Strike(msgType, kep::CodeBadRequest);
    return;
  }
  if (!spawn([this, rid, work = std::move(work)] {
        work();
        endRID(rid);
      })) {
    endRID(rid);
    cfg_.peer->SendError(rid, kep::CodeRateLimited);
  }
}

// ---- dispatch ----

void Service::Handle(const kep::ControlMessage& msg) {
  const std::string_view t = msg.ControlType();
  if (t == kep::CtlFileOffer::kType) {
    onOffer(static_cast<const kep::CtlFileOffer&>(msg));
  } else if (t == kep::CtlFSRoots::kType) {
    int64_t rid = static_cast<const kep::CtlFSRoots&>(msg).rid;
    spawnRID(rid, t, [this, rid] { roots(rid); });
  } else if (t == kep::CtlFSList::kType) {
    const auto& m = static_cast<const kep::CtlFSList&>(msg);
    spawnRID(m.rid, t, [this, m] { list(m); });
  } else if (t == kep::CtlFileRequest::kType) {
    onRequest(static_cast<const kep::CtlFileRequest&>(msg));
  } else if (t == kep::CtlFileCancel::kType) {
    const auto& m = static_cast<const kep::CtlFileCancel&>(msg);
    onCancel(m.xfer_id, m.reason.String(), {});
  } else if (t == kep::CtlFileError::kType) {
    const auto& m = static_cast<const kep::CtlFileError&>(msg);
    onCancel(m.xfer_id, "user", m.code);
  } else if (t == kep::CtlFileDone::kType) {
    onDone(static_cast<const kep::CtlFileDone&>(msg));
  }
}

void Service::onCancel(const std::string& id, const std::string& reason, const kep::Code& code) {
  std::shared_ptr<upload> u;
  std::shared_ptr<download> d;
  {
    std::lock_guard l(mu_);
    if (auto it = ups_.find(id); it != ups_.end()) u = it->second;
    if (auto it = downs_.find(id); it != downs_.end()) d = it->second;
  }
  if (u) u->abort(reason);
  if (d) d->abort(reason);
  if (!code.empty() && (u || d)) {
    audit::FileError fe;
    fe.XferID = id;
    fe.Code = code.String();
    record(fe);
  }
}

void Service::onDone(const kep::CtlFileDone& m) {
  std::shared_ptr<upload> u;
  std::shared_ptr<download> d;
  {
    std::lock_guard l(mu_);
    if (auto it = ups_.find(m.xfer_id); it != ups_.end()) u = it->second;
    if (auto it = downs_.find(m.xfer_id); it != downs_.end()) d = it->second;
  }
  if (!m.verified) {
    if (u) u->onDone(m);
  } else if (d) {
    d->confirmed(m);
  }
}

bool Service::Accept(std::string_view xferID, ChannelPtr ch) {
  std::shared_ptr<upload> u;
  {
    std::lock_guard l(mu_);
    auto it = ups_.find(std::string(xferID));
    if (it == ups_.end()) return false;
    u = it->second;
  }
  {
    std::lock_guard l(u->mu);
    if (u->st != internal::state::pending || u->ch || !u->slotTaken) return false;
    u->ch = ch;
    u->st = internal::state::active;
    u->lastProg = cfg_.clock->Monotonic();
    u->armTimerLocked();
  }
  Event e;
  e.Kind = EventStarted;
  e.XferID = u->id;
  e.Name = u->name;
  e.Size = u->size;
  e.Upload = true;
  emit(e);
  std::weak_ptr<upload> w = u;
  ch->OnMessage([ref = ref_, w](std::span<const uint8_t> data) {
    if (!ref->enter()) return;
    if (auto u = w.lock()) u->onChunk(data);
    ref->leave();
  });
  ch->OnClose([ref = ref_, w] {
    if (!ref->enter()) return;
    if (auto u = w.lock()) u->onChannelClosed();
    ref->leave();
  });
  return true;
}

bool Service::Cancel(std::string_view xferID) {
  std::shared_ptr<upload> u;
  std::shared_ptr<download> d;
  {
    std::lock_guard l(mu_);
    if (auto it = ups_.find(std::string(xferID)); it != ups_.end()) u = it->second;
    if (auto it = downs_.find(std::string(xferID)); it != downs_.end()) d = it->second;
  }
  if (u) return u->cancelByOwner();
  if (d) return d->cancelByOwner();
  return false;
}

void Service::Close() {
  std::vector<std::shared_ptr<upload>> ups;
  std::vector<std::shared_ptr<download>> downs;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [_, u] : ups_) ups.push_back(u);
    for (auto& [_, d] : downs_) downs.push_back(d);
  }
  ref_->shut();
  cancel_();
  for (auto& u : ups) u->abortAs("session_end", {}, {}, false, true);
  for (auto& d : downs) d->abort("session_end");
  // Every task started before closed_ was set is in the group.
  base::IgnoreError(wg_->Wait(), "tasks return no error of their own");
  ref_->waitLeft();
}

void Service::unregisterUpload(const upload* u) {
  std::lock_guard l(mu_);
  auto it = ups_.find(u->id);
  if (it != ups_.end() && it->second.get() == u) ups_.erase(it);
}

void Service::unregisterDownload(const download* d) {
  std::lock_guard l(mu_);
  auto it = downs_.find(d->id);
  if (it != downs_.end() && it->second.get() == d) downs_.erase(it);
}

// ---- folders ----

void Service::hold(const std::string& path, const consent::Grant& g) {
  std::lock_guard l(mu_);
  if (!held_.count(path)) {
    if (heldOrd_.size() >= internal::kMaxHeld) {
      held_.erase(heldOrd_.front());
      heldOrd_.pop_front();
    }
    heldOrd_.push_back(path);
  }
  held_[path] = g;
}

std::optional<consent::Grant> Service::heldGrant(const std::string& path) {
  std::lock_guard l(mu_);
  auto it = held_.find(path);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

void Service::roots(int64_t rid) {
  consent::Action a{kep::CapFsBrowse, consent::Scope{.Roots = true}, false};
  auto g = cfg_.policy->Check(cfg_.SID, a);
  if (!g) {
    audit::FSRoots r;
    r.Decision = "deny";
    record(r);
    cfg_.peer->SendError(rid, kep::CodePermissionDenied);
    return;
  }
  auto roots = cfg_.FS->Roots(ctx_);
  if (!roots) {
    cfg_.peer->SendError(rid, kep::Code(canon::ErrorCode(roots.error())));
    return;
  }
  kep::CtlFSRootsResult m;
  m.rid = rid;
  for (const auto& r : *roots) m.roots.push_back(r.KEP());
  send(m);
  audit::FSRoots r;
  r.Decision = "allow_once";
  r.Entries = roots->size();
  record(r);
}

void Service::list(const kep::CtlFSList& m) {
  const bool continuation = !m.cursor.empty();
  auto res = cfg_.FS->Resolve(ctx_, m.path, [&](const canon::Resolved& r) -> base::Error {
    if (continuation) {
      if (auto g = heldGrant(r.Path); g && g->Valid()) return {};
    }
    consent::Action a{kep::CapFsBrowse, consent::Scope{.Path = r.Path}, r.Network};
    auto g = cfg_.policy->Check(cfg_.SID, a);
    if (!g) return base::Errorf("fs.list: %w", g.error());
    hold(r.Path, *g);
    return {};
  });
  if (!res) {
    audit::FSList a;
    a.Path = internal::truncate(m.path, internal::kAuditPathMax);
    a.Decision = "deny";
    record(a);
    cfg_.peer->SendError(m.rid, kep::Code(canon::ErrorCode(res.error())));
    return;
  }
  auto page = cfg_.FS->ListResolved(ctx_, *res, m.cursor, static_cast<int>(m.limit));
  if (!page) {
    cfg_.peer->SendError(m.rid, kep::Code(canon::ErrorCode(page.error())));
    return;
  }
  kep::CtlFSListResult out;
  out.rid = m.rid;
  out.path = page->Path;
  out.entries = page->Entries;
  out.next_cursor = page->NextCursor;
  send(out);
  audit::FSList a;
  a.Path = res->Path;
  a.Decision = "allow_once";
  a.Entries = page->Entries.size();
  record(a);
}

base::Result<std::pair<consent::Scope, bool>> Service::BrowseScope(
    const base::Context& ctx, const std::optional<kep::Scope>& s) {
  if (!s || s->roots) return std::pair{consent::Scope{.Roots = true}, false};
  auto r = cfg_.FS->Resolve(ctx, s->path, [](const canon::Resolved&) { return base::Error(); });
  if (!r) return std::unexpected(base::Errorf("fs.browse scope: %w", r.error()));
  return std::pair{consent::Scope{.Path = r->Path, .Recursive = s->recursive}, r->Network};
}

}  // namespace kestrova::xfer
