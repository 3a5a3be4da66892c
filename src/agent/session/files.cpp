#include <exception>

#include "agent/rtc/peer.h"
#include "agent/session/audit_internal.h"
#include "agent/session/files_internal.h"
#include "base/random.h"
#include "base/secret.h"
#include "platform/paths/paths.h"

namespace kestrova::session::internal {

// ---- control side ----

base::Result<control::Files::Browse> filesAdapter::BrowseScope(
    const base::Context& ctx, const std::optional<kep::Scope>& scope) {
  xfer::Service* svc = service();
  if (svc == nullptr) {
    return base::Fail(control::NewScopeError(
        {kep::CodeInternal, false, base::Error::New("file service not ready")}));
  }
  auto got = svc->BrowseScope(ctx, scope);
  if (!got) {
    const base::Error& cause = got.error();
    return base::Fail(control::NewScopeError(
        {kep::Code(canon::ErrorCode(cause)), base::Is(cause, kep::ErrBadMessage), cause}));
  }
  return Browse{std::move(got->first), got->second};
}

void filesAdapter::Handle(const kep::ControlMessage& m) {
  // Before the service runs there is nobody to answer: the viewer asks again once it does.
  if (xfer::Service* svc = service()) svc->Handle(m);
}

base::Error filesPeer::Send(const base::Context& ctx, const kep::ControlMessage& msg) {
  if (base::Error err = h_->SendMessage(ctx, msg)) return base::Errorf("ke.control: %w", err);
  return {};
}

void filesPeer::SendError(std::optional<int64_t> rid, const kep::Code& code) {
  h_->SendError(rid, code);
}

void filesPeer::Strike(std::string_view msgType, const kep::Code& code) {
  h_->AddStrike(control::AuditBadRequest, msgType, code);
}

// ---- channels ----

base::Result<xfer::ChannelPtr> filesChans::CreateFileChannel(std::string_view xferID) {
  auto ch = make_ ? make_(xferID) : base::Fail(rtc::ErrPeerClosed);
  if (!ch) return base::Fail(base::Errorf("file channel: %w", ch.error()));
  return ch;
}

namespace {

class rtcChannel final : public xfer::Channel {
 public:
  explicit rtcChannel(std::shared_ptr<rtc::FileChannel> ch) : ch_(std::move(ch)) {}
  base::Error Close() override { return ch_->Close(); }
  base::Context Done() override { return ch_->Done().context(); }
  base::Error Drain(const base::Context& ctx) override { return ch_->Drain(ctx); }
  void OnClose(std::function<void()> fn) override { ch_->OnClose(std::move(fn)); }
  void OnMessage(std::function<void(std::span<const uint8_t>)> fn) override {
    if (!fn) {
      ch_->OnMessage(nullptr);
      return;
    }
    ch_->OnMessage([fn = std::move(fn)](std::vector<uint8_t> chunk) { fn(chunk); });
  }
  base::Error Send(const base::Context& ctx, std::span<const uint8_t> data) override {
    return ch_->Send(ctx, data);
  }

 private:
  std::shared_ptr<rtc::FileChannel> ch_;
};

}  // namespace

xfer::ChannelPtr wrapFileChannel(std::shared_ptr<rtc::FileChannel> ch) {
  if (!ch) return nullptr;
  return std::make_shared<rtcChannel>(std::move(ch));
}

channelMaker peerChannels(rtc::Peer& peer) {
  return [&peer](std::string_view id) -> base::Result<xfer::ChannelPtr> {
    auto ch = peer.CreateFileChannel(std::string(id));
    if (!ch) return base::Fail(ch.error());
    return wrapFileChannel(std::move(*ch));
  };
}

// ---- audit and events ----

void canonAudit::Record(const canon::Event& e) {
  if (e.kind != canon::kEventViolation || !record_) return;
  audit::ProtocolViolation rec;
  rec.Code = sanitizeCode(e.reason);
  rec.Path = e.path;
  record_(rec);
}

Event fileEvent(const xfer::Event& e) {
  FileReport r;
  r.XferID = e.XferID;
  r.Name = e.Name;
  r.Path = e.Path;
  r.Size = e.Size;
  r.SHA256 = e.SHA256;
  r.Class = e.Class.String();
  r.Mismatch = e.Mismatch;
  r.Open = e.Open;
  r.Code = e.Code.String();
  switch (e.Kind) {
    case xfer::EventReceived:
      r.Received = true;
      if (e.Mark == quarantine::Marked || e.Mark == quarantine::NoMOTW ||
          e.Mark == quarantine::ModeOnly) {
        r.Mark = e.Mark.String();
      }
      break;
    case xfer::EventDelivered:
      break;
    case xfer::EventFailed:
      r.Failed = true;
      r.ByOwner = e.ByOwner;
      r.Upload = e.Upload;
      break;
    case xfer::EventStarted:
      r.Started = true;
      r.Upload = e.Upload;
      break;
    case xfer::EventProgress:
      r.Progress = true;
      r.Upload = e.Upload;
      r.Done = e.Done;
      break;
  }
  Event out;
  out.Kind = EventFile;
  out.File = std::move(r);
  out.Err = e.Err;
  return out;
}

// ---- the session's file side ----

class sessionFiles::policy final : public xfer::Policy {
 public:
  explicit policy(consent::Engine& e) : e_(&e) {}
  base::Result<consent::Grant> Check(const consent::SessionID& sid,
                                     const consent::Action& action) override {
    return e_->Check(sid, action);
  }
  base::Result<xfer::PermResult> Request(const base::Context& ctx, const consent::SessionID& sid,
                                         const xfer::PermRequest& req) override {
    consent::PermRequest r;
    r.RID = req.RID;
    r.cap = req.cap;
    r.scope = req.scope;
    r.Reason = req.Reason;
    r.fileClass = req.fileClass;
    r.Network = req.Network;
    auto [res, err] = e_->Request(ctx, sid, r);
    if (err) return base::Fail(err);
    return xfer::PermResult{res.decision, res.Reason};
  }

