// The runtime's two loops, their back-offs and waits, the identity reset and the hand-off of
// incoming requests.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/random.h"
#include "desktop/app/runtime_internal.h"
#include "identity/enroll.h"
#include "signalclient/crl.h"
#include "signalclient/peer.h"

namespace kestrova::app::internal {
namespace {

constexpr base::Duration kRefuseTimeout = base::seconds(10);

// Waits until sig has ended or ctx ends; true when sig ended and ctx has not.
bool waitFor(const base::Context& ctx, const base::Context& sig) {
  auto [child, cancel] = base::WithCancel(ctx);
  {
    base::OnDoneGuard guard(sig, [cancel = cancel] { cancel(); });
    child.Wait();
  }
  cancel();
  return !ctx.Done() && sig.Done();
}

}  // namespace

// ---- Back-off and retry waker

double defaultJitter() { return base::RandomFraction() * 2 - 1; }

base::Duration backoff::next() {
  base::Duration d = min;
  for (int i = 0; i < failures && d < max; ++i) d *= 2;
  ++failures;
  d = std::min(d, max);
  double j = jitter ? jitter() : 0.0;
  return base::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * (1 + 0.2 * j)));
}

oneShot::oneShot() {
  auto [c, f] = base::WithCancel(base::Context::Background());
  ctx = c;
  fire = f;
}

retryWaker::retryWaker() {
  auto [c, f] = base::WithCancel(base::Context::Background());
  ch_ = c;
  fire_ = f;
}

uint64_t retryWaker::mark() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void retryWaker::fire() {
  std::lock_guard lock(mu_);
  ++gen_;
  fire_();
  auto [c, f] = base::WithCancel(base::Context::Background());
  ch_ = c;
  fire_ = f;
}

base::Context retryWaker::woken(uint64_t g) const {
  std::lock_guard lock(mu_);
  if (g == gen_) return ch_;
  auto [c, f] = base::WithCancel(base::Context::Background());
  f();
  return c;
}

base::Error runtime::waitRetry(const base::Context& ctx, backoff& b, uint64_t g) {
  auto [child, cancel] = base::WithCancel(ctx);
  base::Context w = retry.woken(g);
  base::Error err;
  bool childEnded = false;
  {
    base::OnDoneGuard guard(w, [cancel = cancel] { cancel(); });
    err = pause(child, b.next());
    childEnded = child.Done();
  }
  cancel();
  if (base::Error e = ctx.Err()) return e;
  if (err && !childEnded) return err;
  return {};
}

// ---- Renewal watcher

base::Result<net::Response> renewTracker::RoundTrip(const base::Context& ctx,
                                                    const net::Request& req) {
  if (req.url.path != identity::kRenewPath) return next_->RoundTrip(ctx, req);
  onRenew_(true);
  auto res = next_->RoundTrip(ctx, req);
  onRenew_(false);
  return res;
}

// ---- Run and reset

base::Error runtime::run(const base::Context& ctx) {
  bool expected = false;
  if (!started.compare_exchange_strong(expected, true)) return ErrAlreadyRunning;
  for (;;) {
    std::shared_ptr<resetRequest> req;
    {
      base::TaskGroup loops(ctx);
      loops.Go([this](const base::Context& c) {
        certLoop(c);
        return base::Error();
      });
      loops.Go([this](const base::Context& c) {
        signalLoop(c);
        return base::Error();
      });
      while (!req) {
        auto got = resets.Recv(ctx);
        if (!got) break;
        std::lock_guard lock((*got)->mu);
        // A caller that gave up before we looked has its answer already; keep running.
        if ((*got)->withdrawn) continue;
        (*got)->taken = true;
        req = *got;
      }
      loops.Cancel();
      base::IgnoreError(loops.Wait(), "the loops report nothing through their tasks");
    }
    joinRequests();
    if (base::Error err = ctx.Err()) return err;
    base::Error result = resetNow();
    if (!req->done.TrySend(result)) {
      log.Error("reset answer lost", {{"err", result}});  // never: the queue holds one answer
    }
  }
}

base::Error runtime::resetIdentity(const base::Context& ctx) {
  if (!started.load()) return ErrNotRunning;
  if (auto locked = resetLocked.load()) {
    bool on = false;
    base::Error err = base::CatchPanicVoid([&] { on = (*locked)(); });
    // A lock that cannot answer must not let a reset through under someone's control.
    if (on || err) return ErrResetLocked;
  }
  if (auto hook = beforeReset.load()) {
    base::Error err = base::CatchPanicVoid([&] { (*hook)(); });
    if (err) log.Error("before-reset hook panicked", {{"panic", err}});
  }
  auto req = std::make_shared<resetRequest>();
  if (base::Error err = resets.Send(ctx, req)) {
    return base::Errorf("reset identity: %w", ctx.Err() ? ctx.Err() : err);
  }
  auto answer = req->done.Recv(ctx);
  if (answer) return *answer;
  {
    std::lock_guard lock(req->mu);
    if (!req->taken) req->withdrawn = true;
  }
  return base::Errorf("reset identity: %w", ctx.Err() ? ctx.Err() : answer.error());
}

