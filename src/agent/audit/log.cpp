#include <chrono>
#include <cstring>
#include <variant>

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
    }
    return {};
  }

  base::Error closeFile() {
    base::Error err = sync();
    base::Error cl = injected("close", path());
    if (base::Error real = f.Close(); !cl) cl = real;
    if (!err && cl) err = base::Errorf("audit: close %s: %w", fileName(), cl);
    bw.clear();
    return err;
  }

  base::Error doPurge() {
    const std::string m = month.empty() ? monthOf(now->Now()) : month;
    std::unique_lock lock(*files);
    return purge(*seal, dir, m, days, now->Now());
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
    if (changed) (void)doPurge();  // a failed purge is retried at the next occasion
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
    if (month.empty()) return limit{std::string(kNoMonth), 0};
    if (base::Error err = flush()) return base::Fail(err);
    int64_t size = 0;
    if (f.IsOpen()) {
      base::Error err = injected("stat", path());
      auto sz = err ? base::Result<int64_t>(base::Fail(err)) : f.Size();
      if (!sz) return base::Fail(base::Errorf("audit: stat %s: %w", fileName(), sz.error()));
      size = *sz;
    }
    return limit{month, size};
  }

  void shutdown() {
    if (!f.IsOpen()) return;
    if (!broken) {
      if (base::Error err = closeFile()) broken = err;
    } else {
      (void)f.Close();  // already failed: the first failure is what gets reported
      bw.clear();
    }
  }
};

}  // namespace internal

using namespace internal;

struct Log::state {
  std::filesystem::path dir;
  dirLock lock;
  base::SecretBytes key;
  base::Clock* clock = nullptr;
  base::Duration syncEvery{0};
  std::unique_ptr<base::Queue<item>> q;
  std::shared_mutex mu;
  bool closed = false;
  std::mutex errMu;
  base::Error err;
  std::shared_mutex files;
  writer w;
  std::atomic<bool> tickDue{false};
  std::mutex tickMu;
  base::TimerPtr ticker;
  std::mutex closeMu;
  base::TaskGroup tasks;
};

Log::Log() : s_(std::make_unique<state>()) {}

Log::~Log() { (void)Close(); }  // a caller that wanted the result called Close itself

base::Result<std::unique_ptr<Log>> Log::Open(const std::filesystem::path& dir, KeyStore* store,
                                             Options opts) {
  if (dir.empty() || store == nullptr) {
    return base::Fail(base::Error::New("audit: open: directory and key store are required"));
  }
  const int days = opts.RetentionDays == 0 ? 180 : opts.RetentionDays;
  if (days < 30 || days > 730) {
    return base::Fail(base::Errorf("audit: retention must be %d..%d days, got %d", 30, 730, days));
  }
  if (base::Error err = fsutil::MakeDirAll(dir, 0700)) {
    return base::Fail(base::Errorf("audit: create %s: %w", dir.string(), err));
  }
  const size_t queueSize = opts.QueueSize <= 0 ? 1024 : static_cast<size_t>(opts.QueueSize);
  const base::Duration syncEvery =
      opts.SyncInterval <= base::Duration::zero() ? base::seconds(5) : opts.SyncInterval;
  base::Clock* clock = opts.Now ? opts.Now : &base::SystemClock();

  auto lock = lockDir(dir);
  if (!lock) return base::Fail(lock.error());
  auto key = loadKey(dir, *store, opts.KeyNotFound);
  if (!key) {
    (void)lock->unlock();  // Open fails with the key's error; the lock file goes either way
    return base::Fail(key.error());
  }
  sealer s(key->span());
  auto found = findTail(dir, s);
  if (!found) {
    std::memset(key->data(), 0, key->size());
    (void)lock->unlock();  // as above
    return base::Fail(found.error());
  }

  std::unique_ptr<Log> log(new Log());
  state& st = *log->s_;
  st.dir = dir;
  st.lock = std::move(*lock);
  st.key = std::move(*key);
  st.clock = clock;
  st.syncEvery = syncEvery;
  st.q = std::make_unique<base::Queue<item>>(queueSize);
  st.w.dir = dir;
  st.w.seal.emplace(st.key.span());
  st.w.days = days;
  st.w.now = clock;
  st.w.tail = found->tail;
  st.w.month = found->month;
  st.w.files = &st.files;
  (void)st.w.doPurge();  // an expired month that cannot go now goes at a later purge
  st.tasks.Go([l = log.get()](const base::Context&) {
    l->run();
    return base::Error();
  });
  return log;
}

base::Error Log::loadErr() {
  std::lock_guard lock(s_->errMu);
  return s_->err;
}

void Log::setErr(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(s_->errMu);
  if (!s_->err) s_->err = err;
}

base::Error Log::send(const base::Context& ctx, request req) {
  std::shared_lock lock(s_->mu);
  if (s_->closed) return ErrClosed;
  if (base::Error err = loadErr()) return err;
  if (base::Error err = ctx.Err()) return base::Errorf("audit: queue: %w", err);
  if (base::Error err = s_->q->Send(ctx, item(std::move(req)))) {
    if (err == base::ErrQueueClosed) return ErrClosed;
    return base::Errorf("audit: queue: %w", err);
  }
  return {};
}

