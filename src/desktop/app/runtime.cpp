#include "desktop/app/runtime.h"

#include <cstdio>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/app/runtime_internal.h"
#include "identity/apiclient.h"
#include "identity/dialer.h"
#include "identity/edgetls.h"
#include "identity/enroll.h"
#include "identity/files.h"
#include "identity/renew.h"
#include "signalclient/client.h"
#include "signalclient/crl.h"

namespace kestrova::app {
namespace internal {
namespace {

constexpr std::string_view kSignalPath = "/v1/signal";
constexpr std::string_view kCRLPath = "/v1/pki/crl";
constexpr std::string_view kDeviceKeyName = "device.key";
constexpr std::string_view kCertFile = "cert.json";

std::string hexPrefix(const std::array<uint8_t, 32>& sum, size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kDigits[sum[i] >> 4]);
    out.push_back(kDigits[sum[i] & 15]);
  }
  return out;
}

std::array<uint8_t, 32> pathSum(const paths::Style& style, std::string_view path) {
  std::string key = pathKey(style, path);
  return crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

// The identity package's device under the runtime's interface.
class identityAdapter final : public device,
                              public ephemeralDevice,
                              public signedRenewer,
                              public extraTrustDevice,
                              public headStoreDevice {
 public:
  explicit identityAdapter(std::shared_ptr<identity::Device> dev) : dev_(std::move(dev)) {}

  std::vector<crypto::Bytes> Chain() const override { return dev_->Chain(); }
  base::Error Enroll(const base::Context& ctx, const net::Client& client, std::string_view baseURL,
                     std::string_view platform, std::string_view appVersion) override {
    return identity::Enroll(*dev_, ctx, &client, baseURL, platform, appVersion);
  }
  bool Enrolled() const override { return dev_->Enrolled(); }
  std::string Fingerprint() const override { return dev_->Fingerprint(); }
  std::string ID() const override { return dev_->ID(); }
  base::Time NotAfter() const override { return dev_->NotAfter(); }
  base::Result<std::shared_ptr<identity::PinStore>> Pins() override { return dev_->Pins(); }
  std::array<uint8_t, 32> PublicKey() const override { return dev_->PublicKey(); }
  base::Error RenewLoop(const base::Context& ctx, const net::Client& client,
                        std::string_view baseURL) override {
    return identity::RenewLoop(*dev_, ctx, &client, baseURL);
  }
  base::Error Reset() override { return dev_->Reset(); }
  std::array<uint8_t, 64> Sign(crypto::ByteView msg) const override { return dev_->Sign(msg); }
  crypto::Ed25519Key TLSKey() const override { return dev_->TLSKey(); }
  bool Ephemeral() const override { return dev_->Ephemeral(); }
  base::Error RenewLoopSigned(const base::Context& ctx, const net::Client& client,
                              std::string_view baseURL) override {
    return identity::RenewLoopSigned(*dev_, ctx, &client, baseURL);
  }
  base::Result<std::shared_ptr<identity::TrustStore>> Trust() const override {
    auto t = dev_->Trust();
    if (!t) return base::Fail(t.error());
    return std::shared_ptr<identity::TrustStore>(std::move(*t));
  }
  std::shared_ptr<signalclient::STHStore> TransparencyHeads(
      std::string_view server) const override {
    return std::make_shared<tlogwire::HeadStore>(dev_->TransparencyHeads(server));
  }

 private:
  std::shared_ptr<identity::Device> dev_;
};

// A verified request of the signalling client, handed to the host's sink.
class clientRequest final : public IncomingRequest {
 public:
  explicit clientRequest(std::shared_ptr<signalclient::IncomingRequest> r) : r_(std::move(r)) {}
  base::Error Reject(const base::Context& ctx, const kep::RejectReason& reason) override {
    return r_->Reject(ctx, reason.String());
  }
  std::shared_ptr<signalclient::IncomingRequest> Signal() const override { return r_; }

 private:
  std::shared_ptr<signalclient::IncomingRequest> r_;
};

// The signalling client of the signalclient package.
class clientSignaling final : public signaling,
                              public accountMessages,
                              public turnSource,
                              public beaconSender,
                              public sessionRequester {
 public:
  explicit clientSignaling(std::unique_ptr<signalclient::Client> c) : c_(std::move(c)) {}
  base::Error Close() override { return c_->Close(); }
  base::Queue<signalclient::Event>& Events() override { return c_->Events(); }
  base::Result<std::shared_ptr<IncomingRequest>> NextIncoming(const base::Context& ctx) override {
    auto r = c_->Incoming().Recv(ctx);
    if (!r) return base::Fail(r.error());
    return std::shared_ptr<IncomingRequest>(std::make_shared<clientRequest>(std::move(*r)));
  }
  base::Queue<std::shared_ptr<const kep::Message>>& Account() override { return c_->Account(); }
  base::Error PresenceSync(const base::Context& ctx) override { return c_->PresenceSync(ctx); }
  std::pair<kep::TURNInfo, bool> TURN() const override { return c_->TURN(); }
  base::Duration BeaconInterval() const override { return c_->BeaconInterval(); }
  base::Error SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon) override {
    return c_->SendBeacon(ctx, beacon);
  }
  base::Result<std::shared_ptr<signalclient::Session>> RequestSession(
      const base::Context& ctx, std::string_view partnerID, std::vector<kep::Cap> caps,
      std::string_view viewerName) override {
    auto s = c_->RequestSessionReason(ctx, partnerID, std::move(caps), viewerName, "");
    if (!s) return base::Fail(base::Errorf("bridge: request session: %w", s.error()));
    return s;
  }
  base::Result<signalclient::LookupResult> Lookup(const base::Context& ctx,
                                                  std::string_view id) override {
    return c_->Lookup(ctx, id);
  }

 private:
  std::unique_ptr<signalclient::Client> c_;
};

}  // namespace

