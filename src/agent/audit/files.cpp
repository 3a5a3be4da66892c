#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "agent/audit/files_internal.h"
#include "base/format.h"
#include "base/random.h"

namespace kestrova::audit::internal {

namespace {

std::mutex hookMu;
faultHook& hookSlot() {
  static faultHook hook;
  return hook;
}

}  // namespace

void setFaultHook(faultHook hook) {
  std::lock_guard lock(hookMu);
  hookSlot() = std::move(hook);
}

base::Error injected(std::string_view op, const std::filesystem::path& path) {
  faultHook hook;
  {
    std::lock_guard lock(hookMu);
    hook = hookSlot();
  }
  return hook ? hook(op, path) : base::Error();
}

std::string monthOf(base::Time t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  return base::Sprintf("%04d-%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()));
}

std::string monthFile(std::string_view month) { return std::string(month) + ".jsonl"; }

std::optional<std::string> parseMonthFile(std::string_view name) {
  constexpr std::string_view kExt = ".jsonl";
  if (name.size() != 7 + kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  const std::string_view stem = name.substr(0, 7);
  for (size_t i = 0; i < 7; ++i) {
    const bool digit = stem[i] >= '0' && stem[i] <= '9';
    if (i == 4 ? stem[i] != '-' : !digit) return std::nullopt;
  }
  const int month = (stem[5] - '0') * 10 + (stem[6] - '0');
  if (month < 1 || month > 12) return std::nullopt;
  return std::string(stem);
}

base::Result<std::vector<std::string>> listMonths(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  base::Error err = injected("list", dir);
  if (!err) {
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      auto month = parseMonthFile(it->path().filename().string());
      if (!month) continue;
      // symlink_status: a link named like a month is not a month file.
      std::error_code sec;
      if (!std::filesystem::is_regular_file(it->symlink_status(sec)) || sec) continue;
      out.push_back(std::move(*month));
    }
    if (ec) err = base::Error::System(ec, ec.message());
  }
  if (err) return base::Fail(base::Errorf("audit: list %s: %w", dir.string(), err));
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string_view> bufReader::fill() {
  if (pos_ < end_)
    return std::string_view(reinterpret_cast<char*>(buf_.data()) + pos_, end_ - pos_);
  pos_ = end_ = 0;
  size_t want = buf_.size();
  if (left_) want = static_cast<size_t>(std::min<int64_t>(*left_, static_cast<int64_t>(want)));
  if (want == 0) return std::string_view();
  auto n = f_.Read(std::span(buf_.data(), want));
  if (!n) return base::Fail(n.error());
  end_ = *n;
  if (left_) *left_ -= static_cast<int64_t>(*n);
  return std::string_view(reinterpret_cast<char*>(buf_.data()), end_);
}

base::Result<std::optional<line>> readLine(bufReader& r) {
  line out;
  size_t count = 0;  // bytes of the line so far, line feed included
  bool any = false;
  for (;;) {
    auto chunk = r.fill();
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) {
      if (any) return std::optional<line>(std::move(out));
      return std::optional<line>();
    }
    any = true;
    const size_t nl = chunk->find('\n');
    const size_t take = nl == std::string_view::npos ? chunk->size() : nl + 1;
    count += take;
    if (!out.tooLong) {
      if (count > kMaxLine + 1) {
        out.tooLong = true;
        out.data.clear();
        out.data.shrink_to_fit();
      } else {
        out.data.append(chunk->data(), nl == std::string_view::npos ? take : nl);
      }
    }
    r.consume(take);
    if (nl != std::string_view::npos) {
      out.terminated = true;
      return std::optional<line>(std::move(out));
    }
  }
}

lineReader::lineReader(std::filesystem::path dir, std::vector<std::string> months,
                       std::optional<limit> lim)
    : dir_(std::move(dir)), months_(std::move(months)), lim_(std::move(lim)) {
  if (lim_) {
    std::erase_if(months_, [&](const std::string& m) { return m > lim_->month; });
  }
}

std::optional<line> lineReader::read() {
  while (!err_) {
    if (!f_.IsOpen()) {
      if (at_ >= months_.size()) return std::nullopt;
      month_ = months_[at_++];
      const std::filesystem::path p = dir_ / monthFile(month_);
      base::Error err = injected("open", p);
      if (!err) {
        auto f = fsutil::File::Open(p, fsutil::kOpenRead);
        if (f) {
          f_ = std::move(*f);
        } else {
          err = f.error();
        }
      }
      if (err) {
        err_ = base::Errorf("audit: open %s: %w", monthFile(month_), err);
        return std::nullopt;
      }
      num_ = 0;
      std::optional<int64_t> max;
      if (lim_ && month_ == lim_->month) max = lim_->size;
      r_.emplace(f_, max);
    }
    base::Error err = injected("read", dir_ / monthFile(month_));
    std::optional<line> got;
    if (!err) {
      auto l = readLine(*r_);
      if (l) {
        got = std::move(*l);
      } else {
        err = l.error();
      }
    }
    if (err) {
      err_ = base::Errorf("audit: read %s: %w", monthFile(month_), err);
      return std::nullopt;
    }
    if (got) {
      got->month = month_;
      got->num = ++num_;
      return got;
    }
    r_.reset();
    base::IgnoreError(f_.Close(), "read-only: nothing to lose");
  }
  return std::nullopt;
}

const std::optional<line>& lineReader::peek() {
  if (!peeked_) {
    peekLine_ = read();
    peeked_ = true;
  }
  return peekLine_;
}

std::optional<line> lineReader::next() {
  if (peeked_) {
    peeked_ = false;
    return std::move(peekLine_);
  }
  return read();
}

void lineReader::close() {
  r_.reset();
  base::IgnoreError(f_.Close(), "read-only: nothing to lose");
}

base::Result<std::optional<record>> lastRecord(const base::Context& ctx,
                                               const std::filesystem::path& dir,
                                               std::string_view month, sealer& s) {
  lineReader lr(dir, {std::string(month)}, std::nullopt);
  std::optional<record> last;
  for (;;) {
    if (base::Error err = ctx.Err()) {
      lr.close();
      return base::Fail(err);
    }
    auto l = lr.next();
    if (!l) break;
    if (l->tooLong) continue;
    auto rec = parseRecord(l->data);
    if (!rec || !s.authentic(*rec)) continue;
    last = std::move(*rec);
  }
  lr.close();
  if (lr.err()) return base::Fail(lr.err());
  return last;
}

base::Error repairTail(const std::filesystem::path& dir, std::string_view month) {
  const std::string name = monthFile(month);
  const std::filesystem::path p = dir / name;
  base::Error err = injected("open", p);
  base::Result<fsutil::File> f = base::Fail(err);
  if (!err) f = fsutil::File::Open(p, fsutil::kOpenReadWrite | fsutil::kOpenAppend);
  if (!f) return base::Errorf("audit: open %s: %w", name, f.error());
  auto size = f->Size();
  if (!size) return base::Errorf("audit: stat %s: %w", name, size.error());
  if (*size == 0) return {};
  uint8_t last = 0;
  err = injected("read", p);
  if (!err) {
    auto n = f->ReadAt(std::span(&last, 1), *size - 1);
    if (!n) err = n.error();
  }
  if (err) return base::Errorf("audit: read %s: %w", name, err);
  if (last == '\n') return {};
  // Appended at the end: a torn line is completed, never cut back.
  const uint8_t nl = '\n';
  err = injected("write", p);
  if (!err) err = f->WriteAll(std::span(&nl, 1));
  if (!err) {
    if ((err = injected("sync", p)) || (err = f->Sync())) {
      return base::Errorf("audit: sync %s: %w", name, err);
    }
    return {};
  }
  if (err) return base::Errorf("audit: repair %s: %w", name, err);
  return {};
}

base::Error dirLock::unlock() {
  if (!f_.IsOpen()) return {};
  base::Error err;
  if (base::Error rm = fsutil::RemoveFile(path_); rm && !base::IsNotExist(rm)) err = rm;
  if (base::Error cl = f_.Close(); cl && !err) err = cl;
  return err;
}

base::Result<dirLock> lockDir(const std::filesystem::path& dir) {
  const std::filesystem::path p = dir / kLockName;
  auto lockErr = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("audit: lock %s: %w", dir.string(), cause));
  };
  // A holder that releases unlinks the name while it still holds the flock; whoever opened
  // that old file in between gets the flock only after the holder closed it, finds the name
  // gone or pointing elsewhere, and tries again with the current file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto f = fsutil::File::Open(p, fsutil::kOpenReadWrite | fsutil::kOpenCreate, 0600);
    if (!f) return lockErr(f.error());
    if (base::Error err = f->TryLockExclusive()) {
      const auto code = base::SystemCode(err);
      if (code && (code->value() == EWOULDBLOCK || code->value() == EAGAIN)) {
        return base::Fail(ErrLocked);
      }
      return lockErr(err);
    }
    auto held = f->ID();
    if (!held) return lockErr(held.error());
    auto now = fsutil::StatID(p, false);
    if (!now) {
      if (base::IsNotExist(now.error())) continue;
      return lockErr(now.error());
    }
    if (*now != *held) continue;
    dirLock l;
    l.path_ = p;
    l.f_ = std::move(*f);
    return l;
  }
  return lockErr(base::Error::New("lock file keeps being replaced"));
}

