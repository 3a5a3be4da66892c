#include "desktop/service/client.h"

#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/client_internal.h"
#include "platform/net/conn.h"

namespace kestrova::service {
namespace internal {

ClientCore& CoreOf(Client& c) { return *c.core_; }

ClientCore::ClientCore(std::unique_ptr<Pipe> c, base::Logger l)
    : conn(std::move(c)), r(*conn, Role::kService), w(*conn), log(std::move(l)) {
  dirty.reserve(kMaxDirty);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  done = ctx;
  setDone_ = cancel;
}

ClientCore::~ClientCore() {
  fail(ErrClosed);
  // The read task returns no error of its own: how the client ended is in err.
  base::IgnoreError(tasks_.Wait(), "the read task reports through err");
}

void ClientCore::startReading() {
  tasks_.Go([this](const base::Context&) {
    readLoop();
    return base::Error();
  });
}

void ClientCore::wakeLocked() {
  ++changes;
  changedCv.notify_all();
}

bool ClientCore::WaitChange(const base::Context& ctx, uint64_t seen) {
  // Registered before taking mu: the callback runs at once when ctx has already ended, and
  // takes mu itself so that its wake-up cannot fall between a check and the wait.
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu);
    changedCv.notify_all();
  });
  std::unique_lock lock(mu);
  changedCv.wait(lock, [&] { return changes != seen || ctx.Done(); });
  return changes != seen;
}

void ClientCore::fail(base::Error cause) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    err = std::move(cause);
    state = SecureStateValue::kSecureInactive;
    inFrame = false;
    wakeLocked();
  }
  // Closing ends the read task's wait and tells the service; a failing close changes nothing
  // for a client that has already ended.
  base::IgnoreError(conn->Close(), "the client has already ended");
  setDone_();
}

void ClientCore::endEpisode() {
  std::lock_guard arm(armMu);
  episode = false;
  // A failed send has ended the client, and with it every episode.
  base::IgnoreError(send(Disarm{}), "a failed send has ended the client");
}

void ClientCore::callEmergency() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(cbMu_);
    fn = onEmergency_;
  }
  if (!fn || !*fn) return;
  if (auto err = base::CatchPanicVoid(*fn)) {
    log.Warn("emergency callback failed", {{"err", err}});
  }
}

void ClientCore::callApproval(ApprovalState s) {
  std::shared_ptr<const std::function<void(ApprovalState)>> fn;
  {
    std::lock_guard lock(cbMu_);
    fn = onApproval_;
  }
  if (!fn || !*fn) return;
  if (auto err = base::CatchPanicVoid([&] { (*fn)(s); })) {
    log.Warn("approval callback failed", {{"err", err}});
  }
}

base::Error ClientCore::apply(const Message& m) {
  std::lock_guard lock(mu);
  switch (Type(m)) {
    case MsgType::kSecureState: {
      const auto& s = std::get<SecureState>(m);
      if (s.ID != reqID) return {};
      state = s.State;
      ++stateSeq;
      inFrame = false;
      approved = false;
      skipFrame = false;
      if (state == SecureStateValue::kSecureActive) {
        // A new stay on the secure desktop starts from an empty picture.
        fw = fh = 0;
        pix = std::vector<uint8_t>();
        full = true;
        dirty.clear();
      }
      wakeLocked();
      return {};
    }
    case MsgType::kFrameBegin: {
      const auto& f = std::get<FrameBegin>(m);
      if (!approved) {
        skipFrame = true;
        inFrame = false;
        return {};
      }
      skipFrame = false;
      if (f.W != fw || f.H != fh) {
        pix = std::vector<uint8_t>(size_t{4} * f.W * f.H);
        fw = f.W;
        fh = f.H;
        full = true;
      }
      inFrame = true;
      return {};
    }
    case MsgType::kTile: {
      const auto& t = std::get<Tile>(m);
      if (skipFrame) return {};
      const size_t row = size_t{4} * t.W;
      if (!inFrame || t.W < 1 || t.H < 1 || uint32_t{t.X} + t.W > fw || uint32_t{t.Y} + t.H > fh ||
          t.Pix.size() != row * t.H) {
        return base::Errorf("%w: tile %d,%d %dx%d outside frame %dx%d", ErrProtocol, t.X, t.Y, t.W,
                            t.H, fw, fh);
      }
      const size_t stride = size_t{4} * fw;
      for (size_t r = 0; r < t.H; ++r) {
        std::memcpy(pix.data() + (t.Y + r) * stride + size_t{4} * t.X, t.Pix.data() + r * row, row);
      }
      if (!full) {
        if (dirty.size() >= kMaxDirty) {
          full = true;
          dirty.clear();
        } else {
          dirty.push_back(Rect{t.X, t.Y, uint32_t{t.X} + t.W, uint32_t{t.Y} + t.H});
        }
      }
      return {};
    }
    case MsgType::kFrameEnd:
      if (skipFrame) {
        skipFrame = false;
        return {};
      }
      if (!inFrame) return base::Errorf("%w: frame end without begin", ErrProtocol);
      inFrame = false;
      ++frameSeq;
      wakeLocked();
      return {};
    case MsgType::kMonitors:
      monitors = std::get<Monitors>(m).List;
      // Waiters choosing a monitor look at the list.
      wakeLocked();
      return {};
    case MsgType::kHello:
      return base::Errorf("%w: second hello", ErrProtocol);
    default:
      return base::Errorf("%w: unexpected type %d from service", ErrProtocol,
                          static_cast<int>(Type(m)));
  }
}

