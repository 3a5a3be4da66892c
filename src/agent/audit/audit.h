// The tamper-evident audit log: one line of canonical JSON per record in monthly files, every
// record chained to the one before by an HMAC under a key kept in the key store.
//
// One Log owns its directory (a second Log, in any process, fails with ErrLocked). Writes are
// queued to a single writer task, which seals each record, appends it to the file of its UTC
// month, flushes when the queue runs empty and forces data to disk every sync interval, at
// once after "session.end", on Sync, at rotation and at Close. The first write failure is
// latched: every later call and Close return it. Readers see a snapshot of what was flushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audit/errors.h"
#include "agent/audit/events.h"
#include "agent/audit/value.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace kestrova::audit {

// The key store as the log sees it.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual base::Result<base::SecretBytes> Load(std::string_view name) = 0;
  virtual base::Error Save(std::string_view name, std::span<const uint8_t> secret) = 0;
};

// Zero fields take the default.
struct Options {
  // What the key store's Load returns for a missing entry (compared with base::Is). Without
  // it, a missing key is an error like any other and no key is ever created.
  base::Error KeyNotFound;
  // 180 when 0; else 30..730.
  int RetentionDays = 0;
  // 1024 when 0 or negative.
  int QueueSize = 0;
  // 5 s when 0 or negative.
  base::Duration SyncInterval{0};
  // The system clock when null.
  base::Clock* Now = nullptr;
};

// One record read back.
struct Entry {
  uint64_t Seq = 0;
  base::Time Time;
  std::string Event;
  std::string SID, PeerID, PeerKey;
  // Every member but "ts", "seq", "event", "sid", "peer_id", "peer_key", "prev" and "mac".
  Object Fields;

 private:
  friend class Log;
  // The stored line without its line feed.
  std::string line;
};

struct Session {
  std::string SID, PeerID, PeerKey;
  base::Time Start;
  // The zero time while no "session.end" was written.
  base::Time End;
  std::vector<Entry> Entries;
};

struct Problem {
  std::string Status;
  uint64_t Seq = 0;
  std::string File;
  int Line = 0;
};

struct Report {
  std::string Status = "ok";
  uint64_t Records = 0;
  uint64_t FirstBad = 0;
  std::vector<Problem> Problems;
  bool OK() const { return Status == "ok"; }
};

namespace internal {
struct request;
struct writer;
struct limit;
}  // namespace internal

class Log {
 public:
  // Claims dir (created with mode 0700), loads or creates the key, finds where the chain
  // continues, purges expired months and starts the writer task. store must outlive the Log:
  // besides the key it keeps the chain's head, saved whenever records reach the disk, so that
  // records cut from the end of the files are reported rather than written over; and how far
  // real time has aged the months (the time that passed while the log ran plus the clock's
  // advance between runs), so that a clock that steps ahead while the log runs and stays wrong
  // across restarts purges no month the right clock would have kept.
  static base::Result<std::unique_ptr<Log>> Open(const std::filesystem::path& dir, KeyStore* store,
                                                 Options opts);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Queues one record stamped with the clock; returns once it is queued. ctx bounds only the
  // wait for room in the queue.
  base::Error Write(const base::Context& ctx, const Subject& subject, const Event& event);
  // Returns when everything queued before it is on disk.
  base::Error Sync(const base::Context& ctx);
  // Runs the retention purge now.
  base::Error Purge(const base::Context& ctx);
  // Sets the retention (30..730 days), then purges.
  base::Error SetRetention(const base::Context& ctx, int days);
  // Verifies the chain over a snapshot.
  base::Result<Report> Verify(const base::Context& ctx);
  // Every record of a snapshot in log order, unauthenticated.
  base::Result<std::vector<Entry>> Entries(const base::Context& ctx);
  base::Result<std::vector<Session>> Sessions(const base::Context& ctx);
  // Writes every record to target as "json" or "csv". A target inside the log directory or
  // naming one of its files is refused with ErrExportPath.
  base::Error Export(const base::Context& ctx, const std::filesystem::path& target,
                     std::string_view format);
  // Drains the queue, stops the task, releases the directory; returns the first failure.
  base::Error Close();

 private:
  Log();
  base::Error send(const base::Context& ctx, internal::request req);
  base::Result<internal::limit> call(const base::Context& ctx, internal::request req);
  base::Result<internal::limit> snapshot(const base::Context& ctx);
  base::Error loadErr();
  void setErr(const base::Error& err);
  void run();

  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace kestrova::audit