base::Result<base::SecretBytes> loadKey(const std::filesystem::path& dir, KeyStore& store,
                                        const base::Error& keyNotFound) {
  auto loaded = store.Load(kKeyName);
  if (loaded) {
    if (loaded->size() != 32) {
      std::memset(loaded->data(), 0, loaded->size());
      return base::Fail(ErrKeyInvalid);
    }
    return std::move(*loaded);
  }
  if (!keyNotFound || !base::Is(loaded.error(), keyNotFound)) {
    return base::Fail(base::Errorf("audit: load key: %w", loaded.error()));
  }
  auto months = listMonths(dir);
  if (!months) return base::Fail(months.error());
  std::error_code ec;
  const bool anchorThere =
      std::filesystem::exists(std::filesystem::symlink_status(dir / kAnchorName, ec));
  if (!months->empty() || anchorThere || (ec && ec != std::errc::no_such_file_or_directory)) {
    return base::Fail(ErrKeyMissing);
  }
  base::SecretBytes key(32);
  base::RandomFill(key.span());
  if (base::Error err = store.Save(kKeyName, key.span())) {
    return base::Fail(base::Errorf("audit: save key: %w", err));
  }
  return key;
}

base::Result<tailFound> findTail(const std::filesystem::path& dir, sealer& s) {
  auto months = listMonths(dir);
  if (!months) return base::Fail(months.error());
  auto anc = readAnchor(dir, s);
  std::optional<anchor> a;
  if (anc) {
    a = *anc;
  } else if (!base::Is(anc.error(), errBadAnchor)) {
    return base::Fail(anc.error());
  }
  tailFound out;
  if (!months->empty()) out.month = months->back();
  for (auto it = months->rbegin(); it != months->rend(); ++it) {
    if (a && *it <= a->month) break;
    auto rec = lastRecord(base::Context::Background(), dir, *it, s);
    if (!rec) return base::Fail(rec.error());
    if (*rec) {
      out.tail = {(*rec)->seq, (*rec)->mac};
      return out;
    }
  }
  if (a) out.tail = {a->seq, a->tail};
  return out;
}

