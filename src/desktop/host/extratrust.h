// Extra trust: the local user may mark one viewer computer as trusted for 90 days, so that the
// consent engine admits its sessions without a prompt and grants the rights chosen then.
//
// A binding can only be made from inside a live session with that very computer: the page
// starts a confirmation (Begin), and no earlier than 10 s and no later than 300 s after it the
// user commits it (Commit) after comparing the session code with the viewer's screen and
// passing the operating system's own user check. While any viewer controls input, nothing can
// be started or committed. The binding lives in the identity's encrypted trust store; every
// step is audited.
//
// The same object watches the sessions admitted through the binding (Run): every 2 s it ends
// those whose binding no longer holds or whose viewer's revocation status is bad, notices a
// binding that vanished from the store, counts each session's finished file transfers through
// the audit path (CountingAudit), and leaves a notice for the local user when such a session
// has ended. View is what the main page shows; ExtraTrustPage holds the page methods.
//
// Threads: Trust and Refused run on the consent engine's tasks, the page methods on the shell's
// worker threads, Run on its own task, the counting writer on every session's audit path; all
// may overlap. No lock is held across the store, the user check, the audit writer, the session
// host or notify, except that the removals of the binding and the watch's reading of it are
// serialised so that a removal made here is never mistaken for a vanished binding.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consent/engine.h"
#include "agent/session/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/host/adapters.h"
#include "desktop/protect/protect.h"
#include "identity/trust.h"
#include "kep/sas.h"

namespace kestrova::session {
class Host;
}

namespace kestrova::host {

class ExtraTrust;
namespace internal {
void sweepNow(ExtraTrust& et);
size_t heldFileCounts(ExtraTrust& et);
}  // namespace internal

// The refusals of the extra-trust steps; the page turns each into a short code.
inline const base::Error ErrExtraInputActive =
    base::Error::New("host: extra trust: remote input control is active");
inline const base::Error ErrExtraNoSession =
    base::Error::New("host: extra trust: no eligible session with this computer");
inline const base::Error ErrExtraDelay =
    base::Error::New("host: extra trust: the confirmation delay has not passed");
inline const base::Error ErrExtraAuth =
    base::Error::New("host: extra trust: OS confirmation failed or unavailable");
inline const base::Error ErrExtraToken =
    base::Error::New("host: extra trust: unknown or expired confirmation");
inline const base::Error ErrExtraRights =
    base::Error::New("host: extra trust: the rights are not allowed");
inline const base::Error ErrExtraNoBinding =
    base::Error::New("host: extra trust: no extra-trusted computer");
inline const base::Error ErrExtraNotReady =
    base::Error::New("host: extra trust: the session host is not running");
inline const base::Error ErrExtraSAS =
    base::Error::New("host: extra trust: the session code was not confirmed");

// The event the shell emits for every notify call, with {"kind", "peer_id", "name"}.
inline constexpr std::string_view kExtraTrustEvent = "host:extratrust";
// notify kinds.
inline constexpr std::string_view kExtraRefusedExpired = "refused_expired";
inline constexpr std::string_view kExtraRefusedKeyChanged = "refused_key_changed";
inline constexpr std::string_view kExtraRevoked = "revoked";
inline constexpr std::string_view kExtraEnded = "ended";

inline constexpr base::Duration kExtraDelay = base::seconds(10);
inline constexpr base::Duration kExtraConfirmWindow = base::seconds(300);
inline constexpr base::Duration kExtraCommitLimit = base::seconds(120);
inline constexpr base::Duration kExtraSweep = base::seconds(2);
inline constexpr int64_t kExtraTrustLifeMs = 7'776'000'000;  // 90 days
inline constexpr int64_t kExtraDelayMs = 10'000;
inline constexpr size_t kExtraNameMax = 40;  // characters of a display name before "…"

// The rights a binding may carry, in the order a binding keeps them.
inline const std::array<kep::Cap, 8> kExtraEligibleRights = {
    kep::CapScreenView, kep::CapInputControl,  kep::CapFsBrowse,       kep::CapFileDownload,
    kep::CapFileUpload, kep::CapClipboardRead, kep::CapClipboardWrite, kep::CapAudioListen,
};

// Where the binding and the notices are kept. Update runs edit on the current record under the
// store's lock and writes the result; an edit that fails writes nothing and its error is
// returned as it is.
class ExtraTrustStore {
 public:
  virtual ~ExtraTrustStore() = default;
  virtual base::Result<identity::TrustRecord> Load() = 0;
  virtual base::Error Update(const identity::TrustEdit& edit) = 0;
};

// The identity's trust file as the store; the shell makes one when the file's key is at hand.
class trustFile final : public ExtraTrustStore {
 public:
  explicit trustFile(std::shared_ptr<identity::TrustStore> store) : store_(std::move(store)) {}
  base::Result<identity::TrustRecord> Load() override { return store_->Load(); }
  base::Error Update(const identity::TrustEdit& edit) override { return store_->Update(edit); }

