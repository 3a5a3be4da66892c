#include "update/service.h"

#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "update/errors.h"
#include "update/platform.h"

namespace kestrova::update {
namespace {

inline const base::Error ErrBadArguments = base::Error::New("update: bad arguments");

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The one text argument of a page call (["stable"]).
base::Result<std::string> oneText(std::string_view args) {
  auto v = base::ParseJSON(args);
  if (!v || v->kind != base::JSONKind::kArray || v->items.size() != 1 ||
      v->items[0].kind != base::JSONKind::kString) {
    return base::Fail(ErrBadArguments);
  }
  return v->items[0].text;
}

}  // namespace

std::string Service::State::JSON() const {
  base::JSONWriter w;
  w.BeginObject()
      .Key("current")
      .String(current)
      .Key("channel")
      .String(channel)
      .Key("status")
      .String(status)
      .Key("available")
      .String(available)
      .Key("notes_url")
      .String(notes_url)
      .Key("required")
      .Bool(required)
      .Key("error")
      .String(error)
      .Key("last_check")
      .String(last_check)
      .EndObject();
  return w.Take();
}

Service::Service(Config config)
    : cfg_(std::move(config)),
      // A relative data directory would put the files wherever the working directory is.
      state_(cfg_.DataDir.is_absolute() ? cfg_.DataDir / std::string(kStateFileName)
                                        : std::filesystem::path()) {
  if (cfg_.Now == nullptr) cfg_.Now = &base::SystemClock();
  if (cfg_.OS.empty()) {
    cfg_.OS = std::string(kOS);
    cfg_.Arch = std::string(kArch);
  }
  auto parsed = ParseVersion(cfg_.Current);
  const bool versionOK = parsed.has_value() && !parsed->IsDev();
  if (parsed) current_ = *parsed;
  const bool baseOK = !CheckBase(cfg_.Base);
  enabled_ = versionOK && !cfg_.Keys.empty() && baseOK && cfg_.Getter != nullptr;

  std::string channel = state_.load().channel;
  if (channel.empty()) channel = DefaultChannel(cfg_.Current);
  st_ = State{.current = cfg_.Current, .channel = std::move(channel), .status = "idle"};
  if (!enabled_) {
    st_.status = "disabled";
    cfg_.Logger.Info("updates disabled",
                     {{"version_ok", versionOK}, {"keys", cfg_.Keys.size()}, {"base_ok", baseOK}});
  }
}

std::shared_ptr<Service> NewService(Config config) {
  return std::shared_ptr<Service>(new Service(std::move(config)));
}

Service::State Service::GetState() const {
  std::lock_guard lock(mu_);
  return st_;
}

void Service::emit(const State& s) {
  if (!cfg_.Emit) return;
  const std::string payload = s.JSON();
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.Emit(kStateEvent, payload); }),
                    "a failing page sink must not disturb the update service");
}

Service::State Service::setState(const std::function<void(State&)>& change) {
  State copy;
  {
    std::lock_guard lock(mu_);
    change(st_);
    copy = st_;
  }
  emit(copy);
  return copy;
}

std::filesystem::path Service::stageRoot() const {
  if (!cfg_.DataDir.is_absolute()) return {};
  return cfg_.DataDir / std::string(kStageDirName);
}