base::Error runtime::resetNow() {
  base::Error err = dev->Reset();
  enrolled = oneShot();
  enrollRetry.reset();
  renewRetry.reset();
  ephemeralEnded.store(false);
  track->setCertError(false);
  if (err) return base::Errorf("reset identity: %w", err);
  log.Info("device identity reset");
  return {};
}

// ---- Certificate loop

bool runtime::usable() const { return dev->Enrolled() && now() < dev->NotAfter(); }

void runtime::endEphemeral(const base::Error& err) {
  ephemeralEnded.store(true);
  track->setCertError(true);
  log.Warn("temporary ID ended, not enrolling again", {{"err", err}});
}

base::Error runtime::ensureCertificate(const base::Context& ctx, bool force) {
  while (force || !usable()) {
    if (dev->Enrolled() && !usable()) track->setCertError(true);
    uint64_t g = retry.mark();
    base::Error err = dev->Enroll(ctx, *edge, base, cfg.Platform, cfg.AppVersion);
    if (!err) {
      enrollRetry.reset();
      track->setCertError(false);
      // The enrolment's own connection, kept for reuse, was made without this certificate (or
      // with the one it replaces): requests from now on must show the new one.
      if (closeIdle) closeIdle();
      log.Info("device enrolled", {{"id", dev->ID()}});
      break;
    }
    if (base::Error e = ctx.Err()) return e;
    if (base::Is(err, identity::ErrEphemeralExpired)) {
      endEphemeral(err);
      return err;
    }
    if (base::Is(err, identity::ErrIDMismatch)) track->setCertError(true);
    log.Warn("enrollment failed, retrying", {{"err", err}});
    if (base::Error e = waitRetry(ctx, enrollRetry, g)) return e;
  }
  markEnrolled();
  return {};
}

void runtime::certLoop(const base::Context& ctx) {
  bool force = false;
  for (;;) {
    if (ensureCertificate(ctx, force)) return;
    base::Time start = now();
    base::Error err;
    auto* signedForm = dynamic_cast<signedRenewer*>(dev.get());
    if (signedForm && api) {
      err = signedForm->RenewLoopSigned(ctx, *edge, base);
    } else {
      err = dev->RenewLoop(ctx, *edge, base);
    }
    if (ctx.Done()) return;
    if (now() - start >= stable) renewRetry.reset();
    auto* eph = dynamic_cast<ephemeralDevice*>(dev.get());
    if (eph && eph->Ephemeral()) {
      endEphemeral(err);
      return;
    }
    log.Warn("certificate renewal stopped, enrolling again", {{"err", err}});
    track->setCertError(true);
    if (pause(ctx, renewRetry.next())) return;
    force = true;
  }
}

// ---- Signalling loop

signalclient::Config runtime::signalConfig() const {
  signalclient::Config c;
  c.URL = signalURL;
  if (auto proxy = signalProxy.load()) c.Proxy = *proxy;
  c.ConnectAddr = signalAddr;
  c.Device = std::make_shared<signalDevice>(dev);
  c.APIMode = api;
  c.APIRoots = cfg.APIRoots;
  c.Roots = cfg.Roots;
  c.Pins = std::make_shared<devicePins>(dev, trust);
  auto crl = std::make_shared<signalclient::HTTPCRLSource>();
  crl->URL = base + "/v1/pki/crl";
  crl->Client = edge;
  c.CRL = std::move(crl);
  c.Logger = log;
  c.App.version = cfg.AppVersion;
  c.App.platform = cfg.Platform;
  c.Transparency = transparencyConfig();
  return c;
}

std::optional<signalclient::TransparencyConfig> runtime::transparencyConfig() const {
  if (!tlogConfig) return std::nullopt;
  std::shared_ptr<signalclient::STHStore> store;
  if (const auto* heads = dynamic_cast<const headStoreDevice*>(dev.get())) {
    if (auto u = net::ParseURL(base); u && !u->Hostname().empty()) {
      store = heads->TransparencyHeads(u->Hostname());
    }
  }
  auto tc = tlogConfig(base, edge, std::move(store));
  if (!tc) {
    log.Warn("transparency check is off", {{"err", tc.error()}});
    return std::nullopt;
  }
  return std::move(*tc);
}

