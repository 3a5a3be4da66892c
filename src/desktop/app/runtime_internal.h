// The runtime's parts, for its own sources and its tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/time.h"
#include "desktop/app/runtime.h"
#include "identity/device.h"
#include "identity/pins.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"
#include "platform/paths/style.h"
#include "signalclient/client.h"
#include "signalclient/config.h"

namespace kestrova::app::internal {

// ---- Configuration and endpoints

base::Error validate(const Config& cfg);

struct endpoints {
  std::string host;        // host name, no port, no brackets
  std::string base;        // "https://" + host[:port] as written
  std::string signalURL;   // "wss://" + host[:port] + "/v1/signal"
  std::string connect;     // the connect override as given
  std::string signalAddr;  // dialled instead of the URL's host; empty: none
  bool api = false;        // the host does not begin with "edge."
};

base::Result<net::Url> parseServer(std::string_view server);
base::Result<endpoints> newEndpoints(std::string_view server, std::string_view connect);
std::string signalConnectAddr(std::string_view connect, std::string_view host,
                              std::string_view port);

// Refuses to go on when "device.key" is gone from ks while dataDir still holds "cert.json": a
// new key would silently orphan the certificate (and the device ID the user handed out).
base::Error refuseLostKey(keystore::Store& ks, std::string_view dataDir);

// ---- Naming

// The cleaned path; letters lower-cased only under a style whose comparison ignores case.
std::string pathKey(const paths::Style& style, std::string_view path);
bool sameDir(const paths::Style& style, std::string_view a, std::string_view b);
std::string keystoreName(const paths::Style& style, std::string_view dataDir,
                         std::string_view defaultDataDir);
std::string instanceID(const paths::Style& style, std::string_view dataDir);

inline constexpr std::string_view kKeystoreDefaultName = "Kestrova";
inline constexpr std::string_view kKeystorePrefix = "kestrova-desktop-";
// Fixed for the product: a second launch on the same data directory must find the first.
inline constexpr std::string_view kInstancePrefix = "com.kestrova.desk-app.";
static_assert(kInstancePrefix.size() == 22 && kInstancePrefix.back() == '.');

// ---- The device identity as the runtime uses it

class device {
 public:
  virtual ~device() = default;
  virtual std::vector<crypto::Bytes> Chain() const = 0;
  virtual base::Error Enroll(const base::Context& ctx, const net::Client& client,
                             std::string_view baseURL, std::string_view platform,
                             std::string_view appVersion) = 0;
  virtual bool Enrolled() const = 0;
  virtual std::string Fingerprint() const = 0;
  virtual std::string ID() const = 0;
  virtual base::Time NotAfter() const = 0;
  virtual base::Result<std::shared_ptr<identity::PinStore>> Pins() = 0;
  virtual std::array<uint8_t, 32> PublicKey() const = 0;
  virtual base::Error RenewLoop(const base::Context& ctx, const net::Client& client,
                                std::string_view baseURL) = 0;
  virtual base::Error Reset() = 0;
  virtual std::array<uint8_t, 64> Sign(crypto::ByteView msg) const = 0;
  // The key object the signalling client's TLS proves the device certificate with.
  virtual crypto::Ed25519Key TLSKey() const = 0;
};

// Optional abilities, found with dynamic_cast.
class ephemeralDevice {
 public:
  virtual ~ephemeralDevice() = default;
  virtual bool Ephemeral() const = 0;
};
class extraTrustDevice {
 public:
  virtual ~extraTrustDevice() = default;
  virtual base::Result<std::shared_ptr<identity::TrustStore>> Trust() const = 0;
};
// Keeps the transparency log's tree heads of one server across runs.
class headStoreDevice {
 public:
  virtual ~headStoreDevice() = default;
  virtual std::shared_ptr<signalclient::STHStore> TransparencyHeads(
      std::string_view server) const = 0;
};
class signedRenewer {
 public:
  virtual ~signedRenewer() = default;
  virtual base::Error RenewLoopSigned(const base::Context& ctx, const net::Client& client,
                                      std::string_view baseURL) = 0;
};

// The identity package's device with all of the above.
std::shared_ptr<device> identityDevice(std::shared_ptr<identity::Device> dev);

// The device as the signalling client's Device. Signing never fails.
class signalDevice final : public signalclient::Device {
 public:
  explicit signalDevice(std::shared_ptr<device> dev) : dev_(std::move(dev)) {}
  std::vector<crypto::Bytes> Chain() const override { return dev_->Chain(); }
  std::string ID() const override { return dev_->ID(); }
  crypto::Bytes PublicKey() const override;
  base::Result<crypto::Bytes> Sign(crypto::ByteView msg) const override;
  base::Result<crypto::Ed25519Key> TLSKey() const override { return dev_->TLSKey(); }

 private:
  std::shared_ptr<device> dev_;
};

// The partner key the user confirmed last, remembered for kKeyTrustFor.
inline constexpr base::Duration kKeyTrustFor = base::seconds(120);
class keyTrust final : public KeyTrust {
 public:
  explicit keyTrust(std::function<base::Time()> now) : now_(std::move(now)) {}
  void Allow(std::string_view id, const std::array<uint8_t, 32>& key) override;
  void Clear() override;
  // The key confirmed for id while the confirmation lasts.
  std::optional<std::array<uint8_t, 32>> confirmed(std::string_view id) const;