 private:
  std::shared_ptr<identity::TrustStore> store_;
};

// What extra trust needs of the running session host. Implemented over session::Host by
// ExtraTrust::Attach; tests give their own.
class trustHost {
 public:
  virtual ~trustHost() = default;
  // A snapshot of every running session.
  virtual std::vector<session::Info> Sessions() = 0;
  // Asks the session to end with reason.
  virtual base::Error EndSession(std::string_view reason, const kep::SessionID& sid) = 0;
  // True while any session holds a live input-control grant.
  virtual bool InputControlActive() = 0;
};

// What the page gets from Begin.
struct ExtraBeginResult {
  std::string Token;  // 32 lower-case hexadecimal digits
  std::string SID;    // unpadded base64url of the 16-byte session ID
  std::string PeerID;
  std::string Name;  // the viewer name as the viewer gave it
  int64_t DelayMs = kExtraDelayMs;
  std::string SAS;  // the session code as the session holds it

  // {"token","sid","peer_id","name","delay_ms","sas"}
  std::string MarshalJSON() const;
  friend bool operator==(const ExtraBeginResult&, const ExtraBeginResult&) = default;
};

struct ExtraBindingView {
  std::string PeerID;
  std::string Name;  // as stored
  bool Enabled = false;
  int64_t ExpiresMs = 0;
  std::vector<std::string> Rights;
  friend bool operator==(const ExtraBindingView&, const ExtraBindingView&) = default;
};

struct ExtraCandidate {
  std::string SID;  // unpadded base64url
  std::string PeerID;
  std::string Name;  // the viewer name
  friend bool operator==(const ExtraCandidate&, const ExtraCandidate&) = default;
};

using ExtraNotice = identity::TrustNotice;

// The state of extra trust for the main page.
struct ExtraTrustView {
  std::optional<ExtraBindingView> Binding;
  bool Connected = false;                  // some session runs under extra trust now
  std::vector<ExtraCandidate> Candidates;  // active sessions without extra trust
  std::vector<ExtraNotice> Pending;        // oldest first
  int64_t PendingDropped = 0;
  bool Unreadable = false;  // the stored record could not be read

  // {"binding"?,"connected","candidates","pending","pending_dropped","unreadable"}; arrays are
  // never null.
  std::string MarshalJSON() const;
  friend bool operator==(const ExtraTrustView&, const ExtraTrustView&) = default;
};

// Told of every change the pages should show: kind, peer ID (may be empty), name.
using ExtraNotify =
    std::function<void(std::string_view kind, std::string_view peerID, std::string_view name)>;

class ExtraTrust final : public consent::TrustSource {
 public:
  // Use NewExtraTrust.
  ExtraTrust(std::shared_ptr<ExtraTrustStore> store, std::shared_ptr<UserCheck> check,
             session::AuditWriter* audit, base::Clock& clock, base::Logger log, ExtraNotify notify,
             std::function<std::string()> lang);
  // Ends the protected moments of the confirmations still pending.
  ~ExtraTrust() override;
  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;

  // The session host the steps and the watch work on. The controller attaches it after
  // making it and attaches null before destroying it; the host must outlive its attachment.
  void Attach(session::Host* host);
  void Attach(std::shared_ptr<trustHost> host);

  // ---- The consent engine's trust source.

  // "none" without a store, when the record cannot be read (logged), without an enabled
  // binding for peerID, or when its stored rights are not valid; "key_changed" unless key is
  // the bound 32-byte key; "expired" from ExpiresMs on; otherwise "bound" with the rights.
  consent::TrustDecision Trust(std::string_view peerID, crypto::ByteView key,
                               base::Time now) override;
  // After the engine refused the bound peer: removes its binding, audits that by "auto" and
  // notifies "refused_expired" (state expired) or "refused_key_changed".
  void Refused(std::string_view peerID, consent::TrustState state) override;

  // ---- The local user's steps (refusals are the errors above, wrapped where a cause is added).

  // Starts a confirmation for the active, not extra-trusted session sid and opens a protected
  // moment for it (ended by the commit, by pruning, or 300 s later).
  base::Result<ExtraBeginResult> Begin(const kep::SessionID& sid);
  // Makes the binding for the confirmation token, 10 s to 300 s after its Begin, when the code
  // confirmed matches and the OS user check passes; the confirmation stays committable after
  // any refusal. rights: capability names; stored in table order without repeats.
  base::Result<ExtraTrustView> Commit(const base::Context& ctx, std::string_view token,
                                      const std::vector<std::string>& rights,
                                      std::string_view code);
  // Keeps the binding but makes it grant nothing; ends its sessions with "user".
  base::Error Disable();
  // Removes the binding (no binding: success, nothing happens); ends its sessions with
  // "revoked".
  base::Error Revoke();
  // Revoke for a session the user says was not theirs; always audits "extra_trust.not_me".
  base::Error NotMe();
  // Removes every pending notice with that session ID text (an unknown one is no error).
  base::Error DismissNotice(std::string_view sid);

