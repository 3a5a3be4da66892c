// The device runtime: keeps this device enrolled with the service, keeps its certificate renewed,
// keeps one signalling connection served and hands incoming session requests to the host.
//
// The process entry opens one Runtime at start-up (after the key store and the trust roots),
// installs its hooks, then starts Run on a task of its own. Run drives two loops until its
// context ends:
//   - the certificate loop enrols until the device holds a usable certificate, then runs the
//     identity's renew loop; a renewal that stops for good is followed by a fresh enrolment;
//   - the signalling loop waits for that first enrolment, dials the signalling client and serves
//     it (the client reconnects by itself); a failed dial or a client that stopped is retried.
// Failed enrolments and dials wait 2 s doubling to 300 s, each ±20 %; RetryNow cuts such a wait
// short. ResetIdentity stops both loops, replaces the device key and starts them again.
//
// Hooks are installed between Open and Run and may be replaced at any time from any thread;
// every operation here may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "identity/keystore/keystore.h"
#include "identity/pins.h"
#include "identity/trust.h"
#include "kep/codes.h"
#include "kep/messages.h"
#include "platform/net/tls.h"
#include "signalclient/session.h"
#include "tlogwire/tlogwire.h"

namespace kestrova::app {

inline const base::Error ErrDataDirRequired = base::Error::New("app: data directory is required");
inline const base::Error ErrKeystoreRequired = base::Error::New("app: keystore is required");
inline const base::Error ErrRootsRequired = base::Error::New("app: trusted roots are required");
inline const base::Error ErrPlatformRequired = base::Error::New("app: platform is required");
inline const base::Error ErrAppVersionRequired =
    base::Error::New("app: application version is required");
inline const base::Error ErrAlreadyRunning = base::Error::New("app: runtime already running");
inline const base::Error ErrNotRunning = base::Error::New("app: the runtime is not running");
inline const base::Error ErrNotConnected = base::Error::New("app: not connected");
inline const base::Error ErrNotConnectedSignaling =
    base::Error::New("app: not connected to the signaling server");
inline const base::Error ErrNoAccounts =
    base::Error::New("app: this signaling client has no accounts");
inline const base::Error ErrNoExtraTrust =
    base::Error::New("app: device has no extra-trust record store");
inline const base::Error ErrResetLocked =
    base::Error::New("app: the ID cannot be reset while someone controls this computer");

struct Config {
  // Absolute path of the folder holding the identity files.
  std::string DataDir;
  std::shared_ptr<keystore::Store> Keystore;
  // The service's base URL: "https://host[:port]". A host beginning with "edge." is the edge
  // host (mutual TLS with the device certificate); any other is the public API host.
  std::string Server;
  // Optional "host:port" dialled instead of the server host.
  std::string ConnectAddr;
  // The service PKI's roots. Required.
  std::shared_ptr<const net::CertPool> Roots;
  // The API host's roots in API mode; null: the operating system's store.
  std::shared_ptr<const net::CertPool> APIRoots;
  // Carried for the process entry; nothing here reads it.
  bool RelayOnly = false;
  // Sent at enrolment and in the signalling hello.
  std::string Platform;
  std::string AppVersion;
  // Absent: the process-wide default log (standard error).
  std::optional<base::Logger> Logger;
};

// The runtime status shown by the tray and the pages.
inline constexpr std::string_view kCodeOffline = "offline";
inline constexpr std::string_view kCodeOnline = "online";
inline constexpr std::string_view kCodeCertRenewing = "cert_renewing";
inline constexpr std::string_view kCodeCertError = "cert_error";

struct Status {
  std::string Code;
};

// A verified incoming session request as the runtime sees it: it can only be refused here; the
// host's sink decides everything else.
class IncomingRequest {
 public:
  virtual ~IncomingRequest() = default;
  virtual base::Error Reject(const base::Context& ctx, const kep::RejectReason& reason) = 0;
  // The signalling client's request behind this one, which the host accepts or refuses; null
  // for a request that did not come from the signalling client.
  virtual std::shared_ptr<signalclient::IncomingRequest> Signal() const { return nullptr; }
};

// Takes charge of one incoming request; runs on a task of its own, with a context that ends
// when the loops stop (identity reset or shutdown).
using IncomingSink = std::function<void(const base::Context&, std::shared_ptr<IncomingRequest>)>;
// Consumes the account messages of one served client until its context ends.
using AccountFeed =
    std::function<void(const base::Context&, base::Queue<std::shared_ptr<const kep::Message>>&)>;

// What the pages and the tray show about this device's identity.
struct IdentityInfo {
  bool Enrolled = false;  // the device holds a certificate
  std::string ID;         // empty when not enrolled
  // Of the device key; present even before enrolment.
  std::string Fingerprint;
  // The certificate's end in UTC, RFC 3339 with "Z" and whole seconds; empty when not enrolled
  // or unknown.
  std::string CertNotAfter;
  bool Ephemeral = false;         // the certificate belongs to a temporary ID
  bool EphemeralExpired = false;  // that temporary ID is over
  std::string Status;
  std::string Version;
  // The service's address as the program reaches it ("https://host[:port]"), so that a page
  // saying the service is out of reach can name what it tried.
  std::string Server;