 private:
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::string id_;                              // guarded by mu_
  std::optional<std::array<uint8_t, 32>> key_;  // guarded by mu_
  base::Time until_{};                          // guarded by mu_
};

// The device's stored pins as the signalling client's pin source, with a key the user has just
// confirmed taking the place of the stored pin.
class devicePins final : public signalclient::Pins {
 public:
  devicePins(std::shared_ptr<device> dev, std::shared_ptr<const keyTrust> trust)
      : dev_(std::move(dev)), trust_(std::move(trust)) {}
  base::Result<std::optional<crypto::Bytes>> Pinned(std::string_view id) const override;

 private:
  std::shared_ptr<device> dev_;
  std::shared_ptr<const keyTrust> trust_;
};

// ---- One dialled signalling client

class signaling {
 public:
  virtual ~signaling() = default;
  virtual base::Error Close() = 0;
  virtual base::Queue<signalclient::Event>& Events() = 0;
  // Waits for the client's next verified incoming request; fails once the client hands out
  // no more (it closed) or when ctx ends.
  virtual base::Result<std::shared_ptr<IncomingRequest>> NextIncoming(const base::Context& ctx) = 0;
};
// Optional abilities.
class accountMessages {
 public:
  virtual ~accountMessages() = default;
  virtual base::Queue<std::shared_ptr<const kep::Message>>& Account() = 0;
  virtual base::Error PresenceSync(const base::Context& ctx) = 0;
};
class turnSource {
 public:
  virtual ~turnSource() = default;
  virtual std::pair<kep::TURNInfo, bool> TURN() const = 0;
};
// Session beacons over the client (the host wiring's beacon sink).
class beaconSender {
 public:
  virtual ~beaconSender() = default;
  // The interval the service announced; zero when beacons are off.
  virtual base::Duration BeaconInterval() const = 0;
  virtual base::Error SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon) = 0;
};
// The program's own signalling client: outgoing sessions and partner look-ups.
class sessionRequester {
 public:
  virtual ~sessionRequester() = default;
  // Wraps a failure as "bridge: request session: %w".
  virtual base::Result<std::shared_ptr<signalclient::Session>> RequestSession(
      const base::Context& ctx, std::string_view partnerID, std::vector<kep::Cap> caps,
      std::string_view viewerName) = 0;
  virtual base::Result<signalclient::LookupResult> Lookup(const base::Context& ctx,
                                                          std::string_view id) = 0;
};

using dialFunc = std::function<base::Result<std::shared_ptr<signaling>>(
    const base::Context&, const signalclient::Config&)>;
// Dials the signalling client offering "account.v1" and "session.beacon.v1".
base::Result<std::shared_ptr<signaling>> dialSignaling(const base::Context& ctx,
                                                       const signalclient::Config& cfg);

// ---- Status

class tracker {
 public:
  explicit tracker(base::Logger log) : log_(std::move(log)) {}
  void setConnected(bool on);
  void setRenewing(bool on);
  void setCertError(bool on);
  app::Status current() const;
  void setSink(std::function<void(app::Status)> sink);

 private:
  struct state {
    bool connected = false;
    bool renewing = false;
    bool certError = false;
  };
  void update(bool state::*flag, bool on);
  void deliver(const std::function<void(app::Status)>& sink, const std::string& code) const;

  const base::Logger log_;
  std::mutex sinkMu_;                      // before mu_; held while a sink is called
  std::function<void(app::Status)> sink_;  // guarded by sinkMu_ and mu_
  mutable std::mutex mu_;
  state st_;                                      // guarded by mu_
  std::string last_ = std::string(kCodeOffline);  // guarded by mu_
};

// A hook or current value read and replaced from any task.
template <class T>
class ref {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

// ---- Loops

// Growing randomised retry delays: min doubling to max, each times (1 + 0.2 × jitter()).
struct backoff {
  base::Duration min = base::seconds(2);
  base::Duration max = base::seconds(300);
  int failures = 0;
  // In [-1, 1).
  std::function<double()> jitter;

  base::Duration next();
  void reset() { failures = 0; }
};
double defaultJitter();

// The "retry now" signal: an attempt marks the generation before it starts; a wait after it is
// cut short when RetryNow came in since.
class retryWaker {
 public:
  retryWaker();
  uint64_t mark() const;
  void fire();
  // A context that ends at the next fire, or has ended when a fire came after mark gave g.
  base::Context woken(uint64_t g) const;

 private:
  mutable std::mutex mu_;
  uint64_t gen_ = 0;
  base::Context ch_;
  base::CancelFunc fire_;
};

// Sets the renewing status while a request to "/v1/pki/renew" is in flight.
class renewTracker final : public net::Transport {
 public:
  renewTracker(std::shared_ptr<net::Transport> next, std::function<void(bool)> onRenew)
      : next_(std::move(next)), onRenew_(std::move(onRenew)) {}
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;

