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
#include <utility>
#include <vector>

#include "base/task.h"
#include "kep/devicecert.h"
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
  // The same for a session that is in no table (a refusal of a request never admitted).
  base::Result<std::string> buildEnvelope(std::string_view to, const kep::SessionID& sid,
                                          int64_t seq, std::string_view type, std::string body);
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
  void sendFinal(const std::shared_ptr<Session>& s, base::Error err, const kep::SessionBody& final);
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

  // Host side: the road of a "session.request" from the relay to the incoming queue, in this
  // order: relay form, answered set, early drops, verification (a reply only for chain
  // failures), pin, protocol version, busy, rate limit, revocation recheck, queue.
  std::optional<std::string_view> dropRequestEarly(const kep::Envelope& env);
  bool guardNearlyFull();
  void handleRequest(const std::string& raw);
  // Steps of handleRequest: a request that did not verify (certFailed: its signature held but
  // its certificate did not), and a verified one offered for prompting (gen: the revocation
  // list's generation when its chain was checked).
  void refuseUnverified(const std::string& raw, const base::Error& err, bool certFailed);
  void offerPrompt(const std::shared_ptr<IncomingRequest>& s, const kep::Envelope& env,
                   const kep::SessionRequest& req, const kep::DeviceCert& cert, uint64_t gen);
  enum class admission { admitted, busy, rateLimited };
  admission admitPrompt(const std::shared_ptr<Session>& s);
  // A host session other than except is accepted; the caller holds the table lock.
  bool activeHostLocked(const Session* except);
  void replyRejectOnce(const kep::Envelope& req, const kep::RejectReason& reason);
  void replyReject(const kep::Envelope& req, const kep::RejectReason& reason);
  // The partner's chain verified again now.
  base::Result<std::pair<kep::DeviceCert, bool>> verifyPartner(const Session& s);
  base::Error accept(const std::shared_ptr<Session>& s, const base::Context& ctx,
                     std::vector<kep::Cap> granted, std::string_view hostName);
  base::Error reject(const std::shared_ptr<Session>& s, const base::Context& ctx,
                     std::string_view reason);
  // Withdraws a prompt whose partner no longer verifies; the accept error around it.
  base::Error partnerFailed(const std::shared_ptr<Session>& s, base::Error cause);
  void promptTimedOut(const std::shared_ptr<Session>& s);
  void revalidatePrompts();

  base::Queue<std::shared_ptr<IncomingRequest>> incoming{kIncomingQueue};

 private:
  std::shared_ptr<clientImpl> c_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<kep::SessionID, std::shared_ptr<Session>> table_;
  base::TaskGroup timers_;
};

}  // namespace kestrova::signalclient::internal