base::Result<std::optional<tailState>> loadHead(KeyStore& store, const base::Error& keyNotFound) {
  auto loaded = store.Load(kHeadName);
  if (!loaded) {
    if (!keyNotFound || base::Is(loaded.error(), keyNotFound)) {
      return std::optional<tailState>();
    }
    return base::Fail(base::Errorf("audit: load head: %w", loaded.error()));
  }
  if (loaded->size() != 8 + std::tuple_size_v<Mac>) return base::Fail(errHeadInvalid);
  tailState h;
  const auto b = loaded->span();
  for (size_t i = 0; i < 8; ++i) h.seq = (h.seq << 8) | b[i];
  std::copy(b.begin() + 8, b.end(), h.prev.begin());
  return std::optional<tailState>(h);
}

base::Error saveHead(KeyStore& store, const tailState& head) {
  std::array<uint8_t, 8 + std::tuple_size_v<Mac>> b{};
  uint64_t seq = head.seq;
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(seq & 0xFF);
    seq >>= 8;
  }
  std::copy(head.prev.begin(), head.prev.end(), b.begin() + 8);
  if (base::Error err = store.Save(kHeadName, b)) return base::Errorf("audit: save head: %w", err);
  return {};
}

base::Time addClamped(base::Time t, base::Duration d) {
  int64_t out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d > base::Duration::zero() ? base::Time::max() : base::Time::min();
  }
  return base::Time(base::Duration(out));
}

