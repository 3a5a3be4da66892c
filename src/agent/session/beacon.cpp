#include "agent/session/beacon.h"

#include <utility>

#include "base/format.h"
#include "kep/b64u.h"
#include "kep/messages.h"

namespace kestrova::session {

BeaconReporter::BeaconReporter(BeaconSink* sink, base::Duration interval, BeaconInfo info,
                               base::Clock& clock)
    : sink_(sink),
      info_(std::move(info)),
      interval_(interval),
      clock_(&clock),
      route_(info_.Route) {}

BeaconReporter::~BeaconReporter() { Stop(); }

kep::SessionBeacon BeaconReporter::beacon(const kep::BeaconPhase& phase) {
  kep::SessionBeacon b;
  b.SID.bytes.assign(info_.SID.begin(), info_.SID.end());
  b.Role = info_.Role;
  b.Phase = phase;
  b.Mode = info_.Mode;
  {
    std::lock_guard lock(mu_);
    b.Route = route_;
  }
  b.Client = info_.Client;
  return b;
}

void BeaconReporter::send(const base::Context& ctx, const kep::BeaconPhase& phase) {
  const kep::SessionBeacon b = beacon(phase);
  base::IgnoreError(base::CatchPanic([&] { return sink_->SendBeacon(ctx, b); }),
                    "beacons are best effort and never touch the session");
}

void BeaconReporter::SetRoute(const kep::BeaconRoute& route) {
  if (route != kep::BeaconRouteP2P && route != kep::BeaconRouteRelay) return;
  std::lock_guard lock(mu_);
  route_ = route;
}

void BeaconReporter::loop(const base::Context& ctx) {
  send(ctx, kep::BeaconPhaseStart);
  base::Duration next = clock_->Monotonic() + interval_;
  while (clock_->Sleep(ctx, next - clock_->Monotonic()).IsNull()) {
    send(ctx, kep::BeaconPhaseAlive);
    // Like a ticker, drop the ticks a slow send overran instead of sending them in a burst.
    const base::Duration now = clock_->Monotonic();
    next += interval_;
    while (next <= now) next += interval_;
  }
  auto [endCtx, cancel] =
      base::WithTimeout(base::Context::Background(), *clock_, kBeaconEndTimeout);
  send(endCtx, kep::BeaconPhaseEnd);
  cancel();
}

void BeaconReporter::Start(const base::Context& ctx) {
  if (interval_ <= base::Duration::zero()) return;
  std::lock_guard lock(mu_);
  if (task_ || ended_) return;
  task_ = std::make_shared<base::TaskGroup>(ctx);
  task_->Go([this](const base::Context& c) {
    loop(c);
    finished_.store(true);
    return base::Error();
  });
}

void BeaconReporter::End() {
  std::shared_ptr<base::TaskGroup> task;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    task = task_;
  }
  if (task) task->Cancel();
}

void BeaconReporter::Stop() {
  End();
  std::shared_ptr<base::TaskGroup> task;
  {
    std::lock_guard lock(mu_);
    task = task_;
  }
  if (task) {
    base::IgnoreError(task->Wait(), "the beacon task never fails");
  }
}

base::Result<std::unique_ptr<BeaconReporter>> NewBeaconReporter(BeaconSink* sink,
                                                                base::Duration interval,
                                                                BeaconInfo info,
                                                                base::Clock& clock) {
  if (sink == nullptr) return base::Fail(ErrBeaconSinkNil);
  auto r = std::make_unique<BeaconReporter>(sink, interval, std::move(info), clock);
  if (auto bytes = kep::MarshalMessage(r->beacon(kep::BeaconPhaseStart)); !bytes) {
    return base::Fail(base::Errorf("session: beacon info: %w", bytes.error()));
  }
  return r;
}

BeaconFleet::BeaconFleet(BeaconSink* sink, std::function<base::Duration()> interval,
                         kep::BeaconClient client, base::Clock& clock)
    : sink_(sink), interval_(std::move(interval)), client_(std::move(client)), clock_(&clock) {}

BeaconFleet::~BeaconFleet() { Close(); }

