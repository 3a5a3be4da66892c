// The host base: the audit log, the settings, the network preferences, the pause switch, the
// session history's taps, the beacons and extra trust.
#include <chrono>
#include <utility>

#include "agent/session/config.h"
#include "base/json.h"
#include "desktop/accounthistory/accounthistory.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/app/runtime_internal.h"
#include "desktop/host/netpolicy.h"
#include "desktop/host/service.h"

namespace kestrova::app::internal {

namespace {

constexpr int kDefaultRetentionDays = 180;
constexpr base::Duration kRetentionLimit = std::chrono::seconds(30);
constexpr std::string_view kAuditFolder = "audit";
constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kNetworkFile = "network.json";
constexpr std::string_view kGenerationEntry = "netprefs.gen";

// The key store as the audit log's.
class auditKeys final : public audit::KeyStore {
 public:
  explicit auditKeys(std::shared_ptr<keystore::Store> s) : s_(std::move(s)) {}
  base::Result<base::SecretBytes> Load(std::string_view name) override { return s_->Load(name); }
  base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
    return s_->Save(name, secret);
  }

 private:
  std::shared_ptr<keystore::Store> s_;
};

// The session package's settings-audit adapter over the audit log, owning its writer.
class settingsAuditSink final : public settings::AuditSink {
 public:
  explicit settingsAuditSink(audit::Log& log)
      : writer_(log), sink_(session::NewSettingsAudit(writer_)) {}
  void Record(const settings::Event& ev) override { sink_->Record(ev); }

 private:
  host::LogAudit writer_;
  std::unique_ptr<settings::AuditSink> sink_;
};

// Page events of the account service, as the pages receive them.
class accountEmitter final : public account::Emitter {
 public:
  explicit accountEmitter(webviewEmitter* e) : e_(e) {}
  void Emit(std::string_view name, const account::Payload& payload) override {
    e_->Emit(name, account::PayloadJSON(payload));
  }

 private:
  webviewEmitter* e_;
};

}  // namespace

// ---- teardown

// The members go in reverse order after this; nothing is left to do here.
hostBase::~hostBase() = default;

// ---- openState

base::Error openState(hostBase& b, const base::Context& ctx) {
  const HostOptions& o = b.opts;
  std::filesystem::path auditDir;
  std::shared_ptr<keystore::Store> auditStore;
  const bool dirSet = !o.AuditDir.empty();
  const bool keysSet = o.AuditKeystore != nullptr;
  if (dirSet != keysSet) return ErrAuditOptions;
  if (dirSet) {
    auditDir = o.AuditDir;
    auditStore = o.AuditKeystore;
  } else {
    auditDir = std::filesystem::path(o.DataDir) / kAuditFolder;
    auditStore = o.Keystore;
  }

  auto keys = std::make_shared<auditKeys>(auditStore);
  audit::Options ao;
  ao.KeyNotFound = keystore::ErrNotFound;
  // The log keeps the adapter for its life: tie the adapter to the log's.
  auto opened = audit::Log::Open(auditDir, keys.get(), ao);
  if (!opened) {
    if (base::Is(opened.error(), audit::ErrLocked)) {
      return base::Errorf("the audit log in %s is in use by another Kestrova process: %w",
                          auditDir.string(), opened.error());
    }
    return base::Errorf("open the audit log (a host does not run without it): %w", opened.error());
  }
  b.alog = std::move(*opened);
  b.auditKeys = keys;
  b.closeAudit = undo([bp = &b] {
    if (base::Error e = bp->alog->Close()) bp->log.Error("close the audit log", {{"err", e}});
  });
  b.plainAudit = std::make_unique<host::LogAudit>(*b.alog);

  auto mgr =
      settings::Manager::Open((std::filesystem::path(b.configDir) / kConfigFile).string(),
                              o.Keystore, b.lock, std::make_shared<settingsAuditSink>(*b.alog));
  if (!mgr) {
    if (base::Is(mgr.error(), settings::ErrUnsupportedVersion)) {
      base::IgnoreError(session::RecordSettingsUnsupportedVersion(b.plainAudit.get()),
                        "the start fails with the settings error anyway");
    }
    return base::Errorf("open settings: %w", mgr.error());
  }
  b.mgr = std::move(*mgr);
  b.closeSettings = undo([m = b.mgr.get()] { m->Close(); });

  const int64_t days = b.mgr->Get().security.audit_retention_days;
  if (days != kDefaultRetentionDays) {
    auto [rctx, cancel] = base::WithTimeout(ctx, *b.deps.clock, kRetentionLimit);
    base::Error err = b.deps.setRetention
                          ? b.deps.setRetention(*b.alog, rctx, static_cast<int>(days))
                          : b.alog->SetRetention(rctx, static_cast<int>(days));
    cancel();
    if (err) b.log.Warn("apply the audit retention of the settings", {{"err", err}});
  }
  return {};
}