// ---- Configuration and endpoints

base::Error validate(const Config& cfg) {
  if (cfg.DataDir.empty()) return ErrDataDirRequired;
  if (!paths::NativeStyle().IsAbs(cfg.DataDir)) {
    return base::Errorf("app: data directory %q must be absolute", cfg.DataDir);
  }
  if (!cfg.Keystore) return ErrKeystoreRequired;
  if (!cfg.Roots) return ErrRootsRequired;
  if (cfg.Platform.empty()) return ErrPlatformRequired;
  if (cfg.AppVersion.empty()) return ErrAppVersionRequired;
  return {};
}

base::Result<net::Url> parseServer(std::string_view server) {
  auto u = net::ParseURL(server);
  if (!u) return base::Fail(base::Errorf("server %q: %w", server, u.error()));
  if (u->scheme != "https" || u->Hostname().empty() || u->has_user || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty() || (!u->path.empty() && u->path != "/") ||
      server.find('#') != std::string_view::npos) {
    return base::Fail(base::Errorf("server %q: want https://host[:port]", server));
  }
  return u;
}

std::string signalConnectAddr(std::string_view connect, std::string_view host,
                              std::string_view port) {
  if (!connect.empty()) return std::string(connect);
  if (identity::IsLocalhostName(host)) {
    return net::JoinHostPort("127.0.0.1", port.empty() ? "443" : port);
  }
  return {};
}

base::Result<endpoints> newEndpoints(std::string_view server, std::string_view connect) {
  auto u = parseServer(server);
  if (!u) return base::Fail(u.error());
  if (!connect.empty()) {
    std::string h, p;
    if (net::SplitHostPort(connect, &h, &p)) {
      return base::Fail(base::Errorf("connect %q: want host:port", connect));
    }
  }
  endpoints ep;
  ep.host = u->Hostname();
  ep.base = "https://" + u->host;
  ep.signalURL = "wss://" + u->host + std::string(kSignalPath);
  ep.connect = std::string(connect);
  ep.signalAddr = signalConnectAddr(connect, ep.host, u->Port());
  ep.api = !ep.host.starts_with("edge.");
  return ep;
}

base::Error refuseLostKey(keystore::Store& ks, std::string_view dataDir) {
  auto key = ks.Load(kDeviceKeyName);
  if (key) return {};  // the copy is wiped as it goes; the identity reads the key itself
  if (!base::Is(key.error(), keystore::ErrNotFound)) return {};
  std::error_code ec;
  std::filesystem::path cert = std::filesystem::path(dataDir) / kCertFile;
  if (!std::filesystem::exists(cert, ec)) return {};
  return base::Errorf(
      "the device key for %s is missing from the keystore, but %s exists: the certificate was "
      "kept; use the data directory of the enrollment, or delete %s to start over",
      dataDir, kCertFile, kCertFile);
}

// ---- Naming