Service::State Service::check(const base::Context& ctx) {
  if (!enabled_) return GetState();
  std::string channel;
  setState([&](State& s) {
    channel = s.channel;
    s.status = "checking";
    s.error.clear();
  });

  auto failed = [&](std::string_view kind, const base::Error& err) {
    cfg_.Logger.Warn("update check", {{"channel", channel}, {"err", err}});
    const std::string now = base::FormatRFC3339(cfg_.Now->Now());
    return setState([&](State& s) {
      s.status = "error";
      s.error = std::string(kind);
      s.last_check = now;
    });
  };

  auto fetched = FetchManifest(ctx, *cfg_.Getter, cfg_.Base, channel);
  if (!fetched) return failed("network", fetched.error());
  auto m = VerifyManifest(bytesOf(fetched->manifest), bytesOf(fetched->signature), cfg_.Keys);
  if (!m) {
    const base::Error& err = m.error();
    const bool signature = base::Is(err, ErrBadSignature) || base::Is(err, ErrNoKeys);
    return failed(signature ? "signature" : "invalid", err);
  }
  const update::State stored = state_.load();
  auto seen = stored.seen.find(channel);
  const DecideInput in{.Current = current_,
                       .Channel = channel,
                       .Seen = seen == stored.seen.end() ? "" : seen->second,
                       .Now = cfg_.Now->Now(),
                       .OS = cfg_.OS,
                       .Arch = cfg_.Arch};
  auto offer = Decide(*m, in);
  if (!offer) return failed("invalid", offer.error());

  if (base::Error err = state_.update([&](update::State& s) { s.seen[channel] = m->Version; })) {
    cfg_.Logger.Warn("update state", {{"err", err}});
  }
  const std::string now = base::FormatRFC3339(cfg_.Now->Now());
  if (!*offer) {
    return setState([&](State& s) {
      s.status = "up_to_date";
      s.available.clear();
      s.notes_url.clear();
      s.required = false;
      s.error.clear();
      s.last_check = now;
    });
  }
  const Offer& o = **offer;
  if (o.Stale) {
    cfg_.Logger.Warn("update manifest is older than 30 days", {{"published", m->Published}});
  }
  return setState([&](State& s) {
    if (!kept_.staged.empty() && kept_.offer && kept_.offer->Version == o.Version) {
      s.status = "ready";
    } else {
      kept_ = Kept{.offer = o,
                   .manifest = std::move(fetched->manifest),
                   .sig = std::move(fetched->signature),
                   .staged = {}};
      s.status = "available";
    }
    s.available = o.Version;
    s.notes_url = o.NotesURL;
    s.required = o.Required;
    s.error.clear();
    s.last_check = now;
  });
}

Service::State Service::Check() {
  std::lock_guard op(opMu_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *cfg_.Now, kCheckTimeout);
  State s = check(ctx);
  cancel();
  return s;
}

std::pair<Service::State, base::Error> Service::SetChannel(std::string_view channel) {
  if (!ValidChannel(channel)) return {GetState(), base::Errorf("update: channel %q", channel)};
  std::lock_guard op(opMu_);
  if (base::Error err =
          state_.update([&](update::State& s) { s.channel = std::string(channel); })) {
    return {GetState(), err};
  }
  setState([&](State& s) {
    // Files already staged stay on disk until RemoveStaged at the next start.
    kept_ = Kept{};
    s.channel = std::string(channel);
    s.available.clear();
    s.notes_url.clear();
    s.required = false;
    s.error.clear();
    if (enabled_) s.status = "idle";
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *cfg_.Now, kCheckTimeout);
  State s = check(ctx);
  cancel();
  return {s, {}};
}

std::pair<Service::State, base::Error> Service::Update() {
  std::lock_guard op(opMu_);
  Kept kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!enabled_ || !kept.offer) return {GetState(), ErrNoOffer};
  const Offer& offer = *kept.offer;

  auto fail = [&](std::string_view status, std::string_view kind, base::Error err) {
    State s = setState([&](State& st) {
      st.status = std::string(status);
      st.error = std::string(kind);
    });
    return std::pair<State, base::Error>{std::move(s), std::move(err)};
  };

  if (kept.staged.empty()) {
    setState([](State& s) {
      s.status = "downloading";
      s.error.clear();
    });
    const std::filesystem::path root = stageRoot();
    if (root.empty()) {
      cfg_.Logger.Warn("update download", {{"version", offer.Version}, {"err", ErrNoDataDir}});
      return fail("available", "failed", ErrNoDataDir);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *cfg_.Now, kStageTimeout);
    auto dir = Stage(ctx, *cfg_.Getter, cfg_.Base, root, kept.manifest, kept.sig, offer);
    cancel();
    if (!dir) {
      cfg_.Logger.Warn("update download", {{"version", offer.Version}, {"err", dir.error()}});
      return fail("available", base::Is(dir.error(), ErrFileMismatch) ? "invalid" : "network",
                  dir.error());
    }
    auto verified = VerifyStaged(*dir, cfg_.Keys, cfg_.OS, cfg_.Arch, current_);
    if (!verified) {
      cfg_.Logger.Warn("update download", {{"version", offer.Version}, {"err", verified.error()}});
      return fail("available", "invalid", verified.error());
    }
    kept.staged = *dir;
    setState([&](State& s) {
      kept_.staged = *dir;
      s.status = "ready";
    });
  }

  // No predicate, or one that throws, counts as busy: restarting under a session is the
  // outcome to avoid.
  bool busy = true;
  if (cfg_.Busy) {
    base::IgnoreError(base::CatchPanicVoid([&] { busy = cfg_.Busy(); }),
                      "a predicate that throws leaves the answer busy");
  }
  if (busy) return fail("ready", "busy", ErrSessionActive);
  if (!cfg_.Applier) return fail("ready", "failed", ErrNoApplier);

  setState([](State& s) {
    s.status = "applying";
    s.error.clear();
  });
  base::Error err;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *cfg_.Now, kApplyTimeout);
    err = base::CatchPanic([&] { return cfg_.Applier->Apply(ctx, kept.staged.string()); });
    cancel();
  }
  if (err) {
    cfg_.Logger.Warn("update apply", {{"version", offer.Version}, {"err", err}});
    const char* kind = base::Is(err, ErrElevationRefused) ? "cancelled" : "failed";
    return fail("ready", kind, std::move(err));
  }
  cfg_.Logger.Info("update applied, restarting", {{"from", cfg_.Current}, {"to", offer.Version}});
  State s = GetState();
  if (cfg_.Quit) {
    base::IgnoreError(base::CatchPanicVoid(cfg_.Quit),
                      "the update is installed; a failed quit leaves the old copy running");
  }
  return {s, {}};
}

