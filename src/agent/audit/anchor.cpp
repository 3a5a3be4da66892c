#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/audit/files_internal.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/random.h"
#include "kep/labels.h"

namespace kestrova::audit::internal {

namespace {

Object anchorBody(const anchor& a) {
  return Object{
      {"month", Value(a.month)}, {"seq", Value(a.seq)}, {"tail", Value(encodeB64(a.tail))}};
}

Mac anchorMac(sealer& s, const std::string& body) {
  return s.sum(crypto::AsBytes(kep::kLabelAuditAnchor), crypto::AsBytes(body));
}

}  // namespace

base::Result<std::optional<anchor>> readAnchor(const std::filesystem::path& dir, sealer& s) {
  const std::filesystem::path p = dir / kAnchorName;
  std::string data;
  {
    base::Error err = injected("open", p);
    base::Result<fsutil::File> f = base::Fail(err);
    if (!err) f = fsutil::File::Open(p, fsutil::kOpenRead);
    if (!f) {
      if (base::IsNotExist(f.error())) return std::optional<anchor>();
      return base::Fail(base::Errorf("audit: read anchor: %w", f.error()));
    }
    // An anchor is one short line; anything much longer is not one.
    constexpr size_t kMax = 4096;
    uint8_t buf[kMax + 1];
    size_t have = 0;
    for (;;) {
      if ((err = injected("read", p))) break;
      auto n = f->Read(std::span(buf + have, sizeof buf - have));
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0 || (have += *n) == sizeof buf) break;
    }
    if (err) return base::Fail(base::Errorf("audit: read anchor: %w", err));
    if (have > kMax) return base::Fail(errBadAnchor);
    data.assign(reinterpret_cast<char*>(buf), have);
  }
  if (data.empty() || data.back() != '\n') return base::Fail(errBadAnchor);
  data.pop_back();
  auto obj = decodeCanonicalObject(data);
  if (!obj || obj->size() != 4) return base::Fail(errBadAnchor);
  anchor a;
  auto month = obj->find("month");
  const std::string* ms = month == obj->end() ? nullptr : month->second.get<std::string>();
  if (!ms || !parseMonthFile(monthFile(*ms))) return base::Fail(errBadAnchor);
  a.month = *ms;
  auto seq = uintField(*obj, "seq");
  auto tail = macField(*obj, "tail");
  auto mac = macField(*obj, "mac");
  if (!seq || !tail || !mac) return base::Fail(errBadAnchor);
  a.seq = *seq;
  a.tail = *tail;
  auto body = encodeCanonical(Value(anchorBody(a)));
  if (!body) return base::Fail(errBadAnchor);
  const Mac want = anchorMac(s, *body);
  if (!crypto::ConstantTimeEqual(want, *mac)) return base::Fail(errBadAnchor);
  return std::optional<anchor>(std::move(a));
}

base::Error writeAnchor(const std::filesystem::path& dir, const anchor& a, sealer& s) {
  Object obj = anchorBody(a);
  auto body = encodeCanonical(Value(obj));
  if (!body) return base::Errorf("audit: encode anchor: %w", body.error());
  obj.insert_or_assign("mac", Value(encodeB64(anchorMac(s, *body))));
  auto full = encodeCanonical(Value(obj));
  if (!full) return base::Errorf("audit: encode anchor: %w", full.error());
  *full += '\n';

  const std::filesystem::path final = dir / kAnchorName;
  std::filesystem::path tmp;
  base::Result<fsutil::File> f = base::Fail(base::Error());
  for (int attempt = 0; attempt < 10; ++attempt) {
    tmp = dir / ("anchor-" + base::RandomDigits() + ".tmp");
    base::Error err = injected("open", tmp);
    f = err ? base::Result<fsutil::File>(base::Fail(err))
            : fsutil::File::Open(
                  tmp, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenExclusive, 0600);
    if (f || !base::IsExist(f.error())) break;
  }
  if (!f) return base::Errorf("audit: write anchor: %w", f.error());
  base::Error err;
  if (!(err = injected("write", tmp))) err = f->WriteAll(crypto::AsBytes(*full));
  if (!err && !(err = injected("sync", tmp))) err = f->Sync();
  if (base::Error cl = f->Close(); cl && !err) err = cl;
  if (!err && !(err = injected("rename", final))) err = fsutil::RenameFile(tmp, final);
  if (err) {
    base::IgnoreError(fsutil::RemoveFile(tmp),
                      "best effort: a stray temporary is ignored by readers");
    return base::Errorf("audit: write anchor: %w", err);
  }
  base::SyncDirectory(dir);
  return {};
}