 private:
  consent::Engine* e_;
};

class sessionFiles::sensitive final : public canon::Sensitive {
 public:
  explicit sensitive(consent::Engine& e) : e_(&e) {}
  bool SensitivePath(std::string_view path) const override { return e_->SensitivePath(path); }

 private:
  consent::Engine* e_;
};

sessionFiles::sessionFiles(filesDeps d) : d_(std::move(d)) {}

sessionFiles::~sessionFiles() { close(); }

base::Error sessionFiles::startFiles(controlPort& peer, filesAdapter& adapter) {
  if (svc_) return base::Error::New("file service already started");
  if (d_.engine == nullptr) return base::Errorf("file service: %w", xfer::ErrRequired);
  std::string home = d_.cfg.Home;
  if (home.empty()) {
    // Without a home folder "~" paths fail; everything else still works.
    if (auto h = paths::Home()) home = h->string();
  }
  base::SecretBytes key(32);
  if (base::Error err = base::TryRandomFill(std::span<uint8_t>(key.data(), 32))) {
    return base::Errorf("session key of the file listing: %w", err);
  }
  policy_ = std::make_unique<policy>(*d_.engine);
  sensitive_ = std::make_unique<sensitive>(*d_.engine);
  audit_ = std::make_unique<canonAudit>(d_.record);
  auto fs = canon::FS::New(home, sensitive_.get(), audit_.get(), key.span(), *d_.clock);
  if (!fs) return base::Errorf("file system gate: %w", fs.error());
  fs_ = std::move(*fs);
  if (d_.bitrate) pacer_ = std::make_unique<filePacer>(d_.bitrate, *d_.clock);
  peer_ = std::make_unique<filesPeer>(peer);
  chans_ = std::make_unique<filesChans>(d_.channels);

  xfer::Config c;
  c.SID = d_.sid;
  c.PeerID = d_.peerID;
  c.policy = policy_.get();
  c.peer = peer_.get();
  c.channels = chans_.get();
  c.FS = fs_.get();
  c.Quarantine.DataDir = d_.cfg.DataDir;
  c.Quarantine.ExtraForbidden = d_.cfg.ExtraForbidden;
  c.DefaultDir = d_.cfg.DefaultDir;
  c.limits = d_.cfg.Limits;
  c.Audit = d_.record;
  c.OnEvent = [this](const xfer::Event& e) { onEvent(e); };
  c.Rate = [this] { return fileRate(); };
  c.clock = d_.clock;
  auto svc = xfer::Service::New(std::move(c));
  if (!svc) return base::Errorf("file service: %w", svc.error());
  svc_ = std::move(*svc);
  svcPtr_.store(svc_.get(), std::memory_order_release);
  adapter.set(svc_.get());
  return {};
}

void sessionFiles::onEvent(const xfer::Event& e) {
  if (!d_.emit) return;
  try {
    d_.emit(fileEvent(e));
  } catch (...) {
    // The emitter's fault must not reach the file service's task.
  }
}

bool sessionFiles::acceptFile(const std::string& xferID, xfer::ChannelPtr ch) {
  xfer::Service* svc = service();
  if (svc == nullptr || !ch) return false;
  return svc->Accept(xferID, std::move(ch));
}

bool sessionFiles::acceptRTC(const std::string& xferID, std::shared_ptr<rtc::FileChannel> ch) {
  return acceptFile(xferID, wrapFileChannel(std::move(ch)));
}

int64_t sessionFiles::fileRate() { return pacer_ ? pacer_->Rate() : 0; }

base::Error sessionFiles::cancelTransfer(std::string_view xferID) {
  xfer::Service* svc = service();
  if (svc == nullptr || !svc->Cancel(xferID)) return ErrNoSuchTransfer;
  return {};
}

void sessionFiles::close() {
  if (svc_) svc_->Close();
}

base::Error cancelTransfer(bool found, sessionFiles* files, std::string_view xferID) {
  if (!found) return consent::ErrUnknownSession;
  if (files == nullptr) return ErrNoSuchTransfer;
  return files->cancelTransfer(xferID);
}

}  // namespace kestrova::session::internal
