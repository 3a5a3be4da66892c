// The viewer bridge: the program's side of an outgoing session, where this computer is the
// viewer. The session page runs the WebRTC peer itself; everything that must travel through the
// signalling service inside signed envelopes goes through here: the request, the host's short
// authentication string and pin state, the acceptance, the offer and answer, ICE candidates both
// ways and the end. The bridge also owns the viewer's trust decisions: the host's key is pinned
// only when the page activates the session, and a changed host key can be confirmed by the user
// before the next request.
//
// One session at a time. Its order of events is fixed (below); anything out of that order, from
// the host or from the page, is a protocol violation that ends the session with one final event
// to the page and, where due, one final signalling message to the host.
//
// Calling order of the page: Connect -> ("viewer.sas", "viewer.accepted", "viewer.offer") ->
// IceServers (any time) -> SendAnswer -> SendIce any number of times and SendIceDone ->
// Activate; ReportTransport once the answer was sent; finally End or Cancel.
//
// Threads: the shell calls the bound operations from worker threads, several at once. Events
// leave through one outbox task, the only caller of the emitter, in the order of each session's
// phase changes. Locks: a session's send lock before its state lock, the service's lock never
// together with either; no signalling call, emitter call or callback runs under any of them.
// The service must outlive the calls in progress on it; destroying it ends the current session
// as an application shutdown does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "desktop/app/runtime.h"
#include "desktop/app/viewer.h"
#include "identity/pins.h"
#include "kep/codes.h"
#include "kep/messages.h"
#include "kep/session.h"
#include "signalclient/peer.h"
#include "signalclient/session.h"

namespace kestrova::bridge {

inline const base::Error ErrSessionOpen =
    base::Error::New("bridge: a viewer session is already open");
inline const base::Error ErrBadArgument = base::Error::New("bridge: bad argument");
inline const base::Error ErrNoSession = base::Error::New("bridge: no such viewer session");
inline const base::Error ErrNotAllowed =
    base::Error::New("bridge: operation not allowed; session ended");

// The name under which the shell binds the service, after the program's module path.
inline constexpr std::string_view kBoundName = app::kViewerBoundName;

// The events pushed to the pages.
inline constexpr std::string_view kEventSAS = "viewer.sas";
inline constexpr std::string_view kEventAccepted = "viewer.accepted";
inline constexpr std::string_view kEventOffer = "viewer.offer";
inline constexpr std::string_view kEventICE = "viewer.ice";
inline constexpr std::string_view kEventRejected = "viewer.rejected";
inline constexpr std::string_view kEventEnded = "viewer.ended";

inline constexpr base::Duration kRequestTimeout = base::seconds(30);
inline constexpr base::Duration kConfirmWindow = base::seconds(300);
inline constexpr base::Duration kOfferTimeout = base::seconds(15);
inline constexpr base::Duration kSendTimeout = base::seconds(10);
inline constexpr base::Duration kFinalTimeout = base::seconds(10);
inline constexpr size_t kMaxAnswer = 65536;
inline constexpr size_t kMaxCandidateText = 4096;
// The page's candidates: a burst of this many, then kICERefill per second.
inline constexpr double kICEBurst = 64;
inline constexpr double kICERefill = 20;

// ---- Event payloads (JSON members named as in the comments)

// "viewer.sas"
struct SASPayload {
  std::string sid;
  std::string sas;  // two groups of three digits separated by a space
  std::string peer_id;
  std::string fingerprint;
  std::string pin;  // "none", "match", "changed" or "unknown"
  bool view_only = false;
  friend bool operator==(const SASPayload&, const SASPayload&) = default;
};
// "viewer.accepted"; the lists are never null.
struct AcceptedPayload {
  std::string sid;
  std::vector<std::string> granted;
  std::string host_name;
  std::vector<std::string> features;
  std::string fingerprint;
  std::string pin;
  friend bool operator==(const AcceptedPayload&, const AcceptedPayload&) = default;
};
// "viewer.offer"
struct OfferPayload {
  std::string sid;
  std::string sdp;
  bool ice_restart = false;
  friend bool operator==(const OfferPayload&, const OfferPayload&) = default;
};
// An ICE candidate as the page gives and gets it.
struct Candidate {
  std::string candidate;
  std::string sdp_mid;
  int64_t sdp_mline_index = 0;
  std::string ufrag;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
// "viewer.ice"; candidate is left out when done.
struct ICEPayload {
  std::string sid;
  bool done = false;
  std::optional<Candidate> candidate;
  friend bool operator==(const ICEPayload&, const ICEPayload&) = default;
};
// "viewer.rejected"
struct RejectedPayload {
  std::string sid;
  std::string reason;
  friend bool operator==(const RejectedPayload&, const RejectedPayload&) = default;
};
// "viewer.ended"; code and relay_reason are left out when empty, retry_after when 0.
struct EndedPayload {
  std::string sid;
  std::string reason;
  std::string code;
  std::string relay_reason;
  int64_t retry_after = 0;  // whole seconds
  friend bool operator==(const EndedPayload&, const EndedPayload&) = default;
};

using Payload = std::variant<SASPayload, AcceptedPayload, OfferPayload, ICEPayload, RejectedPayload,
                             EndedPayload>;
// The payload as the JSON object the pages receive.
std::string PayloadJSON(const Payload& p);

// ---- Collaborators

// One signalling session with the host, as the bridge uses it.
class Session {
 public:
  virtual ~Session() = default;
  // The host's acceptance, or null.
  virtual std::shared_ptr<const kep::SessionAccept> Accepted() const = 0;
  // Blocks until the host accepts (null) or the session ends or ctx ends (why not).
  virtual base::Error Await(const base::Context& ctx) = 0;
  // Withdraws an unanswered request ("session.cancel").
  virtual base::Error Cancel(const base::Context& ctx) = 0;
  // Ends when the signalling session has ended.
  virtual base::Context Done() const = 0;
  // Sends "session.end" with reason.
  virtual base::Error End(const base::Context& ctx, std::string_view reason) = 0;
  // Why the session ended; null before.
  virtual base::Error Err() const = 0;
  // The host's relayed session messages.
  virtual base::Queue<signalclient::Message>& Messages() = 0;
  virtual signalclient::Peer Peer() const = 0;
  virtual std::string SAS() const = 0;
  virtual kep::SessionID SID() const = 0;
  virtual base::Error Send(const base::Context& ctx, std::string_view type,
                           std::string_view body) = 0;
};
// Offered by sessions that know whether the host only shows its screen.
class ViewOnlySession {
 public:
  virtual ~ViewOnlySession() = default;
  virtual bool ViewOnly() const = 0;
};

class Signaling {
 public:
  virtual ~Signaling() = default;
  // Sends the request and returns the session as soon as it went out.
  virtual base::Result<std::shared_ptr<Session>> RequestSession(const base::Context& ctx,
                                                                std::string_view peerID,
                                                                std::vector<kep::Cap> caps,
                                                                std::string_view viewerName) = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, const Payload& payload) = 0;
};

class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual base::Error Set(std::string_view id, crypto::ByteView key) = 0;
};

