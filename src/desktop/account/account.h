// The account service: the program's side of the account screens of the main page.
//
// It keeps the account state the service pushes over the signalling connection and hands it,
// with change and presence notices, to the pages as events; proxies the pages' account calls
// through the signed account API client within its path allow-list, asking a guard before any
// request that would widen access or touch something sensitive (refused while a partner
// controls this computer); uploads and downloads avatar pictures (PNG or JPEG only); links
// this device to the signed-in account once the local user has confirmed it through the
// operating system; and opens in the browser only the sign-in page the service named for the
// current handoff or step-up.
//
// The page recognises refusals by parts of the error texts: "refused during a remote session"
// and "not confirmed" (made here) are part of the interface.
//
// Threads: page calls arrive on several threads at once and Feed runs on a thread of its own.
// One mutex guards the stored state and the remembered sign-in page; it is never held across a
// guard check, a request, an emitted event or a browser start. Each page call takes its own
// deadline (30 s, 120 s for linking) from a fresh context, so a page that goes away does not
// cancel it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/time.h"
#include "desktop/accountclient/accountclient.h"
#include "kep/account.h"
#include "kep/messages.h"

namespace kestrova::account {

inline const base::Error ErrIncompleteConfig =
    base::Error::New("desktop account: incomplete config");
inline const base::Error ErrPathNotAllowed = base::Error::New("desktop account: path not allowed");
inline const base::Error ErrUseLink = base::Error::New("desktop account: use LinkThisDevice");
// Wraps the guard's refusal: "desktop account: refused during a remote session: %w".
inline const base::Error ErrRefused =
    base::Error::New("desktop account: refused during a remote session");
// Wraps the guard's refusal of the link confirmation: "desktop account: not confirmed: %w".
inline const base::Error ErrNotConfirmed = base::Error::New("desktop account: not confirmed");
inline const base::Error ErrNoBrowser = base::Error::New("desktop account: no browser");
inline const base::Error ErrNotSignInPage =
    base::Error::New("desktop account: not the sign-in page of the current handoff");
inline const base::Error ErrAvatarTooLarge = base::Error::New("desktop account: avatar too large");
inline const base::Error ErrBadAvatar = base::Error::New("desktop account: bad avatar");
inline const base::Error ErrAvatarType =
    base::Error::New("desktop account: avatar must be PNG or JPEG");
inline const base::Error ErrBadAvatarRef =
    base::Error::New("desktop account: bad avatar reference");
inline const base::Error ErrNoPicture =
    base::Error::New("desktop account: the server sent no PNG or JPEG picture");
inline const base::Error ErrInvalidDeviceName =
    base::Error::New("desktop account: invalid device name");
// Wrapped as "desktop account: profile unavailable (HTTP %d)".
inline const base::Error ErrProfileUnavailable =
    base::Error::New("desktop account: profile unavailable");
inline const base::Error ErrNoSignaling = base::Error::New("desktop account: no signaling");

inline constexpr size_t kMaxAvatar = 262144;
inline constexpr base::Duration kCallTimeout = base::seconds(30);
inline constexpr base::Duration kLinkTimeout = base::seconds(120);

// An account action the guard is asked about: the six widening actions, "account_sensitive"
// and "account_link".
using Action = std::string_view;
inline constexpr Action kActionSensitive = "account_sensitive";
inline constexpr Action kActionLink = "account_link";

// The account state as the pages see it (also the payload of "account:state").
struct State {
  bool available = false;
  bool signed_in = false;
  std::string user_id;  // 16 bytes in unpadded base64url; left out of JSON when empty
  std::string name;
  std::string avatar;  // 32-byte reference in unpadded base64url
  bool linked = false;
  std::string assurance;
  int64_t expires = 0;  // left out of JSON when 0

  std::string JSON() const;
  friend bool operator==(const State&, const State&) = default;
};

// The payload of "account:changed".
struct Changed {
  std::string scope;
  std::string team;  // 16-byte team id in unpadded base64url; left out when empty

  std::string JSON() const;
  friend bool operator==(const Changed&, const Changed&) = default;
};

// The payload of "account:presence".
struct PresenceList {
  kep::Presence presence;

  std::string JSON() const;
};

using Payload = std::variant<State, Changed, PresenceList>;
std::string PayloadJSON(const Payload& p);

struct ProxyResponse {
  int status = 0;
  std::string body;
  std::string JSON() const;
};

struct AvatarResponse {
  int status = 0;
  std::string mime;
  std::string data;  // standard base64 with padding
  std::string JSON() const;
};

// The account API: Do and Link of the account API client.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<accountclient::Response> Do(const base::Context& ctx,
                                                   std::string_view method, std::string_view path,
                                                   std::string_view body,
                                                   std::string_view contentType) = 0;
  virtual base::Result<accountclient::LinkResult> Link(const base::Context& ctx,
                                                       crypto::ByteView userID,
                                                       std::string_view deviceID,
                                                       std::string_view name,
                                                       const accountclient::Signer& sign) = 0;
};
// The API over an account API client.
std::shared_ptr<API> ClientAPI(std::shared_ptr<accountclient::Client> client);

// Decides whether an account action may run now and whether the local user confirms a link.
class Guard {
 public:
  virtual ~Guard() = default;
  // Null when the action may run now.
  virtual base::Error AllowWidening(const base::Context& ctx, Action action) = 0;
  // Null when the local user confirmed linking this device to the account of email.
  virtual base::Error ConfirmLink(const base::Context& ctx, std::string_view email) = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, const Payload& payload) = 0;
};

struct Config {
  std::shared_ptr<API> api;                                   // required
  std::shared_ptr<Guard> guard;                               // required
  std::shared_ptr<Emitter> emitter;                           // required
  std::function<base::Error(const base::Context&)> syncer;    // presence sync; optional
  std::function<std::string()> device_id;                     // required
  accountclient::Signer sign;                                 // required
  std::function<base::Error(std::string_view url)> open_url;  // optional
  std::function<bool(std::string_view host)> verify_host;     // optional
};

class Service {
 public:
  // ErrIncompleteConfig without api, guard, emitter, sign or device_id.
  static base::Result<std::shared_ptr<Service>> New(Config config,
                                                    base::Clock& clock = base::SystemClock());

  // Applies account messages from queue until ctx ends or the queue is closed.
  void Feed(const base::Context& ctx, base::Queue<std::shared_ptr<const kep::Message>>& queue);
  // Applies one message: "account.state", "account.changed" and "presence"; others ignored.
  void Apply(const kep::Message& msg);

  // ---- Bound to the pages

  State GetState() const;
  // Proxies one account call; statuses other than 200 are not errors here.
  base::Result<ProxyResponse> Request(std::string_view method, std::string_view path,
                                      std::string_view body);
  base::Error LinkThisDevice(std::string_view name);
  base::Error SyncPresence();
  base::Error OpenBrowser(std::string_view url);
  // picture: standard base64 with padding of a PNG or JPEG picture.
  base::Result<ProxyResponse> PutAvatar(std::string_view picture);
  base::Result<AvatarResponse> GetAvatar(std::string_view ref);

  // The remembered sign-in page (for tests).
  std::string VerifyURL() const;

 private:
  Service(Config config, base::Clock& clock);
  bool sensitive(std::string_view method, std::string_view path, std::string_view body) const;
  void rememberVerifyURL(std::string_view body, std::string_view requiredPath);
  void emit(std::string_view name, const Payload& payload);
  std::pair<base::Context, base::CancelFunc> deadline(base::Duration d) const;

  const Config config_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  State state_;
  std::string verifyURL_;
};

}  // namespace kestrova::account
