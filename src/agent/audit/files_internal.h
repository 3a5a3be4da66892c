// The audit directory: its lock, month files, the line reader, tail repair, the key and the
// point where the chain continues; and the anchor and purge that act on whole months.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audit/audit.h"
#include "agent/audit/record_internal.h"
#include "base/context.h"
#include "base/secret.h"
#include "fsutil/file.h"
#include "fsutil/fileops.h"

namespace kestrova::audit::internal {

// Fault seam for tests: when set, every file operation of the package first asks the hook,
// which may fail it ("open", "read", "write", "sync", "stat", "close", "remove", "rename",
// "list") for the named file. CI runs as root, so failures cannot be provoked with modes.
using faultHook =
    std::function<base::Error(std::string_view op, const std::filesystem::path& path)>;
void setFaultHook(faultHook hook);
base::Error injected(std::string_view op, const std::filesystem::path& path);

// The audit key's key-store entry.
inline constexpr std::string_view kKeyName = "audit.key";
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kAnchorName = "anchor.json";
// The month that sorts before every month file: a snapshot of a log with no month yet.
inline constexpr std::string_view kNoMonth = "0000-00";

std::string monthOf(base::Time t);
std::string monthFile(std::string_view month);
std::optional<std::string> parseMonthFile(std::string_view name);
// The stems of the regular month files in dir, ascending.
base::Result<std::vector<std::string>> listMonths(const std::filesystem::path& dir);

// What a reader may see: no month after month, and of month's file only size bytes.
struct limit {
  std::string month;
  int64_t size = 0;
  // The seq of the last record the writer had put in the files by then (0 for none).
  uint64_t last = 0;
};

struct line {
  std::string month;
  int num = 0;
  std::string data;
  bool terminated = false;
  bool tooLong = false;
};

// A 64 KiB buffered reader over an open file, optionally stopping after max bytes.
class bufReader {
 public:
  bufReader(fsutil::File& f, std::optional<int64_t> max) : f_(f), left_(max) {}
  // The buffered bytes, refilling when empty; an empty view at the end of input.
  base::Result<std::string_view> fill();
  void consume(size_t n) { pos_ += n; }

 private:
  fsutil::File& f_;
  std::optional<int64_t> left_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  size_t pos_ = 0, end_ = 0;
};

// The next line, or nullopt at a bare end of input. A line of more than kMaxLine bytes before
// its line feed is marked tooLong and its data is not kept.
base::Result<std::optional<line>> readLine(bufReader& r);

class lineReader {
 public:
  lineReader(std::filesystem::path dir, std::vector<std::string> months, std::optional<limit> lim);
  // The next line (the peeked one first); nullopt when the lines are out or an error was
  // stored.
  std::optional<line> next();
  const std::optional<line>& peek();
  void close();
  const base::Error& err() const { return err_; }

 private:
  std::optional<line> read();

  std::filesystem::path dir_;
  std::vector<std::string> months_;
  size_t at_ = 0;
  std::optional<limit> lim_;
  fsutil::File f_;
  std::optional<bufReader> r_;
  std::string month_;
  int num_ = 0;
  bool peeked_ = false;
  std::optional<line> peekLine_;
  base::Error err_;
};

base::Result<std::optional<record>> lastRecord(const base::Context& ctx,
                                               const std::filesystem::path& dir,
                                               std::string_view month, sealer& s);
base::Error repairTail(const std::filesystem::path& dir, std::string_view month);

// The claim of one Log on its directory: an exclusive flock on ".lock", whose name goes when
// it is released.
class dirLock {
 public:
  dirLock() = default;
  dirLock(dirLock&&) = default;
  dirLock& operator=(dirLock&&) = default;
  // Removes ".lock" (still holding the flock, so no one takes a dying file for a live one)
  // and closes it. A second call does nothing.
  base::Error unlock();

