// Session history: a short summary of every finished remote session of this computer, as host
// (incoming) and as viewer (outgoing), uploaded to the signed-in account's history.
//
// Nothing calls this package from a session. It learns of sessions by wrapping what they write
// to anyway: the audit log the host writes to (TapAudit) and the page events through which the
// viewer bridge talks to the session page (TapEmitter). Finished sessions become validated
// records, wait in a small queue file that survives restarts ("history-queue.json", 0600 in a
// 0700 folder) and go out in batches of at most 20 whenever the account's profile says history
// is on ("history_days" above 0). Signing out clears the queue.
//
// Nothing here can fail a session or an audit write: observation happens after the write,
// drops what it cannot use and catches its own exceptions.
//
// Threads: the taps run on their callers' tasks and only take the recorder's mutex briefly,
// handing finished sessions to a job queue of 64 without blocking (a full queue drops them).
// Run is one task; the network (profile reads, uploads) happens there and on the tasks that
// call Retry. The reporter's flush mutex serialises uploads; the queue mutex is held for each
// queue operation including its file write; the gate's mutex is never held across a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audit/audit.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/time.h"
#include "desktop/accountclient/accountclient.h"

namespace kestrova::accounthistory {

inline const base::Error ErrUnreportable =
    base::Error::New("accounthistory: the session cannot be reported");
inline const base::Error ErrRefused =
    base::Error::New("accounthistory: the server refused the records");
inline const base::Error ErrHistoryOff = base::Error::New("accounthistory: history is off");

inline constexpr std::string_view kQueueFile = "history-queue.json";
inline constexpr std::string_view kHistoryPath = "/v1/account/history";
inline constexpr std::string_view kProfilePath = "/v1/account";

inline constexpr size_t kMaxLive = 64;     // live sessions, announced partners, pending transports
inline constexpr size_t kJobs = 64;        // finished sessions waiting for Run
inline constexpr size_t kMaxQueued = 200;  // records in the queue
inline constexpr size_t kBatch = 20;       // records per upload
inline constexpr int64_t kMaxQueueFile = 262144;
inline constexpr int64_t kMaxDurationS = 604800;  // 7 days
inline constexpr int64_t kMaxStartedAt = (int64_t{1} << 53) - 1;

inline constexpr base::Duration kProfileTTL = base::seconds(60);
inline constexpr base::Duration kProfileTimeout = base::seconds(10);
inline constexpr base::Duration kSendTimeout = base::seconds(30);

inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kOutgoing = "outgoing";
inline constexpr std::string_view kP2P = "p2p";
inline constexpr std::string_view kTURN = "turn";

// One finished session as stored and uploaded. JSON members in declaration order.
struct Record {
  std::string partner;     // 9 digits passing kep::ValidID
  std::string direction;   // "incoming" or "outgoing"
  std::string mode;        // "control", "view" or "files"
  int64_t started_at = 0;  // Unix milliseconds, a whole minute, 1..2^53-1
  int64_t duration_s = 0;  // 0..604800
  std::string end_reason;  // "user", "error", "revoked", "timeout" or "host_closed"
  std::string transport;   // "p2p" or "turn"

  bool Valid() const;
  std::string JSON() const;
  friend bool operator==(const Record&, const Record&) = default;
};

// A finished session before it is normalised into a Record.
struct Summary {
  std::string Partner;
  std::string Direction;
  std::vector<std::string> Granted;
  base::Time StartedAt;
  base::Duration Duration{0};
  std::string EndReason;
  std::string Transport;
};

// "control" with "input.control"; else "files" with any file capability and no "screen.view";
// else "view".
std::string ModeOf(const std::vector<std::string>& caps);

// The record of a finished session: ErrUnreportable for a bad partner, direction, transport
// or start; an unknown end reason becomes "error"; the start is cut to its minute and the
// duration rounded to whole seconds (a half rounds up) within 0..7 days.
base::Result<Record> BuildRecord(std::string_view partner, std::string_view direction,
                                 const std::vector<std::string>& caps, base::Time start,
                                 base::Duration duration, std::string_view endReason,
                                 std::string_view transport);

// The account API's Do (of the account API client).
using DoFunc = std::function<base::Result<accountclient::Response>(
    const base::Context&, std::string_view method, std::string_view path, std::string_view body,
    std::string_view contentType)>;

// ---- The queue file

// Records waiting for upload, oldest first, at most 200, mirrored in one file rewritten after
// every change. The file is read once, on the first operation; a file that is too large or not
// a JSON array is ignored as a whole (and replaced by the next save), an element with an
// unknown member, a wrong type or an invalid value is skipped, and only the newest 200 are kept.
class Queue {
 public:
  // How the file is replaced: data, path; the default writes atomically (flushed, renamed,
  // folder synced) with mode 0600. Tests inject faults here.
  using WriteFunc = std::function<base::Error(const std::filesystem::path&, std::string_view data)>;
  explicit Queue(std::filesystem::path path, WriteFunc write = nullptr);

