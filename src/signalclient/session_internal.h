// The session layer of the client: the session table, outgoing envelopes, the dispatch of
// relayed envelopes to their sessions, and the session timers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "kep/messages.h"
#include "kep/verify.h"
#include "signalclient/loops_internal.h"
#include "signalclient/session.h"

namespace kestrova::signalclient::internal {

// A "session.accept" body read as plain JSON whose "granted" array holds only strings, none of
// them "screen.view": the same text with "screen.view" put first into that array. Nothing for
// any other body.
std::optional<std::string> withScreenViewGranted(std::string_view body);

// Entries stay in the table from their creation until their release; the table lock is taken
// before a session's state lock and never held while sending.
class sessionLayer : public std::enable_shared_from_this<sessionLayer> {
 public:
  explicit sessionLayer(std::shared_ptr<clientImpl> c);
  // Installs the client hooks (held weakly, so the client never keeps the layer alive).
  void install();

  clientImpl& client() { return *c_; }
  const config& cfg() const { return c_->cfg(); }

  // Enters s in the table and starts its timer task; false when the client is closed.
  bool addSession(const std::shared_ptr<Session>& s, base::Duration d,
                  std::function<void(const std::shared_ptr<Session>&)> expire);
  std::shared_ptr<Session> find(const kep::SessionID& sid);

  // Stamps, signs, self-verifies and marshals one envelope of s.
  base::Result<std::string> buildEnvelope(Session& s, int64_t seq, std::string_view type,
                                          std::string body);
  // Numbers and sends one envelope under s's send lock: sendBody waits for a connection under
  // ctx, replyBody uses the current one only. A failed send still consumes its number.
  base::Error sendBody(const base::Context& ctx, Session& s, const kep::SessionBody& body);
  base::Error replyBody(const base::Context& ctx, Session& s, const kep::SessionBody& body);

  void finish(const std::shared_ptr<Session>& s, base::Error err);
  void finishWith(const std::shared_ptr<Session>& s, base::Error err,
                  const kep::SessionBody& final);
  bool finishFromWith(const std::shared_ptr<Session>& s, State from, base::Error err,
                      const kep::SessionBody& final);
  void fail(const std::shared_ptr<Session>& s, base::Error err);
  void sendFinal(const std::shared_ptr<Session>& s, base::Error err,
                 const kep::SessionBody& final);
  void release(Session& s);

  // The dispatch task's handling of a relayed envelope.
  void processRelay(const base::Context& ctx, const kep::RelayDeliver& relay);
  void handleEnvelope(const std::shared_ptr<Session>& s, const kep::RelayDeliver& relay);
  void apply(const std::shared_ptr<Session>& s, const kep::Incoming& in);
  void relayFailed(const kep::RelayFail& f);
  void rejected(std::shared_ptr<const Peer> peer, const base::Error& err);
  void closeSessions(const base::Error& err);

  // Viewer side.
  base::Result<crypto::Bytes> acceptKey(const Session& s, const kep::Envelope& env,
                                        const kep::SessionBody* body);
  bool verifiedAcceptWithoutView(const Session& s, std::string_view raw);
  void rejectGrant(const std::shared_ptr<Session>& s);
  void applyAccept(const std::shared_ptr<Session>& s, const kep::SessionAccept& a);
  void requestTimedOut(const std::shared_ptr<Session>& s);
  base::Result<std::shared_ptr<Session>> requestSession(const base::Context& ctx, Client& client,
                                                        std::string_view partnerID,
                                                        std::vector<kep::Cap> caps,
                                                        std::string_view viewerName,
                                                        std::string_view reason);

  // Handed the envelopes of sessions not in the table (the incoming-request road).
  std::function<void(const base::Context&, const kep::RelayDeliver&, const kep::Envelope&)>
      unknownSession;

 private:
  std::shared_ptr<clientImpl> c_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<kep::SessionID, std::shared_ptr<Session>> table_;
  base::TaskGroup timers_;
};

}  // namespace kestrova::signalclient::internal
