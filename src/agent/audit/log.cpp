#include <chrono>
#include <cstring>
#include <variant>

#include "agent/audit/audit.h"
#include "agent/audit/files_internal.h"
#include "agent/audit/log_internal.h"
#include "base/format.h"
#include "base/queue.h"
#include "base/task.h"
#include "fsutil/fileops.h"

namespace kestrova::audit {

using namespace internal;

Log::Log() : s_(std::make_unique<state>()) {}

Log::~Log() { base::IgnoreError(Close(), "a caller that wanted it called Close"); }

base::Result<std::unique_ptr<Log>> Log::Open(const std::filesystem::path& dir, KeyStore* store,
                                             Options opts) {
  if (dir.empty() || store == nullptr) {
    return base::Fail(base::Error::New("audit: open: directory and key store are required"));
  }
  const int days = opts.RetentionDays == 0 ? 180 : opts.RetentionDays;
  if (days < 30 || days > 730) {
    return base::Fail(base::Errorf("audit: retention must be %d..%d days, got %d", 30, 730, days));
  }
  if (base::Error err = fsutil::MkdirAll(dir, 0700)) {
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
    base::IgnoreError(lock->unlock(),
                      "Open fails with the key's error; the lock file goes either way");
    return base::Fail(key.error());
  }
  sealer s(key->span());
  auto found = findTail(dir, s);
  base::Result<std::optional<tailState>> head = std::optional<tailState>();
  base::Result<std::optional<agedClock>> kept = std::optional<agedClock>();
  if (found) head = loadHead(*store, opts.KeyNotFound);
  if (found && head) kept = loadClock(*store, opts.KeyNotFound);
  if (!found || !head || !kept) {
    std::memset(key->data(), 0, key->size());
    base::IgnoreError(lock->unlock(), "the lock file goes either way");
    return base::Fail(!found ? found.error() : !head ? head.error() : kept.error());
  }
  // Files that end before the kept head lost records from their end: go on from the head, so
  // the gap stays in the chain instead of being written over.
  if (*head && (*head)->seq > found->tail.seq) found->tail = **head;

  std::unique_ptr<Log> log(new Log());
  state& st = *log->s_;
  st.dir = dir;
  st.lock = std::move(*lock);
  st.key = std::move(*key);
  st.clock = clock;
  st.syncEvery = syncEvery;
  st.q = std::make_shared<base::Queue<item>>(queueSize);
  st.w.dir = dir;
  st.w.seal.emplace(st.key.span());
  st.w.days = days;
  st.w.now = clock;
  st.w.tail = found->tail;
  st.w.month = found->month;
  st.w.files = &st.files;
  st.w.store = store;
  if (*head) st.w.kept = **head;
  st.w.aged = resumeClock(*kept, clock->Now());
  st.w.mono = clock->Elapsed();
  base::IgnoreError(st.w.doPurge(), "an expired month that cannot go now goes at a later purge");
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
    st.ticker = st.clock->AfterFunc(st.syncEvery, [due = st.tickDue, q = st.q] {
      *due = true;
      (void)q->TrySend(item());  // not an error: a full queue wakes the writer anyway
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
      // not an error: room for one, always
      if (req.reply) (void)req.reply->TrySend(std::move(rep));
    }
    if (st.tickDue->exchange(false)) {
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
    base::IgnoreError(s_->tasks.Wait(), "the task reports through the log's first failure");
  }
  return loadErr();
}

}  // namespace kestrova::audit
