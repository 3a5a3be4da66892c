// A relayed session: the conversation between this device and one partner device about one
// remote-support session, from the request to its end. Every message travels as a signed
// envelope inside a relay message. Sessions are made by the client (RequestSession on the viewer
// side, the incoming-request road on the host side) and used by their owner through the
// operations below, from any thread.
//
// Locks: the client's session table is taken before a session's state lock; a session's send
// lock is never taken while either is held, so a slow connection never blocks the dispatch of
// other sessions' envelopes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "kep/sas.h"
#include "kep/session.h"
#include "signalclient/peer.h"

namespace kestrova::signalclient {

namespace internal {
class sessionLayer;
}

enum class Role : int { Viewer = 1, Host = 2 };
enum class State : int { Requesting = 1, Prompting = 2, Accepted = 3, Ended = 4 };

// "viewer", "host", else "Role(%d)".
std::string RoleString(Role r);
// "requesting", "prompting", "accepted", "ended", else "State(%d)".
std::string StateString(State s);

// One relayed negotiation message handed to the session owner.
struct Message {
  std::string Type;
  std::string Body;  // a copy of the envelope's raw body bytes
  std::shared_ptr<const kep::SessionBody> Parsed;
};

inline constexpr size_t kSessionQueue = 256;
inline constexpr base::Duration kRequestTimeout = base::seconds(75);
inline constexpr base::Duration kPromptTimeout = base::seconds(60);
inline constexpr base::Duration kFinalMessageTimeout = base::seconds(10);
// Requests offered to the host and not yet taken; the next one is refused "busy".
inline constexpr size_t kIncomingQueue = 3;
// Prompts waiting for the host's answer at once.
inline constexpr int kMaxPrompts = 3;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<internal::sessionLayer> layer, Role role, kep::SessionID sid,
          std::shared_ptr<const Peer> peer, std::string sas, std::vector<kep::Cap> caps,
          bool viewOnly, std::vector<crypto::Bytes> chain, State initial);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const kep::SessionID& SID() const { return sid_; }
  signalclient::Role Role() const { return role_; }
  const std::string& SAS() const { return sas_; }
  bool ViewOnly() const { return viewOnly_; }
  // A copy of the partner.
  signalclient::Peer Peer() const { return *peer_; }
  signalclient::State State() const;
  // None until the session ended.
  base::Error Err() const;
  // Ends at release.
  const base::Context& Done() const { return done_; }
  base::Queue<Message>& Messages() { return msgs_; }
  // The session.accept body (host: the one sent; viewer: the one received), or none.
  std::shared_ptr<const kep::SessionAccept> Accepted() const;
  const std::vector<kep::Cap>& Caps() const { return caps_; }
  const std::vector<crypto::Bytes>& Chain() const { return chain_; }

  // Sends one negotiation message of an accepted session: "ice.candidate" and "ice.done" in
  // both roles, "sdp.offer" from the host, "sdp.answer" from the viewer. The canonical encoding
  // of the parsed body goes out, never the caller's bytes.
  base::Error Send(const base::Context& ctx, std::string_view type, std::string_view body);
  // Ends an accepted session with reason ("user", "error", "revoked", "timeout", "host_closed").
  // The session has ended even when the final message could not be sent.
  base::Error End(const base::Context& ctx, std::string_view reason);
  // Withdraws a pending request (viewer, requesting).
  base::Error Cancel(const base::Context& ctx);
  // Waits for the first of ctx's end, the acceptance and the release: no error once the session
  // has been accepted (also after it ended since), else the end error or ctx's.
  base::Error Await(const base::Context& ctx);

 protected:
  // Null once the client is gone.
  std::shared_ptr<internal::sessionLayer> layer() const { return layer_.lock(); }

 private:
  friend class internal::sessionLayer;

  // Sends the final message of a session this owner ended, then releases it.
  base::Error sendThenRelease(const base::Context& ctx, const kep::SessionBody& body);
  bool markEnded(base::Error err);
  bool markEndedFrom(signalclient::State from, base::Error err);

  // Weak, so that requests the host never took from the incoming queue do not keep the client's
  // session layer alive.
  std::weak_ptr<internal::sessionLayer> layer_;
  const signalclient::Role role_;
  const kep::SessionID sid_;
  const std::shared_ptr<const signalclient::Peer> peer_;
  const std::string sas_;
  const std::vector<kep::Cap> caps_;
  const bool viewOnly_;
  const std::vector<crypto::Bytes> chain_;

  std::mutex sendMu_;
  int64_t seq_ = 0;  // guarded by sendMu_

  mutable std::mutex mu_;
  signalclient::State state_;
  base::Error err_;
  std::shared_ptr<const kep::SessionAccept> accept_;

  base::Context accepted_;
  base::CancelFunc closeAccepted_;
  base::Context done_;
  base::CancelFunc closeDone_;
  std::atomic<bool> released_{false};
  base::Queue<Message> msgs_{kSessionQueue};
};

// A verified session request offered to the host: a prompting host session together with what
// the viewer said about itself in its "session.request". Caps() are the capabilities asked.
// The host answers with Accept or Reject within 60 s; without an answer the viewer is refused
// "timeout". A waiting prompt is withdrawn ("cert_revoked" or "cert_invalid") when the viewer's
// chain stops verifying, for example after a new revocation list.
class IncomingRequest final : public Session {
 public:
  IncomingRequest(std::shared_ptr<internal::sessionLayer> layer, kep::SessionID sid,
                  std::shared_ptr<const signalclient::Peer> peer, std::string sas,
                  const kep::SessionRequest& req);

  // The viewer's display name.
  const std::string& ViewerName() const { return viewerName_; }
  // The viewer's program.
  const kep::ClientInfo& Client() const { return client_; }
  // The viewer's optional protocol features.
  const std::vector<kep::Feature>& Features() const { return features_; }
  // The free-text reason of the request, possibly empty.
  const std::string& Reason() const { return reason_; }

  // Accepts with the granted capabilities (each one asked, "screen.view" among them) and this
  // host's display name. The viewer's chain is verified once more first (with revocation lists
  // at most an hour old, waited for at most 10 s): a chain that no longer verifies, or another
  // host session accepted meanwhile, ends this one with the matching refusal instead.
  base::Error Accept(const base::Context& ctx, std::vector<kep::Cap> granted,
                     std::string_view hostName);
  // Refuses a prompting request with reason (a "session.reject" reason). "denied" and "blocked"
  // hold the viewer off from prompting again for a while. The session has ended even when the
  // refusal could not be sent.
  base::Error Reject(const base::Context& ctx, std::string_view reason);

 private:
  const std::string viewerName_;
  const kep::ClientInfo client_;
  const std::vector<kep::Feature> features_;
  const std::string reason_;
};

}  // namespace kestrova::signalclient
