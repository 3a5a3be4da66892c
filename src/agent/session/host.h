// The session host: the agent side of being supported.
//
// Built once by the desktop, it owns the consent engine, its audit adapter and the clipboard
// executor, and serves every viewer request its Signal delivers, each on a task of its own for
// the session's whole life. Serving a request is admission: blocked peers, a busy host and an
// unwritable audit log are refused, the consent engine decides (it may prompt the local user),
// "session.accept" or "session.reject" goes out, the audit start record is written and the
// accepted session runs until it ends.
//
// Locks: mu_ guards the session map and the running flag and is never held while calling into a
// session, the consent engine or the desktop: bulk operations copy the map first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/clipboard/clipboard.h"
#include "agent/consent/engine.h"
#include "agent/media/redact/redact.h"
#include "agent/session/audit_internal.h"
#include "agent/session/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "kep/sas.h"

namespace kestrova::session {

inline const base::Error ErrHostRunning = base::Error::New("session: host already running");
inline const base::Error ErrSignalClosed = base::Error::New("session: signaling connection closed");
inline const base::Error ErrAuditUnwritable =
    base::Error::New("session: the audit log cannot be written");
inline const base::Error ErrChatUnavailable = base::Error::New("session: chat is not available");

class Host;

namespace internal {
class sess;
struct hooks;
class jointAudit;
struct hostAccess;
base::Result<std::unique_ptr<Host>> newHost(Config cfg, hooks h);
}  // namespace internal

class Host {
 public:
  // Fails with a normalisation error or "session: consent engine: %w".
  static base::Result<std::unique_ptr<Host>> New(Config cfg);
  // Waits for the audit-failure tasks and closes the consent engine. Run must have returned.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Serves requests until ctx ends (no error) or the request queue closes
  // (ErrSignalClosed). One Run at a time (ErrHostRunning); after it returned the host can run
  // again. Unless a pre-encoded video source is configured, first proves that an H.264 encoder
  // opens ("no H.264 encoder available: %w"). Before returning from serving it ends every
  // session with "host_closed" and waits for every serving task.
  base::Error Run(const base::Context& ctx);

  // One snapshot per running session, in no fixed order. The revocation flags of extra-trust
  // sessions come from a fresh re-check, which may wait on the network.
  std::vector<Info> Sessions();
  // Asks the session to end with reason (an unknown reason ends it as "error"); the consent
  // engine's ErrUnknownSession when it is not running.
  base::Error Disconnect(const kep::SessionID& sid, std::string_view reason);
  void DisconnectAll(std::string_view reason);
  // The local user's input pause.
  void PauseInput(bool paused);
  // Switches annotations for every session and tells the viewers that offer them.
  void SetAnnotations(bool on);
  // Tells the running sessions' control handlers that the live feature list may have changed.
  void RefreshFeatures();
  // Stops a transfer of the session as the local user's Stop: the viewer is told, the
  // transfer's files are removed. The consent engine's ErrUnknownSession, or ErrNoSuchTransfer
  // when the session runs no such transfer (or none at all).
  base::Error CancelTransfer(const kep::SessionID& sid, std::string_view xferID);
  // Sends the local user's chat line to the viewer: ErrUnknownSession, ErrChatUnavailable,
  // "session: chat id: %w" or "session: send chat: %w".
  base::Error SendChat(const kep::SessionID& sid, std::string_view text);
  // Writes "envelope.rejected" for a signed envelope that was refused.
  base::Error RecordEnvelopeRejected(std::string_view reason);

  consent::Engine& Engine() { return *engine_; }
  std::vector<kep::Feature> Features() const { return cfg_.Features; }
  std::shared_ptr<redact::Registry> Redact() const { return cfg_.Parts.Redact; }

 private:
  friend class internal::sess;
  friend struct internal::hostAccess;
  friend base::Result<std::unique_ptr<Host>> internal::newHost(Config cfg, internal::hooks h);
  Host(Config cfg, std::function<base::Error(const base::Context&)> warm,
       std::function<void(internal::sess&)> run);

  void serve(const base::Context& ctx, std::shared_ptr<Incoming> in);
  // Steps of serve: rejects a viewer refused before consent is asked (true when it did), and
  // accepts a consented one on the wire (false when that failed; the failure is reported).
  bool turnedAway(const base::Context& ctx, Incoming& in, const signalclient::Peer& peer,
                  const Event& base);
  bool acceptViewer(const base::Context& ctx, Incoming& in, internal::sess& s,
                    const std::vector<kep::Cap>& granted, const Event& base);
  void reject(const base::Context& ctx, Incoming& in, const kep::RejectReason& reason,
              const Event& base);
  std::shared_ptr<internal::sess> newSess(const base::Context& ctx, std::shared_ptr<Incoming> in,
                                          const Event& base, std::vector<kep::Cap> granted);
  std::vector<std::shared_ptr<internal::sess>> snapshot();
  std::shared_ptr<internal::sess> find(const kep::SessionID& sid);
  void remove(const kep::SessionID& sid);
  void auditFailed(const base::Error& err);
  void endControlled();
  bool auditReady();
  std::pair<bool, bool> peerRevocation(const consent::SessionID& sid);
  void emit(const Event& ev);
  // The features advertised now; *live (when given) tells whether a live list decided them.
  std::vector<kep::Feature> featuresNow(bool* live = nullptr);
  std::vector<kep::Feature> sessionFeatures(bool* live = nullptr);
  // Marks (or unmarks) sid as showing the secure desktop and sets the consent engine's
  // secure-desktop flag to whether any session is marked. The engine is called outside secMu_;
  // a caller that finds a newer mark after its call sets the flag again, so the last report
  // always wins.
  void markSecureDesktop(const kep::SessionID& sid, bool secure);

  Config cfg_;
  std::function<base::Error(const base::Context&)> warm_;
  std::function<void(internal::sess&)> run_;
  std::unique_ptr<internal::hostAudit> audit_;
  std::unique_ptr<internal::jointAudit> joint_;
  std::unique_ptr<clipboard::Executor> clip_;
  std::unique_ptr<consent::Engine> engine_;

  std::mutex mu_;
  std::map<kep::SessionID, std::shared_ptr<internal::sess>> sessions_;
  bool running_ = false;
  bool closing_ = false;  // the destructor runs: no new audit-failure tasks

  // The sessions on the secure desktop, and a count of their changes.
  std::mutex secMu_;
  std::set<kep::SessionID> secure_;
  uint64_t secGen_ = 0;

  // The audit-failure tasks.
  base::TaskGroup bg_;
};

}  // namespace kestrova::session