using KeyTrust = app::KeyTrust;
using TURNSource = std::function<std::pair<kep::TURNInfo, bool>()>;
using TransportObserver = std::function<void(std::string_view sid, bool relayed)>;

// ---- Adapters to the program's parts

using RequestFunc = std::function<base::Result<std::shared_ptr<signalclient::Session>>(
    const base::Context&, std::string_view, std::vector<kep::Cap>, std::string_view)>;
// Signalling through request (the device runtime's RequestSession).
std::shared_ptr<Signaling> SignalingFrom(RequestFunc request);
// The signalling client's session as a bridge session.
std::shared_ptr<Session> SessionFrom(std::shared_ptr<signalclient::Session> s);
// The pin store open now (the device runtime's Pins), asked at each Set.
std::shared_ptr<PinStore> PinsFrom(
    std::function<base::Result<std::shared_ptr<identity::PinStore>>()> store);
// Events as (name, JSON payload), as the shell pushes them.
std::shared_ptr<Emitter> EmitterFrom(
    std::function<void(std::string_view name, const std::string& payload)> emit);

// ---- The service

struct Config {
  std::shared_ptr<bridge::Signaling> Signaling;  // required
  std::shared_ptr<bridge::Emitter> Emitter;      // required
  std::shared_ptr<PinStore> Pins;                // absent: nothing is pinned
  std::shared_ptr<KeyTrust> Trust;               // absent: no key change can be confirmed
  TURNSource TURN;                               // absent: no relay servers
  TransportObserver OnTransport;                 // absent: transport reports go nowhere
  base::Clock* Clock = nullptr;                  // absent: the system clock
  std::optional<base::Logger> Logger;            // absent: JSON lines on standard error
};