std::string pathKey(const paths::Style& style, std::string_view path) {
  std::string key = style.Clean(path);
  // Only a style whose names ignore case folds it: on a case-sensitive file system two folders
  // that differ in case are two folders, and must not share one identity.
  if (style.Equal("A", "a")) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

bool sameDir(const paths::Style& style, std::string_view a, std::string_view b) {
  return pathKey(style, a) == pathKey(style, b);
}

std::string keystoreName(const paths::Style& style, std::string_view dataDir,
                         std::string_view defaultDataDir) {
  if (sameDir(style, dataDir, defaultDataDir)) return std::string(kKeystoreDefaultName);
  return std::string(kKeystorePrefix) + hexPrefix(pathSum(style, dataDir), 6);
}

std::string instanceID(const paths::Style& style, std::string_view dataDir) {
  return std::string(kInstancePrefix) + hexPrefix(pathSum(style, dataDir), 8);
}

// ---- Adapters

std::shared_ptr<device> identityDevice(std::shared_ptr<identity::Device> dev) {
  return std::make_shared<identityAdapter>(std::move(dev));
}

crypto::Bytes signalDevice::PublicKey() const {
  auto k = dev_->PublicKey();
  return crypto::Bytes(k.begin(), k.end());
}

base::Result<crypto::Bytes> signalDevice::Sign(crypto::ByteView msg) const {
  auto s = dev_->Sign(msg);
  return crypto::Bytes(s.begin(), s.end());
}

base::Result<std::shared_ptr<signaling>> dialSignaling(const base::Context& ctx,
                                                       const signalclient::Config& cfg) {
  auto c =
      signalclient::Client::dial(ctx, cfg, {kep::FeatureAccountV1, kep::FeatureSessionBeaconV1});
  if (!c) return base::Fail(c.error());
  return std::shared_ptr<signaling>(std::make_shared<clientSignaling>(std::move(*c)));
}

// ---- Status

void tracker::setConnected(bool on) { update(&state::connected, on); }
void tracker::setRenewing(bool on) { update(&state::renewing, on); }
void tracker::setCertError(bool on) { update(&state::certError, on); }

app::Status tracker::current() const {
  std::lock_guard lock(mu_);
  return app::Status{last_};
}

void tracker::update(bool state::*flag, bool on) {
  std::lock_guard sinkLock(sinkMu_);
  std::string code;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    st_.*flag = on;
    std::string_view c = st_.certError   ? kCodeCertError
                         : st_.renewing  ? kCodeCertRenewing
                         : st_.connected ? kCodeOnline
                                         : kCodeOffline;
    changed = c != last_;
    last_ = std::string(c);
    code = last_;
  }
  // Under sinkMu_ so that the sink sees every change once and in order.
  if (changed && sink_) deliver(sink_, code);
}

void tracker::setSink(std::function<void(app::Status)> sink) {
  std::lock_guard sinkLock(sinkMu_);
  std::string code;
  {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    code = last_;
  }
  if (sink_) deliver(sink_, code);
}

void tracker::deliver(const std::function<void(app::Status)>& sink, const std::string& code) const {
  base::Error err = base::CatchPanicVoid([&] { sink(app::Status{code}); });
  if (err) log_.Error("status sink panicked", {{"code", code}, {"panic", err}});
}

// ---- Construction

runtime::runtime(std::shared_ptr<device> d, std::shared_ptr<net::Client> client, Config c,
                 const endpoints& ep, base::Clock& clk)
    : cfg(std::move(c)),
      dev(std::move(d)),
      base(ep.base),
      signalURL(ep.signalURL),
      signalAddr(ep.signalAddr),
      api(ep.api),
      edge(std::move(client)),
      clock(&clk),
      log(cfg.Logger ? *cfg.Logger : base::StderrLogger()) {}