// ---- openNetprefs

std::unique_ptr<netprefs::Store> openNetprefs(const base::Context& ctx, const std::string& path,
                                              std::shared_ptr<keystore::Store> keys,
                                              netprefs::Signer signer, audit::Log* tamper,
                                              const base::Logger& log) {
  std::vector<netprefs::Option> options{netprefs::WithSigner(std::move(signer))};
  if (keys) {
    options.push_back(netprefs::WithAnchor(
        netprefs::KeystoreAnchor(std::move(keys), std::string(kGenerationEntry))));
  }
  auto [store, err] = netprefs::Store::Open(path, std::move(options));
  if (err) {
    log.Warn("connection preferences", {{"err", err}});
    const std::string reason = netprefs::ReasonOf(err);
    if (!reason.empty() && tamper != nullptr) {
      audit::SettingsTamper rec;
      rec.Setting = audit::Code(std::string(kNetworkFile));
      rec.Reason = audit::Code(reason);
      if (base::Error e = tamper->Write(ctx, audit::Subject{}, rec)) {
        log.Error("audit settings.tamper", {{"err", e}});
      }
    }
  }
  return std::move(store);
}

// ---- the pause switch

bool hostBase::paused() { return prefs->Get().paused_incoming; }

void hostBase::networkChanged(const netprefs::Prefs& p) {
  if (tray != nullptr) tray->SetPaused(p.paused_incoming);
}

bool hostBase::relayOnly() { return mgr->Get().general.hide_ip || prefs->Get().force_turn; }

void hostBase::setPaused(bool wanted) {
  netprefs::Prefs next = prefs->Get();
  next.paused_incoming = wanted;
  host::NetworkPolicy policy;
  policy.Store = network.get();
  policy.Locked = [l = lock] { return l->InputControlActive(); };
  policy.Audit = auditLog;
  policy.Log = log;
  policy.Clock = deps.clock;
  auto [stored, err] = policy.Apply(next, "user");
  if (err) {
    log.Warn("store the pause switch", {{"err", err}});
    if (tray != nullptr) tray->SetPaused(prefs->Get().paused_incoming);
    return;
  }
  if (tray != nullptr) tray->SetPaused(wanted);
  if (emitNetwork) emitNetwork("host:network", host::PrefsJSON(stored));
}

// ---- wireBeacons

void wireBeacons(hostBase& b) {
  const auto& cfg = b.rt->impl().cfg;
  kep::BeaconClient client;
  client.Version = beaconVersion(cfg.AppVersion);
  client.Platform = beaconPlatform(cfg.Platform);
  b.beaconSink = std::make_unique<runtimeBeacons>(*b.rt);
  runtimeBeacons* sink = b.beaconSink.get();
  b.fleet = std::make_unique<session::BeaconFleet>(
      sink, [sink] { return sink->interval(); }, client, *b.deps.clock);
  session::BeaconFleet* fleet = b.fleet.get();
  b.onSession = session::ChainEvents(std::move(b.onSession),
                                     [fleet](const session::Event& ev) { fleet->Observe(ev); });
}

// ---- newHostBase