base::Duration sinceClamped(base::Time later, base::Time earlier) {
  int64_t out = 0;
  if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(),
                             &out)) {
    return later > earlier ? base::Duration::max() : base::Duration::min();
  }
  return base::Duration(out);
}

base::Time monthEnd(std::string_view month) {
  using namespace std::chrono;
  const int y = std::stoi(std::string(month.substr(0, 4)));
  const unsigned mo = static_cast<unsigned>(std::stoi(std::string(month.substr(5, 2))));
  const year_month next = year_month{year{y}, std::chrono::month{mo}} + months(1);
  const int64_t d = sys_days{next / 1}.time_since_epoch().count();
  const int64_t lo = ceil<days>(base::Time::min()).time_since_epoch().count();
  const int64_t hi = floor<days>(base::Time::max()).time_since_epoch().count();
  if (d < lo) return base::Time::min();
  if (d > hi) return base::Time::max();
  return sys_days{next / 1};
}

namespace {

void putClockBE(uint8_t* out, base::Time t) {
  auto v = static_cast<uint64_t>(t.time_since_epoch().count());
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

base::Time getClockBE(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return base::Time(base::Duration(static_cast<int64_t>(v)));
}

}  // namespace

base::Result<std::optional<agedClock>> loadClock(KeyStore& store, const base::Error& keyNotFound) {
  auto loaded = store.Load(kClockName);
  if (!loaded) {
    if (!keyNotFound || base::Is(loaded.error(), keyNotFound)) return std::optional<agedClock>();
    return base::Fail(base::Errorf("audit: load clock: %w", loaded.error()));
  }
  // An entry of another size costs only the protection it gave: retention counts from the
  // clock again, as it did before the clock was kept.
  if (loaded->size() != 16) return std::optional<agedClock>();
  const auto b = loaded->span();
  return std::optional<agedClock>(agedClock{getClockBE(b.data()), getClockBE(b.data() + 8)});
}

base::Error saveClock(KeyStore& store, const agedClock& c) {
  std::array<uint8_t, 16> b{};
  putClockBE(b.data(), c.aged);
  putClockBE(b.data() + 8, c.seen);
  if (base::Error err = store.Save(kClockName, b)) {
    return base::Errorf("audit: save clock: %w", err);
  }
  return {};
}

agedClock resumeClock(const std::optional<agedClock>& kept, base::Time now) {
  if (!kept) return agedClock{now, now};
  agedClock c = *kept;
  // From the later of the two: after a clock that stepped ahead while the log ran, from seen,
  // so the step counts no more now than it did then; after one that ran behind, from aged.
  const base::Time from = std::max(c.aged, c.seen);
  if (now > from) c.aged = addClamped(c.aged, sinceClamped(now, from));
  c.seen = now;
  return c;
}

}  // namespace kestrova::audit::internal
