// The device's signalling client. dial returns it with its first connection up; it then keeps
// one connection at a time, reconnecting by itself with back-off (1, 2, 4, 8, 16, 32 s, then
// every 60 s, each times 0.8 to 1.2; restarting at 1 s after a connection that lasted 60 s),
// pings every 25 s and gives up a server that sent nothing for two pings. Three tasks run for
// the client's life: the run loop (with one reader per connection), the dispatch loop (relayed
// envelopes, one at a time) and the revocation-list loop. Close is final.
//
// Every method may be called from any thread. The queues are filled without waiting and never
// closed: a full one drops the new item with a warning.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "kep/beacon.h"
#include "kep/messages.h"
#include "signalclient/config.h"
#include "signalclient/peer.h"

namespace kestrova::signalclient {

namespace internal {
class clientImpl;
class sessionLayer;
}  // namespace internal
class Session;
class IncomingRequest;

struct LookupResult {
  std::string ID;  // the canonical ID asked for
  bool Online = false;
  bool Revoked = false;  // as the service says
  std::string Platform;
  std::string Label;
  // Present only when the service sent a chain and it verified.
  std::shared_ptr<const signalclient::Peer> Peer;
};

class Client {
 public:
  // Validates cfg, checks the device's own chain, refreshes the revocation lists and connects
  // under ctx. features are offered in the hello.
  static base::Result<std::unique_ptr<Client>> dial(const base::Context& ctx, const Config& cfg,
                                                    std::vector<kep::Feature> features);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the open sessions, the connection and every task; later calls fail with ErrClosed.
  base::Error Close();

  base::Queue<Event>& Events();
  // Verified session requests for the host to answer (3 places; a request that finds it full is
  // refused "busy").
  base::Queue<std::shared_ptr<IncomingRequest>>& Incoming();
  // "presence", "account.state" and "account.changed" messages (with "account.v1" only).
  base::Queue<std::shared_ptr<const kep::Message>>& Account();

  std::string ID() const;
  // Server time minus local time, as the last handshake measured it.
  base::Duration ClockOffset() const;
  bool RevocationUnknown() const;
  // The current connection's TURN credentials (from its welcome); false between connections.
  std::pair<kep::TURNInfo, bool> TURN() const;
  base::Result<kep::TURNInfo> RefreshTURN(const base::Context& ctx);
  base::Result<LookupResult> Lookup(const base::Context& ctx, std::string_view id);
  base::Error PresenceSync(const base::Context& ctx);
  bool AccountEnabled() const;
  base::Duration BeaconInterval() const;
  base::Error SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon);

  // Asks partnerID (spaces and dashes allowed) for a session with caps, and returns the viewer
  // session in state requesting once "session.request" went out. The host has 75 s to answer;
  // Await tells the outcome.
  base::Result<std::shared_ptr<Session>> RequestSessionReason(const base::Context& ctx,
                                                              std::string_view partnerID,
                                                              std::vector<kep::Cap> caps,
                                                              std::string_view viewerName,
                                                              std::string_view reason);
  base::Result<std::shared_ptr<Session>> RequestSession(const base::Context& ctx,
                                                        std::string_view partnerID,
                                                        std::vector<kep::Cap> caps,
                                                        std::string_view viewerName);

  internal::sessionLayer& sessions() { return *sessions_; }

  // The internals, for the session layer of this package and for tests.
  internal::clientImpl& impl() { return *impl_; }

 private:
  explicit Client(std::shared_ptr<internal::clientImpl> impl);
  std::shared_ptr<internal::clientImpl> impl_;
  std::shared_ptr<internal::sessionLayer> sessions_;
};

}  // namespace kestrova::signalclient
