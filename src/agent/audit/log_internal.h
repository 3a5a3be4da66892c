// The writer task's state, shared by the writer and the readers of the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "agent/audit/audit.h"
#include "agent/audit/files_internal.h"
#include "base/format.h"
#include "base/queue.h"
#include "base/task.h"

namespace kestrova::audit {

namespace internal {

enum class requestKind : uint8_t { kRecord = 0, kSync = 1, kSnapshot = 2, kPurge = 3 };

struct reply {
  limit lim;
  base::Error err;
};

struct request {
  requestKind kind = requestKind::kRecord;
  Object rec;
  base::Time ts;
  bool sync = false;
  int days = 0;
  std::shared_ptr<base::Queue<internal::reply>> reply;
};

// What wakes the writer task: a request, or the sync ticker's nudge (nullopt).
using item = std::optional<request>;

inline constexpr size_t kWriteBuffer = 64 * 1024;

struct writer {
  std::filesystem::path dir;
  std::optional<sealer> seal;
  int days = 180;
  base::Clock* now = nullptr;
  tailState tail;
  // Where the head is kept, the head last kept there (zero when none), and whether a forced
  // write since then still waits for its head to be kept.
  KeyStore* store = nullptr;
  tailState kept;
  bool headOwed = false;
  // Where retention counts to, and the elapsed-time reading it was last brought up to.
  agedClock aged;
  base::Duration mono{0};
  std::string month;
  fsutil::File f;
  std::string bw;
  bool dirty = false;
  base::Error broken;
  std::shared_mutex* files = nullptr;

  std::string fileName() const { return monthFile(month); }
  std::filesystem::path path() const { return dir / fileName(); }

  base::Error flush() {
    if (bw.empty() || !f.IsOpen()) return {};
    base::Error err = injected("write", path());
    if (!err) err = f.WriteAll(crypto::AsBytes(bw));
    if (err) return base::Errorf("audit: write %s: %w", fileName(), err);
    bw.clear();
    return {};
  }

  base::Error sync() {
    if (base::Error err = flush()) return err;
    if (dirty && f.IsOpen()) {
      base::Error err = injected("sync", path());
      if (!err) err = f.Sync();
      if (err) return base::Errorf("audit: sync %s: %w", fileName(), err);
      dirty = false;
      headOwed = true;
    }
    if (headOwed) keepHead();
    return {};
  }

  // Called only once the records up to the tail were forced to disk, so a crash never leaves
  // a head past the files. A failure leaves the records written and only their end unguarded
  // until the next sync tries again, so it does not fail the log.
  void keepHead() {
    if (store == nullptr) return;
    keepClock();
    if (tail.seq != kept.seq || tail.prev != kept.prev) {
      if (saveHead(*store, tail)) return;
      kept = tail;
    }
    headOwed = false;
  }

  base::Error closeFile() {
    base::Error err = sync();
    base::Error cl = injected("close", path());
    if (base::Error real = f.Close(); !cl) cl = real;
    if (!err && cl) err = base::Errorf("audit: close %s: %w", fileName(), cl);
    bw.clear();
    return err;
  }

  // Brings the retention clock up to now: only the real time elapsed since the last reading
  // (suspended time included) ages it, whatever the wall clock did meanwhile.
  void advanceClock() {
    const base::Time t = now->Now();
    const base::Duration m = now->Elapsed();
    if (m > mono) aged.aged = addClamped(aged.aged, m - mono);
    mono = m;
    aged.seen = t;
  }

  // Kept before the purge and whenever records reach the disk, so that what a run learnt
  // about its clock outlives a crash. A failure leaves the next start counting from the last
  // one kept, as a log that never kept one counts from its clock.
  void keepClock() {
    advanceClock();
    if (store == nullptr) return;
    base::IgnoreError(saveClock(*store, aged), "retried at the next purge, sync or close");
  }

  base::Error doPurge() {
    keepClock();
    const base::Time t = aged.seen;
    const std::string m = month.empty() ? monthOf(t) : month;
    std::unique_lock lock(*files);
    // A clock behind real time ages less, never more.
    return purge(*seal, dir, m, days, std::min(t, aged.aged));
  }

  base::Error rotate(const std::string& to) {
    const bool changed = to != month;
    if (f.IsOpen()) {
      if (base::Error err = closeFile()) return err;
    }
    const std::filesystem::path p = dir / monthFile(to);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
      if (base::Error err = repairTail(dir, to)) return err;
    }
    base::Error err = injected("open", p);
    base::Result<fsutil::File> nf = base::Fail(err);
    if (!err) {
      nf = fsutil::File::Open(p, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenAppend,
                              0600);
    }
    if (!nf) return base::Errorf("audit: open %s: %w", monthFile(to), nf.error());
    f = std::move(*nf);
    month = to;
    bw.clear();
    bw.reserve(kWriteBuffer);
    if (changed) base::IgnoreError(doPurge(), "a failed purge is retried at the next occasion");
    return {};
  }

  base::Error append(Object& rec, base::Time ts) {
    std::string target = monthOf(ts);
    // Never back into an earlier month: a clock that steps back keeps writing to the newer
    // file, with its own earlier "ts".
    if (!month.empty() && target < month) target = month;
    if (!f.IsOpen() || target != month) {
      if (base::Error err = rotate(target)) return err;
    }
    auto sealed = seal->seal(rec, tail.seq + 1, tail.prev);
    if (!sealed) return sealed.error();
    const std::string& ln = sealed->first;
    if (bw.size() + ln.size() > kWriteBuffer) {
      if (base::Error err = flush()) return err;
    }
    bw += ln;
    if (bw.size() >= kWriteBuffer) {
      if (base::Error err = flush()) return err;
    }
    tail = {tail.seq + 1, sealed->second};
    dirty = true;
    return {};
  }

  base::Result<limit> extent() {
    if (month.empty()) return limit{std::string(kNoMonth), 0, tail.seq};
    if (base::Error err = flush()) return base::Fail(err);
    int64_t size = 0;
    base::Error err = injected("stat", path());
    std::error_code ec;
    if (!err) {
      const auto sz = std::filesystem::file_size(path(), ec);
      if (!ec) size = static_cast<int64_t>(sz);
      if (ec == std::errc::no_such_file_or_directory) ec.clear();
      if (ec) err = base::Error::System(ec, ec.message());
    }
    if (err) return base::Fail(base::Errorf("audit: stat %s: %w", fileName(), err));
    return limit{month, size, tail.seq};
  }

  void shutdown() {
    if (f.IsOpen()) {
      if (!broken) {
        if (base::Error err = closeFile()) broken = err;
      } else {
        base::IgnoreError(f.Close(), "already failed: the first failure is what gets reported");
        bw.clear();
      }
    }
    keepClock();
  }
};

}  // namespace internal

struct Log::state {
  std::filesystem::path dir;
  internal::dirLock lock;
  base::SecretBytes key;
  base::Clock* clock = nullptr;
  base::Duration syncEvery{0};
  // Shared with the sync timer, whose callback may still run on a clock thread after Close.
  std::shared_ptr<base::Queue<internal::item>> q;
  std::shared_mutex mu;
  bool closed = false;
  std::mutex errMu;
  base::Error err;
  std::shared_mutex files;
  internal::writer w;
  std::shared_ptr<std::atomic<bool>> tickDue = std::make_shared<std::atomic<bool>>(false);
  std::mutex tickMu;
  base::TimerPtr ticker;
  std::mutex closeMu;
  base::TaskGroup tasks;
};

}  // namespace kestrova::audit