void ClientCore::readLoop() {
  for (;;) {
    auto m = r.Read();
    if (!m) {
      bool ended;
      {
        std::lock_guard lock(mu);
        ended = closed;
      }
      // A client closed here reads its own close; only a pipe that broke is worth a warning.
      if (!ended && !base::Is(m.error(), net::ErrEOF)) {
        log.Warn("service pipe ended", {{"err", m.error()}});
      }
      fail(base::Errorf("%w: %w", ErrClosed, m.error()));
      return;
    }
    if (std::holds_alternative<Emergency>(*m)) {
      log.Warn("emergency hotkey pressed on the secure desktop");
      callEmergency();
      continue;
    }
    if (const auto* a = std::get_if<Approval>(&*m)) {
      bool current = false;
      {
        std::lock_guard lock(mu);
        if (a->ID == reqID) {
          current = true;
          approved = a->State == ApprovalState::kApprove;
          if (approved) full = true;
          wakeLocked();
        }
      }
      if (current) callApproval(a->State);
      continue;
    }
    if (auto err = apply(*m)) {
      log.Warn("service sent a bad message", {{"err", err}});
      fail(err);
      return;
    }
  }
}

}  // namespace internal

Client::Client(std::unique_ptr<internal::ClientCore> core) : core_(std::move(core)) {}

Client::~Client() = default;

void Client::SetLang(Lang lang) {
  const auto v = static_cast<uint8_t>(lang);
  core_->lang.store(v <= 1 ? v : 0);
}

void Client::SetOnEmergency(std::function<void()> fn) {
  auto p = std::make_shared<const std::function<void()>>(std::move(fn));
  std::lock_guard lock(core_->cbMu_);
  core_->onEmergency_ = std::move(p);
}

void Client::SetOnApproval(std::function<void(ApprovalState)> fn) {
  auto p = std::make_shared<const std::function<void(ApprovalState)>>(std::move(fn));
  std::lock_guard lock(core_->cbMu_);
  core_->onApproval_ = std::move(p);
}

const base::Context& Client::Done() const { return core_->done; }

void Client::Close() { core_->fail(ErrClosed); }

base::Error Client::SAS() {
  internal::ClientCore& c = *core_;
  std::lock_guard arm(c.armMu);
  {
    std::lock_guard lock(c.mu);
    if (!c.episode || c.state != SecureStateValue::kSecureActive || !c.approved) {
      return ErrSASNotAllowed;
    }
  }
  // The service would refuse it without a word, and the caller must know the press went
  // nowhere (it then passes the keys on instead of swallowing them).
  if (!c.sasSupported) return ErrSASUnsupported;
  return c.send(service::SAS{});
}

base::Result<std::unique_ptr<Client>> NewClient(const base::Context& ctx,
                                                std::unique_ptr<Pipe> conn, base::Logger log,
                                                base::Clock& clock) {
  auto core = std::make_unique<internal::ClientCore>(std::move(conn), std::move(log));
  auto [limited, release] = base::WithTimeout(ctx, clock, internal::kHandshakeLimit);
  Pipe* pipe = core->conn.get();
  // Closing the pipe is what ends a handshake stuck in a read or a write.
  base::OnDoneGuard limit(
      limited, [pipe] { base::IgnoreError(pipe->Close(), "only unblocks the handshake"); });
  base::Error err = handshake(core->r, core->w, Role::kApp, Role::kService, /*first=*/true);
  const bool fired = !limit.Stop();
  const base::Error why = limited.Err();
  release();
  if (!err && !fired) {
    core->startReading();
    return std::make_unique<Client>(std::move(core));
  }
  // A handshake the limit cut short failed because of the limit, whatever the read said.
  core->fail(ErrClosed);
  return base::Fail(base::Errorf("service handshake: %w", fired ? why : err));
}

}  // namespace kestrova::service