namespace {

// The network preferences, the controller's views of the stores, autostart, and what the
// runtime reads from them.
void openStores(hostBase& h, const base::Context& ctx) {
  settings::Manager* mgr = h.mgr.get();
  h.prefs = openNetprefs(
      ctx, (std::filesystem::path(h.configDir) / kNetworkFile).string(), h.opts.Keystore,
      [mgr](std::span<const uint8_t> data) -> base::Result<std::vector<uint8_t>> {
        auto sig = mgr->Sign(netprefs::kSignPurpose, data);
        if (!sig) return base::Fail(sig.error());
        return std::vector<uint8_t>(sig->begin(), sig->end());
      },
      h.alog.get(), h.log);
  h.network = std::make_unique<host::NetprefsStore>(*h.prefs);
  h.settingsView = std::make_unique<settingsStore>(*h.mgr);

  if (!h.opts.AutostartExe.empty()) {
    auto as = autostart::New(h.opts.AutostartExe);
    if (as) {
      h.autostart = std::make_unique<autostart::Store>(std::move(*as));
    } else {
      h.log.Warn("autostart", {{"err", as.error()}});
    }
  }

  netprefs::Store* prefs = h.prefs.get();
  h.rt->SetSignalProxy([prefs, system = h.deps.systemProxy]() -> std::optional<std::string> {
    auto u = prefs->Get().SignalProxy(system);
    if (!u) return std::nullopt;
    return u->String();
  });
  h.rt->SetUILanguage([mgr] { return mgr->Get().general.language; });
  h.uiLanguage = undo([rt = h.rt] { rt->SetUILanguage(nullptr); });
}

// The page emitter and the tray's pause item.
void attachEmitters(hostBase& h, webview::App& app) {
  h.emitter = std::make_unique<webviewEmitter>(app);
  webviewEmitter* em = h.emitter.get();
  h.emitNetwork = [em](std::string_view name, std::string_view payload) {
    em->Emit(name, payload);
  };
  if (h.tray != nullptr) {
    h.tray->SetPauseHandler([bp = &h](bool wanted) { bp->setPaused(wanted); });
    h.pauseHandler = undo([tray = h.tray] { tray->SetPauseHandler(nullptr); });
    h.tray->SetPaused(h.prefs->Get().paused_incoming);
  }
}

// The session history and its taps on the audit log, the bridge's and the account's events.
void tapHistory(hostBase& h, const base::Context& ctx) {
  h.history = newAccountHistory(
      ctx, *h.rt, h.opts.DataDir, h.log,
      [bp = &h] {
        auto svc = bp->accountSvc.load();
        return svc != nullptr && svc->GetState().signed_in;
      },
      [bp = &h] { return bp->relayOnly(); });

  webviewEmitter* em = h.emitter.get();
  h.auditLog = h.plainAudit.get();
  auto plainEmit = [em](std::string_view name, const std::string& payload) {
    em->Emit(name, payload);
  };
  h.accountEvents = std::make_shared<accountEmitter>(em);
  if (h.history) {
    h.historyAudit = std::make_unique<tappedAudit>(
        h.history->TapAudit(std::make_shared<accounthistory::LogAudit>(*h.alog)));
    h.auditLog = h.historyAudit.get();
    h.viewerEmit = h.history->TapEmitter(plainEmit);
    h.accountEvents = h.history->FollowAccount(h.accountEvents);
    h.onSession = hostTransport(h.history->Recorder);
    h.onTransport = viewerTransport(h.history->Recorder);
  } else {
    h.viewerEmit = plainEmit;
  }
}

// Extra trust, when its store opens.
void openExtraTrust(hostBase& h) {
  auto store = h.rt->ExtraTrustStore();
  if (!store) {
    h.log.Warn("extra-trusted computer unavailable", {{"err", store.error()}});
    return;
  }
  webviewEmitter* em = h.emitter.get();
  settings::Manager* mgr = h.mgr.get();
  h.extra = host::NewExtraTrust(
      std::make_shared<host::trustFile>(*store),
      std::make_shared<host::osCheck>(host::SystemUserCheck(h.deps.userCheck)), h.auditLog,
      *h.deps.clock, h.log,
      [em](std::string_view kind, std::string_view peer, std::string_view name) {
        base::JSONWriter w;
        w.BeginObject().Key("kind").String(kind).Key("peer_id").String(peer);
        w.Key("name").String(name).EndObject();
        em->Emit(host::kExtraTrustEvent, w.str());
      },
      [mgr] { return mgr->Get().general.language; });
}

}  // namespace

base::Result<std::unique_ptr<hostBase>> newHostBase(const base::Context& ctx, webview::App& app,
                                                    Runtime& rt, HostOptions opts, hostDeps deps) {
  auto b = std::make_unique<hostBase>();
  hostBase& h = *b;
  h.log = opts.Logger ? *opts.Logger : base::StderrLogger();
  h.configDir = opts.ConfigDir.empty() ? opts.DataDir : opts.ConfigDir;
  h.tray = opts.Tray;
  h.rt = &rt;
  h.app = &app;
  h.opts = std::move(opts);
  h.deps = std::move(deps);

  // On any error below the base goes again, which closes what was opened.
  if (base::Error e = openState(h, ctx)) return base::Fail(e);
  openStores(h, ctx);
  auto pins = rt.Pins();
  if (!pins) return base::Fail(base::Errorf("open pin store: %w", pins.error()));
  h.pins = *pins;
  attachEmitters(h, app);
  tapHistory(h, ctx);
  wireBeacons(h);
  openExtraTrust(h);
  return b;
}

}  // namespace kestrova::app::internal