std::vector<std::string> expiredMonths(const std::vector<std::string>& months,
                                       std::string_view current, base::Time now, int days) {
  // R calendar days back, keeping the time of day (UTC has no daylight saving shifts); a clock
  // near the start of the time type's range has nothing that far back.
  const base::Time cutoff = addClamped(now, -std::chrono::days(days));
  std::vector<std::string> out;
  for (const auto& m : months) {
    if (m >= current) break;
    if (!parseMonthFile(monthFile(m))) continue;
    if (monthEnd(m) <= cutoff) out.push_back(m);
  }
  return out;
}

base::Result<std::optional<base::Time>> retentionCap(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& months) {
  for (auto it = months.rbegin(); it != months.rend(); ++it) {
    const std::filesystem::path p = dir / monthFile(*it);
    base::Error err = injected("stat", p);
    std::error_code ec;
    uintmax_t size = 0;
    if (!err) {
      size = std::filesystem::file_size(p, ec);
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) err = base::Error::System(ec, ec.message());
    }
    if (err) return base::Fail(base::Errorf("audit: stat %s: %w", monthFile(*it), err));
    if (size == 0) continue;
    return std::optional<base::Time>(monthEnd(*it));
  }
  return std::optional<base::Time>();
}

base::Error purge(sealer& s, const std::filesystem::path& dir, std::string_view current, int days,
                  base::Time now) {
  auto months = listMonths(dir);
  if (!months) return months.error();
  auto anc = readAnchor(dir, s);
  if (!anc) return base::Errorf("audit: purge: %w", anc.error());
  const std::optional<anchor>& a = *anc;
  // A clock stepped ahead says nothing about how old the months are: count no later than the
  // end of the newest month that holds records, so that one wrong reading cannot empty the
  // log. Time the log really spent idle is caught up once the current month holds records.
  auto cap = retentionCap(dir, *months);
  if (!cap) return base::Errorf("audit: purge: %w", cap.error());
  if (*cap && **cap < now) now = **cap;
  std::vector<std::string> e = expiredMonths(*months, current, now, days);
  if (a) {
    // Months an interrupted purge already covered with its anchor but did not remove.
    for (const auto& m : *months) {
      if (m <= a->month && m < current && std::find(e.begin(), e.end(), m) == e.end()) {
        e.push_back(m);
      }
    }
    std::sort(e.begin(), e.end());
  }
  if (e.empty()) return {};
  std::vector<std::string> sMonths;
  for (const auto& m : e) {
    if (!a || m > a->month) sMonths.push_back(m);
  }
  if (!sMonths.empty()) {
    anchor next;
    next.month = sMonths.back();
    if (a) {
      next.seq = a->seq;
      next.tail = a->tail;
    }
    for (auto it = sMonths.rbegin(); it != sMonths.rend(); ++it) {
      auto rec = lastRecord(base::Context::Background(), dir, *it, s);
      if (!rec) return base::Errorf("audit: purge: %w", rec.error());
      if (*rec) {
        next.seq = (*rec)->seq;
        next.tail = (*rec)->mac;
        break;
      }
    }
    if (base::Error err = writeAnchor(dir, next, s)) return err;
  }
  for (const auto& m : e) {
    const std::filesystem::path p = dir / monthFile(m);
    base::Error err = injected("remove", p);
    if (!err) err = fsutil::RemoveFile(p);
    if (err && !base::IsNotExist(err)) {
      return base::Errorf("audit: purge %s: %w", monthFile(m), err);
    }
  }
  return {};
}

}  // namespace kestrova::audit::internal