  // ---- Watch, counting and view.

  // Sweeps every 2 s until ctx ends.
  void Run(const base::Context& ctx);
  // A writer that counts the "file.done" records of each session and passes every record on
  // to next (which may be null: then the write succeeds). Must not outlive this object.
  std::unique_ptr<session::AuditWriter> CountingAudit(session::AuditWriter* next);
  // The page's view; the error is always null.
  base::Result<ExtraTrustView> View();
  // The display name of the binding's name when the binding belongs to peerID (enabled,
  // disabled or expired); empty otherwise or when the record cannot be read.
  std::string BindingName(std::string_view peerID);

 private:
  friend class countingWriter;
  friend void internal::sweepNow(ExtraTrust& et);
  friend size_t internal::heldFileCounts(ExtraTrust& et);
  struct pending;
  // A session seen running under extra trust, until a sweep finds it gone.
  struct tracked {
    std::string name;  // display name
    std::string peerID;
    int64_t startMs = 0;
    std::vector<std::string> rights;
  };

  std::shared_ptr<trustHost> host();
  base::Error eligible(trustHost& h, const pending& p);
  void audit(std::string_view peerID, std::string_view sid, const audit::Event& ev,
             std::string_view setting = {});
  void settingsChange(std::string_view peerID, std::string_view setting, std::string_view by);
  void endTrusted(std::string_view reason);
  base::Error remove(std::string_view reason, bool notMe);
  void countFile(const std::string& sid);
  base::Result<identity::TrustRecord> readWatched();
  void sweep();
  // Steps of sweep: takes the tracked sessions no longer live (and forgets the file counts of
  // sessions that ended untrusted), and records the summary of one that ended.
  std::vector<std::pair<std::string, tracked>> takeEnded(
      const std::set<std::string>& live, const std::set<std::string>& running,
      const std::vector<std::string>& countedBefore);
  void summarizeEnded(const std::string& sid, const tracked& t, int64_t nowMs);

  std::shared_ptr<ExtraTrustStore> store_;
  std::shared_ptr<UserCheck> auth_;
  session::AuditWriter* audit_;
  base::Clock* clock_;
  base::Logger log_;
  ExtraNotify notify_;
  std::function<std::string()> lang_;

  std::mutex mu_;
  std::shared_ptr<trustHost> host_;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<pending>> tokens_;  // guarded by mu_
  std::map<std::string, tracked> tracked_;                  // guarded by mu_
  std::map<std::string, int64_t> files_;                    // guarded by mu_
  std::set<std::string> endNoted_;                          // guarded by mu_

  std::mutex seenMu_;
  std::string seenPeer_;  // guarded by seenMu_
};

// fills the defaults: a null audit writer writes nothing, a null check fails every commit at
// the OS step, a null notify does nothing, a null language reads as English.
std::unique_ptr<ExtraTrust> NewExtraTrust(std::shared_ptr<ExtraTrustStore> store,
                                          std::shared_ptr<UserCheck> check,
                                          session::AuditWriter* audit,
                                          base::Clock& clock = base::SystemClock(),
                                          base::Logger log = {}, ExtraNotify notify = {},
                                          std::function<std::string()> lang = {});

// ---- Page methods

// The page's code for an error of the steps above: "extra_trust.input_active", ... ,
// "extra_trust.failed" for any other error; empty for null.
std::string_view ExtraTrustCode(const base::Error& err);

// The seven extra-trust methods of the host's page service, which forwards to them. Every
// failure is an error whose text is the short code the page translates; on a failure the
// result holds no value.
class ExtraTrustPage {
 public:
  // trust: null when the trust store could not be opened. caller: whether a call's context
  // comes from the main window (null: never). life: the controller's lifetime context; a
  // commit's OS check ends with it or after 120 s.
  ExtraTrustPage(ExtraTrust* trust, std::function<bool(const base::Context&)> caller,
                 base::Context life, base::Clock& clock = base::SystemClock())
      : trust_(trust), caller_(std::move(caller)), life_(std::move(life)), clock_(&clock) {}

  base::Result<ExtraTrustView> GetExtraTrust();
  base::Result<ExtraBeginResult> BeginExtraTrust(const base::Context& ctx, std::string_view sid);
  base::Result<ExtraTrustView> CommitExtraTrust(const base::Context& ctx, std::string_view token,
                                                const std::vector<std::string>& rights,
                                                std::string_view code);
  base::Error DisableExtraTrust();
  base::Error RevokeExtraTrust();
  base::Error NotMeExtraTrust();
  base::Error DismissExtraNotice(std::string_view sid);

 private:
  bool fromMainWindow(const base::Context& ctx) const;

  ExtraTrust* trust_;
  std::function<bool(const base::Context&)> caller_;
  base::Context life_;
  base::Clock* clock_;
};

}  // namespace kestrova::host