  // {"enrolled":..,"id":..,"fingerprint":..,"certNotAfter":..,"ephemeral":..,
  //  "ephemeralExpired":..,"status":..,"version":..,"server":..}
  std::string ToJSON() const;
};

// A partner refused a session because its key differs from the one pinned for it. The viewer
// shows both fingerprints; confirming the new key goes through KeyTrust::Allow.
struct KeyChangedError {
  std::string ID;
  std::string OldFingerprint;
  std::string NewFingerprint;
  std::array<uint8_t, 32> NewKey{};
  base::Error Err;  // the refusal
};
// An error carrying e (found with base::As<KeyChangedError>) that wraps e.Err, so
// base::Is(err, kep::ErrKeyChanged) still holds.
base::Error NewKeyChangedError(KeyChangedError e);

// The viewer's memory of a partner key the user has just confirmed: for a short while a
// session with that partner is treated as if the key were pinned.
class KeyTrust {
 public:
  virtual ~KeyTrust() = default;
  virtual void Allow(std::string_view id, const std::array<uint8_t, 32>& key) = 0;
  virtual void Clear() = 0;
};

// A partner certificate that the transparency log did not confirm, as the transparency checks
// classify it. Kind is "missing" (the certificate is not shown to be in the log) or "log" (the
// log itself misbehaved); Event is its audit record.
using TransparencyFailure = tlogwire::Failure;

// The payload of the page event "host:notice".
struct NoticeEvent {
  std::string Code;
  std::string Peer;  // left out of the JSON when empty
  std::string ToJSON() const;
};
inline constexpr std::string_view kNoticeEventName = "host:notice";
inline constexpr std::string_view kNoticeTLogMissing = "tlog_missing";
inline constexpr std::string_view kNoticeTLogLog = "tlog_log";

using TransparencySink = std::function<void(const TransparencyFailure&)>;
// Writes a failure's audit record (bounded in time by the writer); an error is reported.
using TransparencyRecorder = std::function<base::Error(const TransparencyFailure&)>;
// Pushes a named event with a JSON payload to the pages.
using PageEmitter = std::function<void(std::string_view name, const std::string& payload)>;

// The host's transparency sink: records each failure in the audit log (a failure to do so is
// logged and the notice still goes out), then shows the notice "tlog_missing" or "tlog_log".
TransparencySink NewTLogSink(TransparencyRecorder record, base::Logger log, PageEmitter emit);

namespace internal {
struct runtime;
}

class Runtime {
 public:
  // Checks cfg, derives the service endpoints, refuses a device key lost from the key store
  // while its certificate was kept, opens the identity and builds the service's HTTP client.
  // Nothing runs until Run.
  static base::Result<std::unique_ptr<Runtime>> Open(Config cfg);

  explicit Runtime(std::unique_ptr<internal::runtime> r);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs both loops until ctx ends and returns ctx's error. At most once per runtime; a second
  // call returns ErrAlreadyRunning without touching the running loops.
  base::Error Run(const base::Context& ctx);
  // Asks the running loops to reset the device identity (new device key, certificate dropped)
  // and waits for the outcome. Refused with ErrResetLocked while the reset lock answers true;
  // otherwise the before-reset hook runs first. A ctx that ends first gives
  // "reset identity: <ctx error>" (a reset already taken still completes).
  base::Error ResetIdentity(const base::Context& ctx);
  // Ends the back-off wait after a failed enrolment or dial now, or, when the attempt is still
  // running, the wait that follows it.
  void RetryNow();

  app::Status Status() const;
  // The sink gets the current code at once, then every change, in order. It must not call back
  // into the runtime.
  void SetStatusSink(std::function<void(app::Status)> sink);
  // None: incoming requests are refused "busy".
  void SetIncomingSink(IncomingSink sink);
  void SetAccountFeed(AccountFeed feed);
  // True while someone controls this computer's input: no identity reset then.
  void SetResetLock(std::function<bool()> locked);
  // Called before an identity reset is asked of the loops (ends every session).
  void SetBeforeReset(std::function<void()> hook);
  // The proxy URL for the signalling connection, asked at each connect.
  void SetSignalProxy(std::function<std::optional<std::string>()> proxy);
  void SetUILanguage(std::function<std::string()> source);
  // The installed source's answer; empty when none is installed.
  std::string UILanguage() const;
  // Receives each transparency failure on a task of its own.
  void SetTransparencySink(TransparencySink sink);

  IdentityInfo Identity() const;

  // The relay credentials of the client served now; false when none is served or it has none.
  std::pair<kep::TURNInfo, bool> TURN() const;
  // Asks the client served now for a session with partnerID. A refusal because the partner's
  // key changed comes back as a KeyChangedError when its old and new keys are known.
  base::Result<std::shared_ptr<signalclient::Session>> RequestSession(const base::Context& ctx,
                                                                      std::string_view partnerID,
                                                                      std::vector<kep::Cap> caps,
                                                                      std::string_view viewerName);
  base::Error PresenceSync(const base::Context& ctx);
  std::shared_ptr<KeyTrust> Trust() const;
  base::Result<std::shared_ptr<identity::PinStore>> Pins() const;
  base::Result<std::shared_ptr<identity::TrustStore>> ExtraTrustStore() const;

  internal::runtime& impl() { return *r_; }

 private:
  std::unique_ptr<internal::runtime> r_;
};

// The key store folder name for dataDir: "Kestrova" for the default data directory, else
// "kestrova-desktop-" and 12 hexadecimal digits derived from the cleaned path. Paths are
// compared after lexical cleaning by this system's rules: letter case counts here, so two
// folders that differ only in case get key stores of their own.
std::string KeystoreName(std::string_view dataDir, std::string_view defaultDataDir);
// The single-instance identifier of the desktop program for dataDir: a fixed prefix and 16
// hexadecimal digits derived from the cleaned path (case kept, as for KeystoreName).
std::string InstanceID(std::string_view dataDir);

}  // namespace kestrova::app
