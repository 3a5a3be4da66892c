#include "desktop/service/accept.h"

#include <utility>

#include "base/format.h"
#include "desktop/service/authorize.h"
#include "platform/sessions/sessions.h"

namespace kestrova::service {
namespace {

// The connected socket, owned jointly with the round so that the round can close it even
// after handing it to the server.
class connPipe final : public Pipe {
 public:
  explicit connPipe(std::shared_ptr<winsec::PipeConn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  base::Error Close() override { return c_->Close(); }

 private:
  std::shared_ptr<winsec::PipeConn> c_;
};

class helperPipe final : public HelperProcess {
 public:
  explicit helperPipe(std::unique_ptr<winsec::HelperProcess> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }
  base::Error Close() override { return p_->Close(); }

 private:
  std::unique_ptr<winsec::HelperProcess> p_;
};

// The client as the socket and the system describe it; any failure discards the record.
base::Result<PeerInfo> peer(winsec::PipeConn& conn, sessions::Source& sessions) {
  auto pid = winsec::ClientPID(conn);
  if (!pid) return base::Fail(pid.error());
  auto [proc, err] = winsec::Process(*pid, sessions);
  if (err) return base::Fail(err);
  auto user = winsec::ClientUserSID(conn);
  if (!user) return base::Fail(user.error());
  PeerInfo p;
  p.PID = *pid;
  p.Session = proc.Session;
  p.Image = proc.Image;
  p.FileID = proc.FileID;
  p.User = *user;
  p.Created = proc.Created;
  p.ConnectedAt = conn.ConnectedAt();
  return p;
}

}  // namespace

std::unique_ptr<Pipe> PipeOf(std::unique_ptr<winsec::PipeConn> conn) {
  return std::make_unique<connPipe>(std::shared_ptr<winsec::PipeConn>(std::move(conn)));
}

sessionEffect sessionEffects(const sessionEvent& e, uint32_t console,
                             std::optional<uint32_t> connSession) {
  sessionEffect out;
  out.episodeEnd =
      e.Known && e.Session == console &&
      (e.Type == kSessionLogon || e.Type == kSessionLogoff || e.Type == kSessionUnlock);
  out.drop = !e.Known || e.Session == console || (connSession && e.Session == *connSession) ||
             e.Type == kConsoleConnect || e.Type == kConsoleDisconnect;
  return out;
}

acceptLoop::acceptLoop(acceptConfig cfg) : cfg_(std::move(cfg)) {}

sessions::Source& acceptLoop::src() const {
  return cfg_.sessions ? *cfg_.sessions : sessions::System();
}

void acceptLoop::run(const base::Context& ctx) {
  const base::Duration pause =
      cfg_.retryPause > base::Duration::zero() ? cfg_.retryPause : kAcceptRetryPause;
  std::optional<base::Duration> refusalLogged;  // monotonic
  uint64_t refusalsSuppressed = 0;
  while (!ctx.Done()) {
    base::Error err = serveOne(ctx);
    if (!err || ctx.Done()) continue;
    if (base::Is(err, ErrRefusedClient)) {
      // A pause here would close the socket to the console user's program too, and a client
      // dialling in a loop would keep it closed. Only the warnings are spaced out.
      const base::Duration now = cfg_.clock->Monotonic();
      if (refusalLogged && now - *refusalLogged < pause) {
        ++refusalsSuppressed;
        continue;
      }
      refusalLogged = now;
      if (refusalsSuppressed == 0) {
        cfg_.log.Warn("service connection", {{"err", err}});
      } else {
        cfg_.log.Warn("service connection", {{"err", err}, {"suppressed", refusalsSuppressed}});
      }
      refusalsSuppressed = 0;
      continue;
    }
    cfg_.log.Warn("service connection", {{"err", err}});
    if (cfg_.clock->Sleep(ctx, pause)) return;
  }
}

base::Error acceptLoop::serveOne(const base::Context& ctx) {
  sessions::Source& sessions = src();
  const uint32_t console = winsec::ConsoleSession(sessions);
  auto user = winsec::SessionUserSID(sessions, console);
  if (!user) return base::Errorf("console user: %w", user.error());
  auto sddl = winsec::PipeSDDL(*user);
  if (!sddl) return sddl.error();

  auto [connCtx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    cancelConn_ = cancel;
    connSession_ = console;
  }
  std::shared_ptr<winsec::PipeConn> conn;
  struct roundEnd {
    acceptLoop* self;
    std::shared_ptr<winsec::PipeConn>* conn;
    base::CancelFunc cancel;
    ~roundEnd() {
      if (*conn) base::IgnoreError((*conn)->Close(), "closing a socket always succeeds");
      {
        std::lock_guard lock(self->mu_);
        self->cancelConn_ = nullptr;
      }
      cancel();
    }
  } end{this, &conn, cancel};

  auto listener = winsec::Listen(cfg_.pipe, *sddl);
  if (!listener) return listener.error();
  // Each round opens the socket to the console's user of the moment: which one is worth a line.
  cfg_.log.Info("listening", {{"session", console}});
  auto accepted = (*listener)->Accept(connCtx);
  if (!accepted) {
    if (connCtx.Done()) return {};
    return accepted.error();
  }
  conn = std::shared_ptr<winsec::PipeConn>(std::move(*accepted));

  auto p = peer(*conn, sessions);
  if (!p) return base::Errorf("%w: %w", ErrRefusedClient, p.error());
  // The service's side, read again now: the console may have moved on since listening.
  const uint32_t consoleNow = winsec::ConsoleSession(sessions);
  auto consoleUser = winsec::SessionUserSID(sessions, consoleNow);
  if (!consoleUser) return base::Errorf("%w: %w", ErrRefusedClient, consoleUser.error());
  auto exeID = winsec::FileID(cfg_.exe);
  if (!exeID) return base::Errorf("%w: %w", ErrRefusedClient, exeID.error());
  if (base::Error err =
          Authorize(consoleNow, *consoleUser, cfg_.exe, *exeID, cfg_.installDir, *p)) {
    return base::Errorf("%w: %w", ErrRefusedClient, err);
  }

  {
    std::lock_guard lock(mu_);
    connSession_ = p->Session;
  }
  cfg_.log.Info("app connected", {{"pid", p->PID}, {"session", p->Session}});
  const base::Logger connLog = cfg_.log.With({{"pid", p->PID}});

  Server srv = connServer(p->Session, connLog);
  base::Error err = srv.ServeConn(connCtx, std::make_unique<connPipe>(conn));
  // A connection cut by a session change or the stop (even in its handshake) is no failure:
  // the next round listens at once, for whoever is at the console then.
  if (err && !connCtx.Done()) return base::Errorf("serve app: %w", err);
  return {};
}

Server acceptLoop::connServer(uint32_t session, const base::Logger& log) {
  HelperStarter start = cfg_.startHelper;
  if (!start) {
    start = [display = cfg_.secureDisplay, account = cfg_.helperAccount](
                const std::string& exe,
                uint32_t session) -> base::Result<std::unique_ptr<HelperProcess>> {
      auto h =
          winsec::LaunchSystemInSession(exe, std::string(kHelperArg), session, display, account);
      if (!h) return base::Fail(h.error());
      return std::unique_ptr<HelperProcess>(std::make_unique<helperPipe>(std::move(*h)));
    };
  }
  if (cfg_.admitHelper) start = admitFirst(std::move(start), cfg_.admitHelper);
  Server srv;
  srv.Launcher = std::make_shared<sessionLauncher>(cfg_.exe, session, src(), start);
  // A request this system cannot make is never made: without a SAS the server refuses every
  // Ctrl+Alt+Del.
  if (cfg_.sas) {
    srv.SAS = cfg_.sas;
  } else if (winsec::SASSupported()) {
    srv.SAS = [] { return winsec::SendSAS(); };
  }
  srv.Log = log;
  srv.Launches = launches_;
  srv.Refusals = refusals_;
  srv.OnEvent = [log](ServerEvent e) { log.Info("secure desktop", {{"event", e}}); };
  srv.ArmAllowed = [this] { return armAllowed(); };
  srv.OnEmergency = [this] { onEmergency(); };
  srv.Now = cfg_.clock;
  return srv;
}

void acceptLoop::sessionChanged(const sessionEvent& e) {
  const uint32_t console = winsec::ConsoleSession(src());
  std::optional<uint32_t> connSession;
  {
    std::lock_guard lock(mu_);
    if (cancelConn_) connSession = connSession_;
  }
  const sessionEffect fx = sessionEffects(e, console, connSession);
  cfg_.log.Info("session change", {{"type", e.Type},
                                   {"session", e.Session},
                                   {"known", e.Known},
                                   {"console", console},
                                   {"episode_end", fx.episodeEnd},
                                   {"drop", fx.drop}});
  if (fx.episodeEnd) refusals_->Left();
  if (fx.drop) {
    std::lock_guard lock(mu_);
    if (cancelConn_) cancelConn_();
  }
}

base::Error acceptLoop::armAllowed() {
  std::optional<base::Duration> at;
  {
    std::lock_guard lock(mu_);
    at = emergencyAt_;
  }
  return armRefusal(cfg_.installErr, at, cfg_.clock->Monotonic());
}

void acceptLoop::onEmergency() {
  const base::Duration now = cfg_.clock->Monotonic();
  std::lock_guard lock(mu_);
  emergencyAt_ = now;
}

HelperStarter admitFirst(HelperStarter start, std::function<base::Error()> admit) {
  return [start = std::move(start), admit = std::move(admit)](
             const std::string& exe,
             uint32_t session) -> base::Result<std::unique_ptr<HelperProcess>> {
    if (base::Error err = admit()) {
      return base::Fail(base::Errorf("secure display access: %w", err));
    }
    return start(exe, session);
  };
}

base::Result<std::unique_ptr<HelperProcess>> sessionLauncher::Launch(const base::Context& ctx) {
  if (ctx.Err()) return base::Fail(ctx.Err());
  const uint32_t now = winsec::ConsoleSession(*sessions_);
  if (now != session_) {
    return base::Fail(base::Errorf("console session changed from %d to %d", session_, now));
  }
  return start_(exe_, session_);
}

}  // namespace kestrova::service