  size_t Len();
  // Appends, dropping the oldest beyond 200, then saves; the record stays queued in memory
  // when the save fails.
  base::Error Add(const Record& r);
  // Copies of the oldest min(n, 20, Len) records.
  std::vector<Record> Peek(size_t n);
  // Removes the n oldest (n clamped to Len), then saves.
  base::Error Drop(size_t n);
  // Removes all, then saves (the file then holds null).
  base::Error Clear();

  const std::filesystem::path& Path() const { return path_; }

 private:
  void loadLocked();
  base::Error saveLocked(bool cleared);

  const std::filesystem::path path_;
  WriteFunc write_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<Record> records_;
};

// ---- Deciding, sending, reporting

class Gate {
 public:
  virtual ~Gate() = default;
  // Whether a finished session should be queued.
  virtual bool Keep(const base::Context& ctx) = 0;
  // Whether queued records may be uploaded now.
  virtual bool Send(const base::Context& ctx) = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // ErrRefused (drop the batch), ErrHistoryOff (drop everything) or any other failure (keep).
  virtual base::Error Send(const base::Context& ctx, const std::vector<Record>& records) = 0;
};

// The account profile's "history_days" decides: above 0, history is kept and sent. A reading is
// fresh for TTL; Keep uses any known reading (and keeps when the profile cannot be read), Send
// only a fresh one (and sends nothing when the profile cannot be read). Signed out, both answer
// false and the reading is forgotten.
class ProfileGate final : public Gate {
 public:
  std::function<bool()> SignedIn;  // absent: signed out
  DoFunc API;
  base::Duration TTL{0};          // 0: 60 s
  base::Duration ReadTimeout{0};  // 0: 10 s
  base::Clock* Now = nullptr;     // null: the system clock

  bool Keep(const base::Context& ctx) override;
  bool Send(const base::Context& ctx) override;
  // The next Send reads the profile again; Keep goes on using the known value.
  void Invalidate();

 private:
  bool signedIn() const;
  void forget();
  // The reading's answer, or nothing when no reading could be made.
  std::optional<bool> refresh(const base::Context& ctx);
  base::Clock& clock() const;

  std::mutex mu_;
  int64_t days_ = 0;
  bool known_ = false;
  std::optional<base::Time> readAt_;
};

// Uploads a batch with POST "/v1/account/history" as {"records":[...]}.
class HTTPSender final : public Sender {
 public:
  DoFunc API;
  base::Duration Timeout{0};     // 0: 30 s
  base::Clock* Clock = nullptr;  // null: the system clock

  base::Error Send(const base::Context& ctx, const std::vector<Record>& records) override;
};

class Reporter {
 public:
  Reporter(std::shared_ptr<Queue> queue, std::shared_ptr<Gate> gate,
           std::shared_ptr<Sender> sender);

  // Queues a valid record the gate keeps; queued comes back true with the save's error, which
  // leaves the record queued in memory.
  std::pair<bool, base::Error> Enqueue(const base::Context& ctx, const Record& r);
  // Uploads batches of 20 while the gate allows: a refused batch (400) is dropped and the run
  // goes on; history off (403 "permission_denied") empties the queue; any other failure keeps
  // everything and ends the run with "accounthistory: send: %w". Returns the records sent.
  std::pair<size_t, base::Error> Flush(const base::Context& ctx);
  base::Error Clear();