base::Result<limit> Log::call(const base::Context& ctx, request req) {
  auto rq = std::make_shared<base::Queue<reply>>(1);
  req.reply = rq;
  if (base::Error err = send(ctx, std::move(req))) return base::Fail(err);
  auto got = rq->Recv(ctx);
  if (!got) return base::Fail(base::Errorf("audit: wait: %w", got.error()));
  if (got->err) return base::Fail(got->err);
  return std::move(got->lim);
}

base::Error Log::Write(const base::Context& ctx, const Subject& subject, const Event& event) {
  using namespace std::chrono;
  const base::Time now = truncMS(s_->clock->Now());
  // The year in UTC, as "ts" and the month files use it; a local year could admit a
  // record whose "ts" no reader accepts.
  const year_month_day ymd{floor<days>(now)};
  const int y = static_cast<int>(ymd.year());
  if (y < 1 || y > 9999) {
    return base::Errorf("audit: write: clock %d-%02d is outside years %04d..%04d", y,
                        static_cast<unsigned>(ymd.month()), 1, 9999);
  }
  auto fields = eventFields(subject, &event);
  if (!fields) return fields.error();
  fields->insert_or_assign("ts", Value(formatTS(now)));
  request req;
  req.kind = requestKind::kRecord;
  req.rec = std::move(*fields);
  req.ts = now;
  req.sync = event.EventName() == "session.end";
  return send(ctx, std::move(req));
}

base::Error Log::Sync(const base::Context& ctx) {
  request req;
  req.kind = requestKind::kSync;
  auto got = call(ctx, std::move(req));
  return got ? base::Error() : got.error();
}

base::Error Log::Purge(const base::Context& ctx) {
  request req;
  req.kind = requestKind::kPurge;
  auto got = call(ctx, std::move(req));
  return got ? base::Error() : got.error();
}

base::Error Log::SetRetention(const base::Context& ctx, int days) {
  if (days < 30 || days > 730) {
    return base::Errorf("audit: retention must be %d..%d days, got %d", 30, 730, days);
  }
  request req;
  req.kind = requestKind::kPurge;
  req.days = days;
  auto got = call(ctx, std::move(req));
  return got ? base::Error() : got.error();
}

base::Result<limit> Log::snapshot(const base::Context& ctx) {
  request req;
  req.kind = requestKind::kSnapshot;
  return call(ctx, std::move(req));
}

base::Result<Report> Log::Verify(const base::Context& ctx) {
  auto lim = snapshot(ctx);
  if (!lim) return base::Fail(lim.error());
  std::shared_lock lock(s_->files);
  sealer s(s_->key.span());
  return verify(ctx, s_->dir, s, *lim);
}

void Log::run() {
  state& st = *s_;
  writer& w = st.w;
  auto latch = [&](const base::Error& err) {
    if (!err) return;
    if (!w.broken) w.broken = err;
    setErr(err);
  };
  auto arm = [&] {
    std::lock_guard lock(st.tickMu);
    st.ticker = st.clock->AfterFunc(st.syncEvery, [&st] {
      st.tickDue = true;
      (void)st.q->TrySend(item());  // a full queue wakes the writer anyway
    });
  };
  arm();
  for (;;) {
    auto got = st.q->Recv(base::Context::Background());
    if (!got) break;  // closed and drained
    if (*got) {
      request& req = **got;
      reply rep;
      switch (req.kind) {
        case requestKind::kRecord:
          if (!w.broken) {
            latch(w.append(req.rec, req.ts));
            if (req.sync && !w.broken) latch(w.sync());
          }
          break;
        case requestKind::kSync:
          latch(w.sync());
          rep.err = w.broken;
          break;
        case requestKind::kSnapshot: {
          latch(w.flush());
          if (w.broken) {
            rep.err = w.broken;
          } else {
            auto ext = w.extent();
            if (ext) {
              rep.lim = std::move(*ext);
            } else {
              rep.err = ext.error();
            }
          }
          break;
        }
        case requestKind::kPurge:
          if (req.days > 0) w.days = req.days;
          rep.err = w.doPurge();
          break;
      }
      if (req.reply) (void)req.reply->TrySend(std::move(rep));  // room for one, always
    }
    if (st.tickDue.exchange(false)) {
      latch(w.sync());
      arm();
    }
    if (st.q->Len() == 0) latch(w.flush());
  }
  {
    std::lock_guard lock(st.tickMu);
    if (st.ticker) st.ticker->Stop();
  }
  w.shutdown();
  if (w.broken) setErr(w.broken);
  if (base::Error err = st.lock.unlock()) setErr(base::Errorf("audit: release lock: %w", err));
}

base::Error Log::Close() {
  {
    std::unique_lock lock(s_->mu);
    if (!s_->closed) {
      s_->closed = true;
      s_->q->Close();
    }
  }
  {
    std::lock_guard lock(s_->closeMu);
    (void)s_->tasks.Wait();  // the task reports through the log's first failure
  }
  return loadErr();
}

}  // namespace kestrova::audit