std::unique_ptr<Runtime> newRuntime(std::shared_ptr<device> dev, const net::Client& client,
                                    Config cfg, const endpoints& ep, base::Clock& clock) {
  base::Logger log = cfg.Logger ? *cfg.Logger : base::StderrLogger();
  auto track = std::make_shared<tracker>(log);
  std::shared_ptr<net::Transport> inner = client.transport();
  if (!inner) inner = std::make_shared<net::HttpTransport>();
  auto watched = std::make_shared<net::Client>(
      std::make_shared<renewTracker>(inner, [track](bool on) { track->setRenewing(on); }),
      client.timeout(), &clock);
  auto r = std::make_unique<runtime>(std::move(dev), std::move(watched), std::move(cfg), ep, clock);
  if (auto http = std::dynamic_pointer_cast<net::HttpTransport>(inner)) {
    r->closeIdle = [http] { http->CloseIdleConnections(); };
  }
  r->track = std::move(track);
  r->dial = dialSignaling;
  r->tlogConfig = [](std::string baseURL, std::shared_ptr<net::Client> client,
                     std::shared_ptr<signalclient::STHStore> store) {
    // Grace zero: the checker's own default wait for a certificate not logged yet.
    return tlogwire::Config(std::move(baseURL), std::move(client), std::move(store),
                            base::Duration::zero());
  };
  r->pause = [clk = &clock](const base::Context& ctx, base::Duration d) {
    return clk->Sleep(ctx, d);
  };
  r->now = [clk = &clock] { return clk->Now(); };
  r->trust = std::make_shared<keyTrust>([clk = &clock] { return clk->Now(); });
  for (backoff* b : {&r->enrollRetry, &r->renewRetry, &r->dialRetry}) b->jitter = defaultJitter;
  return std::make_unique<Runtime>(std::move(r));
}

base::Result<std::unique_ptr<Runtime>> openWith(Config cfg, base::Clock& clock) {
  if (base::Error err = validate(cfg)) return base::Fail(err);
  auto ep = newEndpoints(cfg.Server, cfg.ConnectAddr);
  if (!ep) return base::Fail(ep.error());
  if (base::Error err = refuseLostKey(*cfg.Keystore, cfg.DataDir)) return base::Fail(err);
  // The identity checks its certificate against the service roots the runtime was given (the
  // embedded ones in a shipped program).
  auto dev = identity::Device::openWith(cfg.DataDir, cfg.Keystore, clock, *cfg.Roots);
  if (!dev) return base::Fail(base::Errorf("open identity: %w", dev.error()));
  identity::LocalhostDialer dialer{.ConnectAddr = ep->connect, .Dialer = {}};
  base::Result<net::Client> client =
      ep->api ? identity::APIClient(*dev, ep->host, &dialer, cfg.APIRoots)
              : identity::EdgeClient(*dev, ep->host, &dialer);
  if (!client) return base::Fail(base::Errorf("server client: %w", client.error()));
  return newRuntime(identityDevice(*dev), *client, std::move(cfg), *ep, clock);
}

}  // namespace internal

// ---- Public operations

base::Result<std::unique_ptr<Runtime>> Runtime::Open(Config cfg) {
  return internal::openWith(std::move(cfg), base::SystemClock());
}

Runtime::Runtime(std::unique_ptr<internal::runtime> r) : r_(std::move(r)) {}
Runtime::~Runtime() = default;

base::Error Runtime::Run(const base::Context& ctx) { return r_->run(ctx); }
base::Error Runtime::ResetIdentity(const base::Context& ctx) { return r_->resetIdentity(ctx); }
void Runtime::RetryNow() { r_->retry.fire(); }

app::Status Runtime::Status() const { return r_->track->current(); }
void Runtime::SetStatusSink(std::function<void(app::Status)> sink) {
  r_->track->setSink(std::move(sink));
}

namespace {
template <class T, class V>
void install(internal::ref<T>& ref, V v) {
  ref.store(v ? std::make_shared<const T>(std::move(v)) : nullptr);
}
}  // namespace

void Runtime::SetIncomingSink(IncomingSink sink) { install(r_->sink, std::move(sink)); }
void Runtime::SetAccountFeed(AccountFeed feed) { install(r_->accountFeed, std::move(feed)); }
void Runtime::SetResetLock(std::function<bool()> locked) {
  install(r_->resetLocked, std::move(locked));
}
void Runtime::SetBeforeReset(std::function<void()> hook) {
  install(r_->beforeReset, std::move(hook));
}
void Runtime::SetSignalProxy(std::function<std::optional<std::string>()> proxy) {
  install(r_->signalProxy, std::move(proxy));
}

void Runtime::SetUILanguage(std::function<std::string()> source) {
  install(r_->uiLanguage, std::move(source));
}
void Runtime::SetTransparencySink(TransparencySink sink) { install(r_->tlogSink, std::move(sink)); }

std::string KeystoreName(std::string_view dataDir, std::string_view defaultDataDir) {
  return internal::keystoreName(paths::NativeStyle(), dataDir, defaultDataDir);
}

std::string InstanceID(std::string_view dataDir) {
  return internal::instanceID(paths::NativeStyle(), dataDir);
}

}  // namespace kestrova::app