void runtime::signalLoop(const base::Context& ctx) {
  if (!waitFor(ctx, enrolled.ctx)) return;
  while (!ephemeralEnded.load()) {
    uint64_t g = retry.mark();
    auto client = dial(ctx, signalConfig());
    if (!client) {
      if (ctx.Done()) return;
      log.Warn("signaling connect failed, retrying", {{"err", client.error()}});
    } else {
      base::Time start = now();
      // The client is published before the status says online, so whoever sees "online" can
      // request a session at once.
      current.store(std::make_shared<const std::shared_ptr<signaling>>(*client));
      track->setConnected(true);
      serve(ctx, *client);
      track->setConnected(false);
      current.store(nullptr);
      if (ctx.Done()) return;
      if (now() - start >= stable) dialRetry.reset();
    }
    if (waitRetry(ctx, dialRetry, g)) return;
  }
}

void runtime::serve(const base::Context& ctx, const std::shared_ptr<signaling>& client) {
  {
    // Everything started here ends before the client is closed: the feed and the watcher read
    // the client's own queues.
    base::TaskGroup tasks(ctx);
    auto* acct = dynamic_cast<accountMessages*>(client.get());
    if (auto feed = accountFeed.load(); feed && acct) {
      tasks.Go([feed, acct](const base::Context& c) {
        base::Error err = base::CatchPanicVoid([&] { (*feed)(c, acct->Account()); });
        static_cast<void>(err);  // a feed that failed ends with this client; nothing to retry
        return base::Error();
      });
    }
    auto& events = client->Events();
    tasks.Go([this, client, ctx](const base::Context& c) {
      for (;;) {
        auto req = client->NextIncoming(c);
        if (!req) return base::Error();  // closed: keep serving events; or serving ended
        startRequest(ctx, std::move(*req));
      }
    });
    for (;;) {
      auto ev = events.Recv(tasks.ctx());
      if (!ev) break;
      handle(*ev);
    }
    tasks.Cancel();
    base::IgnoreError(tasks.Wait(), "the serving tasks report nothing");
  }
  if (base::Error err = client->Close()) log.Warn("close signaling", {{"err", err}});
}

void runtime::startRequest(const base::Context& ctx, std::shared_ptr<IncomingRequest> req) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto group = std::make_unique<base::TaskGroup>(ctx);
  std::shared_ptr<const IncomingSink> s = sink.load();
  group->Go([this, s, req = std::move(req), done](const base::Context& c) {
    if (s) {
      base::Error err = base::CatchPanicVoid([&] { (*s)(c, req); });
      if (err) log.Error("incoming sink panicked", {{"panic", err}});
    } else {
      refuseBusy(c, req);
    }
    done->store(true);
    return base::Error();
  });
  std::lock_guard lock(requestsMu);
  // Reap the tasks that have ended so a long-lived connection does not gather threads.
  requests.remove_if([](const requestTask& t) { return t.done->load(); });
  requests.push_back({std::move(done), std::move(group)});
}

void runtime::joinRequests() {
  std::list<requestTask> all;
  {
    std::lock_guard lock(requestsMu);
    all.swap(requests);
  }
  all.clear();  // each group cancels and joins its task
}

void runtime::refuseBusy(const base::Context& ctx, const std::shared_ptr<IncomingRequest>& req) {
  auto [c, cancel] = base::WithTimeout(ctx, *clock, kRefuseTimeout);
  base::Error err = req->Reject(c, kep::RejectBusy);
  cancel();
  // The lowest level this log has: a refusal that did not reach a viewer is routine.
  if (err) log.Info("reject incoming session", {{"err", err}});
}

void runtime::handle(const signalclient::Event& ev) {
  switch (ev.Kind) {
    case signalclient::EventConnected:
      track->setConnected(true);
      break;
    case signalclient::EventDisconnected:
      track->setConnected(false);
      log.Warn("signaling connection lost, reconnecting", {{"err", ev.Err}});
      break;
    case signalclient::EventClockOffset:
      log.Warn("device clock differs from the server", {{"offset", ev.ClockOffset}});
      break;
    case signalclient::EventEnvelopeRejected:
      log.Warn("incoming message rejected", {{"code", ev.Code.String()}});
      break;
    case signalclient::EventKeyChanged:
      log.Warn("partner key differs from its pin, attempt refused",
               {{"peer", ev.Peer ? ev.Peer->ID : std::string()}});
      break;
    case signalclient::EventTransparency:
      onTransparency(ev.Transparency);
      break;
    default:
      break;
  }
}

}  // namespace kestrova::app::internal