 private:
  std::shared_ptr<net::Transport> next_;
  std::function<void(bool)> onRenew_;
};

struct resetRequest {
  base::Queue<base::Error> done{1};
  std::mutex mu;
  bool taken = false;      // guarded by mu: Run took it and will answer
  bool withdrawn = false;  // guarded by mu: its caller gave up before Run took it
};

// A one-shot broadcast signal: fired by cancelling its context.
struct oneShot {
  base::Context ctx;
  base::CancelFunc fire;
  oneShot();
};

struct runtime {
  runtime(std::shared_ptr<device> dev, std::shared_ptr<net::Client> client, Config cfg,
          const endpoints& ep, base::Clock& clock);

  // Fixed after construction.
  Config cfg;
  std::shared_ptr<device> dev;
  std::string base;
  std::string signalURL;
  std::string signalAddr;
  bool api = false;
  std::shared_ptr<net::Client> edge;  // its transport is the renewal watcher
  // Closes the idle connections of the edge client's transport (none for a transport that
  // keeps none). A connection presents the certificate of its own handshake, and the first
  // ones are made before there is any.
  std::function<void()> closeIdle;
  base::Clock* clock;
  std::shared_ptr<tracker> track;
  base::Logger log;
  dialFunc dial;
  std::function<base::Error(const base::Context&, base::Duration)> pause;
  retryWaker retry;
  backoff enrollRetry, renewRetry, dialRetry;  // see the loops for which task owns which
  std::function<base::Time()> now;
  base::Duration stable = base::seconds(60);

  ref<IncomingSink> sink;
  ref<std::shared_ptr<signaling>> current;
  std::atomic<bool> ephemeralEnded{false};
  ref<AccountFeed> accountFeed;
  oneShot enrolled;  // replaced only by resetNow, while no loop runs
  std::atomic<bool> started{false};
  base::Queue<std::shared_ptr<resetRequest>> resets{1};
  ref<std::function<bool()>> resetLocked;
  ref<std::function<void()>> beforeReset;
  ref<std::function<std::optional<std::string>()>> signalProxy;
  ref<std::function<std::string()>> uiLanguage;
  ref<TransparencySink> tlogSink;
  std::shared_ptr<keyTrust> trust;

  // The tasks of incoming requests of the current loops; reaped as they end and joined when
  // the loops stop.
  struct requestTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::unique_ptr<base::TaskGroup> group;
  };
  std::mutex requestsMu;
  std::list<requestTask> requests;  // guarded by requestsMu

  base::Error run(const base::Context& ctx);
  base::Error resetIdentity(const base::Context& ctx);
  void certLoop(const base::Context& ctx);
  base::Error ensureCertificate(const base::Context& ctx, bool force);
  bool usable() const;
  void markEnrolled() { enrolled.fire(); }
  void endEphemeral(const base::Error& err);
  void signalLoop(const base::Context& ctx);
  void serve(const base::Context& ctx, const std::shared_ptr<signaling>& client);
  void handle(const signalclient::Event& ev);
  void startRequest(const base::Context& ctx, std::shared_ptr<IncomingRequest> req);
  void refuseBusy(const base::Context& ctx, const std::shared_ptr<IncomingRequest>& req);
  void joinRequests();
  base::Error resetNow();
  base::Error waitRetry(const base::Context& ctx, backoff& b, uint64_t g);
  signalclient::Config signalConfig() const;
  // The checker's configuration for the next client, or none when checks are off.
  std::optional<signalclient::TransparencyConfig> transparencyConfig() const;
  // Where transparency configurations come from: the log keys compiled into the program.
  std::function<base::Result<std::optional<signalclient::TransparencyConfig>>(
      std::string baseURL, std::shared_ptr<net::Client> client,
      std::shared_ptr<signalclient::STHStore> store)>
      tlogConfig;
  IdentityInfo identity() const;
  base::Result<std::shared_ptr<signalclient::Session>> requestSession(const base::Context& ctx,
                                                                      std::string_view partnerID,
                                                                      std::vector<kep::Cap> caps,
                                                                      std::string_view viewerName);
  base::Error keyChanged(const base::Context& ctx, sessionRequester& client,
                         std::string_view partnerID, const base::Error& refusal);
  // Logs a failed transparency check and hands it to the installed sink on a task of its own.
  void onTransparencyFailure(const TransparencyFailure& f);
  // A check's result from the signalling client: only a failure is acted on.
  void onTransparency(const std::shared_ptr<const signalclient::TransparencyResult>& r);

  // Last: its tasks are joined before anything they use goes away.
  base::TaskGroup tlogTasks;
};

std::string_view tlogNoticeCode(std::string_view kind);

// Open with the identity and the runtime on clock (which must outlive the runtime).
base::Result<std::unique_ptr<Runtime>> openWith(Config cfg, base::Clock& clock);
// The runtime over an opened device and its service client.
std::unique_ptr<Runtime> newRuntime(std::shared_ptr<device> dev, const net::Client& client,
                                    Config cfg, const endpoints& ep, base::Clock& clock);

}  // namespace kestrova::app::internal