std::vector<std::shared_ptr<BeaconReporter>> BeaconFleet::takeFinishedLocked() {
  std::vector<std::shared_ptr<BeaconReporter>> done;
  std::erase_if(ending_, [&](std::shared_ptr<BeaconReporter>& r) {
    if (!r->Finished()) return false;
    done.push_back(std::move(r));
    return true;
  });
  return done;
}

void BeaconFleet::start(const Event& ev) {
  const base::Duration interval = interval_ ? interval_() : base::Duration::zero();
  if (interval < base::nanoseconds(1)) return;
  auto sid = kep::DecodeB64uSize(ev.SID, kep::SessionID{}.size());
  if (!sid) return;
  BeaconInfo info;
  std::copy(sid->begin(), sid->end(), info.SID.begin());
  info.Role = kep::BeaconRoleHost;
  info.Mode = kep::BeaconModeScreen;
  info.Route = ev.RelayOnly ? kep::BeaconRouteRelay : kep::BeaconRouteP2P;
  info.Client = client_;
  auto made = NewBeaconReporter(sink_, interval, std::move(info), *clock_);
  if (!made) return;
  std::shared_ptr<BeaconReporter> rep = std::move(*made);
  std::shared_ptr<BeaconReporter> old;
  std::vector<std::shared_ptr<BeaconReporter>> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = active_.find(ev.SID);
    if (it != active_.end()) {
      old = std::move(it->second);
      it->second = rep;
    } else {
      active_.emplace(ev.SID, rep);
    }
    finished = takeFinishedLocked();
  }
  // The old reporter's "end" goes out before the new one's "start".
  if (old) old->Stop();
  // Close may have taken and stopped rep meanwhile; a stopped reporter never starts.
  rep->Start(base::Context::Background());
}

void BeaconFleet::Observe(const Event& ev) {
  base::IgnoreError(
      base::CatchPanicVoid([&] {
        if (ev.Kind == EventAccepted) {
          start(ev);
        } else if (ev.Kind == EventTransport && ev.Pair) {
          std::lock_guard lock(mu_);
          auto it = active_.find(ev.SID);
          if (it != active_.end()) {
            it->second->SetRoute(ev.Pair->Relayed() ? kep::BeaconRouteRelay : kep::BeaconRouteP2P);
          }
        } else if (ev.Kind == EventEnded) {
          std::shared_ptr<BeaconReporter> rep;
          std::vector<std::shared_ptr<BeaconReporter>> finished;
          {
            std::lock_guard lock(mu_);
            auto it = active_.find(ev.SID);
            if (it == active_.end()) return;
            rep = std::move(it->second);
            active_.erase(it);
            finished = takeFinishedLocked();
            ending_.push_back(rep);
          }
          rep->End();
        }
      }),
      "a failure of the beacon path never reaches the session");
}

void BeaconFleet::Close() {
  std::map<std::string, std::shared_ptr<BeaconReporter>, std::less<>> active;
  std::vector<std::shared_ptr<BeaconReporter>> ending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    active.swap(active_);
    ending.swap(ending_);
  }
  for (auto& [sid, rep] : active) rep->Stop();
  for (auto& rep : ending) rep->Stop();
}

kep::BeaconClient BeaconClientOf(std::string_view appVersion, std::string_view platform) {
  kep::BeaconClient c{"0.0.0", "other"};
  const size_t from = appVersion.find_first_of("0123456789");
  if (from != std::string_view::npos) {
    std::string_view run = appVersion.substr(from);
    run = run.substr(0, run.find_first_not_of("0123456789."));
    while (run.ends_with('.')) run.remove_suffix(1);
    if (kep::ParseBeaconVersion(run)) c.Version = std::string(run);
  }
  std::string lower(platform);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view known : {"windows", "linux", "macos", "android", "web"}) {
    if (lower == known) c.Platform = lower;
  }
  return c;
}

std::function<void(const Event&)> ChainEvents(std::function<void(const Event&)> first,
                                              std::function<void(const Event&)> second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](const Event& ev) {
    const Event a = ev;
    base::IgnoreError(base::CatchPanicVoid([&] { first(a); }),
                      "one handler's failure must not keep the event from the other");
    const Event b = ev;
    base::IgnoreError(base::CatchPanicVoid([&] { second(b); }),
                      "one handler's failure must not keep the event from the other");
  };
}

}  // namespace kestrova::session