void RunChecks(const base::Context& ctx, Service& svc, const std::function<bool()>& predicate) {
  if (!svc.enabled_) return;
  base::Clock& clock = *svc.cfg_.Now;
  if (clock.Sleep(ctx, kFirstCheckDelay)) return;
  while (!ctx.Done()) {
    bool run = true;
    if (predicate) {
      base::IgnoreError(base::CatchPanicVoid([&] { run = predicate(); }),
                        "a predicate that throws only skips this round");
    }
    if (run) {
      std::lock_guard op(svc.opMu_);
      auto [round, cancel] = base::WithTimeout(ctx, clock, kCheckTimeout);
      svc.check(round);
      cancel();
    }
    if (clock.Sleep(ctx, kCheckInterval)) return;
  }
}

base::Error RemoveStaged(const std::filesystem::path& dataDir) {
  if (!dataDir.is_absolute()) return ErrNoDataDir;
  const std::filesystem::path root = dataDir / std::string(kStageDirName);
  std::error_code ec;
  // remove_all removes links themselves and never follows them out of the folder.
  std::filesystem::remove_all(root, ec);
  if (ec) {
    return base::Errorf("update: remove the staged updates: %w",
                        base::Error::System(ec, root.string()));
  }
  return {};
}

webview::Service PageService(std::shared_ptr<Service> svc) {
  using Args = std::string_view;
  using Ctx = webview::CallContext;
  webview::Service out;
  out.name = std::string(kServiceName);
  out.methods.emplace_back("GetState", [svc](const Ctx&, Args) -> base::Result<std::string> {
    return svc->GetState().JSON();
  });
  out.methods.emplace_back("Check", [svc](const Ctx&, Args) -> base::Result<std::string> {
    return svc->Check().JSON();
  });
  out.methods.emplace_back("SetChannel", [svc](const Ctx&, Args args) -> base::Result<std::string> {
    auto channel = oneText(args);
    if (!channel) return base::Fail(channel.error());
    auto [s, err] = svc->SetChannel(*channel);
    if (err) return base::Fail(err);
    return s.JSON();
  });
  out.methods.emplace_back("Update", [svc](const Ctx&, Args) -> base::Result<std::string> {
    auto [s, err] = svc->Update();
    if (err) return base::Fail(err);
    return s.JSON();
  });
  return out;
}

}  // namespace kestrova::update