  Queue& queue() { return *queue_; }

 private:
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Sender> sender_;
  std::mutex flushMu_;
};

// ---- Recording

class Recorder {
 public:
  // log absent: the process default log.
  Recorder(std::shared_ptr<Reporter> reporter, std::optional<base::Logger> log = std::nullopt,
           base::Clock& clock = base::SystemClock());

  // Turns finished sessions into queued records until ctx ends; each queued record is followed
  // by a Retry.
  void Run(const base::Context& ctx);
  // Uploads what is queued; failures leave the records queued for the next Retry.
  void Retry(const base::Context& ctx);
  // Forgets the live sessions and pending transports and clears the queue.
  void SignedOut();
  // "p2p" or "turn" (anything else is ignored); kept until the session starts when it is not
  // live yet.
  void SetTransport(std::string_view sid, std::string_view transport);
  // Whether this computer, as viewer, uses relays only. Called under the recorder's mutex: it
  // must not call back into the recorder.
  void SetViewerRelayOnly(std::function<bool()> test);

  // ---- What the taps observe (public for the taps and tests)

  void start(std::string_view sid, std::string_view partner, std::string_view direction,
             std::vector<std::string> caps);
  void grant(std::string_view sid, std::string_view cap);
  // duration zero: measured from the recorded start.
  void end(std::string_view sid, std::string_view reason, base::Duration duration);
  void hostEvent(const audit::Subject& subject, const audit::Event& event);
  void viewerEvent(std::string_view name, std::string_view payloadJSON);
  // Runs fn with exceptions caught and logged as "history: tap panicked".
  void observe(const std::function<void()>& fn);

  Reporter& reporter() { return *reporter_; }
  // The finished sessions waiting for Run (for tests).
  size_t PendingJobs() const { return jobs_.Len(); }

 private:
  struct live {
    std::string partner;
    std::string direction;
    base::Time start;
    std::vector<std::string> caps;
    std::string transport;
  };
  void handle(const base::Context& ctx, const Summary& s);

  std::shared_ptr<Reporter> reporter_;
  base::Logger log_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, live, std::less<>> sessions_;
  std::map<std::string, std::string, std::less<>> peers_;
  std::map<std::string, std::string, std::less<>> pending_;
  std::function<bool()> viewerRelay_;
  base::Queue<Summary> jobs_{kJobs};
};

// ---- Taps

// The audit log as the host writes to it.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  virtual base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                            const audit::Event& event) = 0;
  virtual base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) = 0;
};

// An AuditLog over an audit log, which must outlive it.
class LogAudit final : public AuditLog {
 public:
  explicit LogAudit(audit::Log& log) : log_(&log) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    return log_->Write(ctx, subject, event);
  }
  base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) override {
    return log_->Entries(ctx);
  }

 private:
  audit::Log* log_;
};

// Writes through the wrapped log, then, only when the write succeeded, observes
// "session.start", "perm.decision" (allow_once, allow_session) and "session.end".
class TappedLog final : public AuditLog {
 public:
  TappedLog(std::shared_ptr<AuditLog> inner, std::shared_ptr<Recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override;
  base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) override {
    return inner_->Entries(ctx);
  }

 private:
  std::shared_ptr<AuditLog> inner_;
  std::shared_ptr<Recorder> rec_;
};
std::shared_ptr<TappedLog> TapAudit(std::shared_ptr<AuditLog> log, std::shared_ptr<Recorder> rec);

// Page events as (name, JSON payload), as the shell pushes them and the viewer bridge emits
// them.
using EmitFunc = std::function<void(std::string_view name, const std::string& payload)>;
// Emits through emit, then observes "viewer.sas", "viewer.accepted", "viewer.rejected" and
// "viewer.ended" by reading the payload's JSON back.
EmitFunc TapEmitter(EmitFunc emit, std::shared_ptr<Recorder> rec);

namespace internal {
// Parses a queue file's bytes as Queue loads them (before the limit of 200).
std::vector<Record> ParseQueue(std::string_view text);
}  // namespace internal

}  // namespace kestrova::accounthistory