 private:
  friend base::Result<dirLock> lockDir(const std::filesystem::path& dir);
  std::filesystem::path path_;
  fsutil::File f_;
};
// Fails with ErrLocked while another dirLock (in any process) holds dir.
base::Result<dirLock> lockDir(const std::filesystem::path& dir);

base::Result<base::SecretBytes> loadKey(const std::filesystem::path& dir, KeyStore& store,
                                        const base::Error& keyNotFound);

struct tailState {
  uint64_t seq = 0;
  Mac prev{};
};
struct tailFound {
  std::string month;
  tailState tail;
};
base::Result<tailFound> findTail(const std::filesystem::path& dir, sealer& s);

// The chain's head, kept beside the key: the last record known to be on disk. A folder
// cut back from its end still has a head past its last record, which is the only trace of
// records removed from the end. Stored as seq (8 bytes, big-endian) then the MAC.
inline constexpr std::string_view kHeadName = "audit.head";
inline const base::Error errHeadInvalid = base::Error::New("audit: stored chain head is invalid");
// nullopt for a log whose head was never kept (written before heads were kept, or never
// synced). Without keyNotFound a failed load cannot be told from a missing entry and counts as
// missing.
base::Result<std::optional<tailState>> loadHead(KeyStore& store, const base::Error& keyNotFound);
base::Error saveHead(KeyStore& store, const tailState& head);

// Time arithmetic that stops at the ends of base::Time instead of overflowing: the clock may
// read anything the type holds, and month names reach past it.
base::Time addClamped(base::Time t, base::Duration d);
base::Duration sinceClamped(base::Time later, base::Time earlier);
// The first instant of the month after month ("YYYY-MM"), clamped to base::Time's range.
base::Time monthEnd(std::string_view month);

// How far retention may count, kept beside the key. aged is where real time is known to have
// got to; seen is the clock's last reading. While the log runs, aged moves by the real time
// elapsed alone (Clock::Elapsed), so a clock that steps ahead moves seen and not aged; at a
// restart, the clock's advance past both counts as time the log spent idle. A clock that steps
// ahead and stays wrong across restarts, month changes and purges therefore ages no month. Stored
// as aged then seen, each as signed 64-bit big-endian nanoseconds since the Unix epoch.
inline constexpr std::string_view kClockName = "audit.clock";
struct agedClock {
  base::Time aged;
  base::Time seen;
};
// nullopt when none was kept (a new log, one written before the clock was kept) or the entry
// is not one; a failed load as loadHead's.
base::Result<std::optional<agedClock>> loadClock(KeyStore& store, const base::Error& keyNotFound);
base::Error saveClock(KeyStore& store, const agedClock& c);
// The clock at a start at now: without a kept one, now itself (what retention counted before
// the clock was kept); else the kept one, aged by the clock's advance past both its times.
agedClock resumeClock(const std::optional<agedClock>& kept, base::Time now);

// The anchor: where the chain stood at the end of the purged months.
inline const base::Error errBadAnchor = base::Error::New("anchor is malformed or not authentic");
struct anchor {
  std::string month;
  uint64_t seq = 0;
  Mac tail{};
};
base::Result<std::optional<anchor>> readAnchor(const std::filesystem::path& dir, sealer& s);
base::Error writeAnchor(const std::filesystem::path& dir, const anchor& a, sealer& s);
// The months of months (ascending) that lie wholly at least days before now, stopping at
// current.
std::vector<std::string> expiredMonths(const std::vector<std::string>& months,
                                       std::string_view current, base::Time now, int days);
// The latest time retention may count from: the end of the newest month file that holds
// anything (nullopt when none does).
base::Result<std::optional<base::Time>> retentionCap(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& months);
base::Error purge(sealer& s, const std::filesystem::path& dir, std::string_view current, int days,
                  base::Time now);
// The verification walk over the kept months under lim. Files that end before lim.last are
// reported as truncated.
base::Result<Report> verify(const base::Context& ctx, const std::filesystem::path& dir, sealer& s,
                            const limit& lim);

}  // namespace kestrova::audit::internal