struct IceServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username"
  std::string Credential;         // "credential"
  friend bool operator==(const IceServer&, const IceServer&) = default;
};
// [{"urls":[...],"username":...,"credential":...}, ...]
std::string IceServersJSON(const std::vector<IceServer>& list);

namespace internal {
class viewerSession;
class outbox;
struct access;
struct keyChange {
  std::string id;
  std::array<uint8_t, 32> key{};
  base::Duration at{};  // monotonic
};
}  // namespace internal

class ViewerService {
 public:
  ~ViewerService();
  ViewerService(const ViewerService&) = delete;
  ViewerService& operator=(const ViewerService&) = delete;

  // Requests a session with peer (a device ID in any form ParseID accepts) for caps (capability
  // names, "screen.view" among them, none repeated) and returns its sid: the session ID in
  // unpadded base64url. "viewer.sas" is pushed before any other event of the session.
  base::Result<std::string> Connect(std::string_view peer, const std::vector<std::string>& caps,
                                    std::string_view viewerName);
  // Confirms the key change last noted for peer, within 300 s of the failed Connect; once.
  base::Error ConfirmKeyChange(std::string_view peer);
  base::Error SendAnswer(std::string_view sid, std::string_view sdp);
  base::Error SendIce(std::string_view sid, const Candidate& c);
  base::Error SendIceDone(std::string_view sid);
  // Pins the host's key once the page's connection is up.
  base::Error Activate(std::string_view sid);
  // The relay servers for the page's peer connection; never null.
  std::vector<IceServer> IceServers() const;
  // Tells OnTransport whether the media path runs through a relay ("relay" on either side).
  base::Error ReportTransport(std::string_view sid, std::string_view local,
                              std::string_view remote);
  // Ends the session with reason "user".
  base::Error Cancel(std::string_view sid);
  // Ends the session with reason "user", "timeout" or "error".
  base::Error End(std::string_view sid, std::string_view reason);

 private:
  friend base::Result<std::shared_ptr<ViewerService>> NewViewerService(const base::Context& ctx,
                                                                       Config cfg);
  friend class internal::viewerSession;
  friend struct internal::access;
  ViewerService(const base::Context& ctx, Config cfg);

  base::Result<std::shared_ptr<internal::viewerSession>> current(std::string_view sid) const;
  bool takeConfirmed(const std::string& id);  // under mu_
  void noteKeyChange(const app::KeyChangedError& e);
  void clearTrust();
  void retire(const internal::viewerSession* s);

  Config cfg_;
  base::Clock* clock_;
  base::Logger log_;
  std::unique_ptr<internal::outbox> out_;

  mutable std::mutex mu_;
  bool pending_ = false;                          // guarded by mu_
  std::shared_ptr<internal::viewerSession> cur_;  // guarded by mu_
  std::optional<internal::keyChange> change_;     // guarded by mu_
  std::string confirmed_;                         // guarded by mu_

  // Last: its tasks (the outbox and one per session) are joined before anything they use goes.
  // Its context is the service's token: every session's token derives from it.
  base::TaskGroup tasks_;
};

// Builds the service and starts its outbox task, which lives until ctx ends (or the service
// goes). Fails with "bridge: new viewer service: signaling and emitter are required".
base::Result<std::shared_ptr<ViewerService>> NewViewerService(const base::Context& ctx, Config cfg);

// The page's code for err: "" for none, "busy", "bad_request", "offline", "not_a_host",
// "timeout", else the protocol's code ("key_changed", "cert_revoked", "internal", ...).
std::string ErrorCode(const base::Error& err);
// The error object a page receives: the fields the error carries (a changed key's
// "old_fingerprint" and "new_fingerprint") and "code".
std::string MarshalError(const base::Error& err);

// Runs one bound call: args is the JSON array of the page's arguments in parameter order; the
// answer is the result's JSON ("null" for operations without a result). Arguments of the wrong
// shape fail with ErrBadArgument; an unknown method too.
base::Result<std::string> Call(ViewerService& svc, std::string_view method, std::string_view args);

// ---- The service as the host wiring's viewer

// svc as the wiring's viewer: Call, MarshalError and Cancel above.
std::shared_ptr<app::Viewer> AsAppViewer(std::shared_ptr<ViewerService> svc);
// The program's app::ViewerFactory: a service whose signalling, pins, key trust and relay
// servers are the runtime's. Fails as NewViewerService.
base::Result<std::shared_ptr<app::Viewer>> NewAppViewer(const base::Context& ctx,
                                                        app::ViewerParts parts);

}  // namespace kestrova::bridge
