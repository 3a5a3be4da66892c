#include "agent/audit/files_internal.h"

namespace kestrova::audit::internal {

namespace {

void addProblem(Report& r, std::string status, uint64_t seq, std::string file, int line) {
  if (r.Problems.empty()) r.FirstBad = seq;
  // A truncation lets the walk go on; it never hides the problem that ends it.
  if (status != "truncated" || r.Status == "ok") r.Status = status;
  r.Problems.push_back(Problem{std::move(status), seq, std::move(file), line});
}

}  // namespace

base::Result<Report> verify(const base::Context& ctx, const std::filesystem::path& dir, sealer& s,
                            const limit& lim) {
  Report r;
  auto anc = readAnchor(dir, s);
  if (!anc) {
    if (base::Is(anc.error(), errBadAnchor)) {
      addProblem(r, "modified", 0, std::string(kAnchorName), 0);
      return r;
    }
    return base::Fail(anc.error());
  }
  auto months = listMonths(dir);
  if (!months) return base::Fail(months.error());
  uint64_t wantSeq = 1;
  Mac wantPrev{};
  if (*anc) {
    const anchor& a = **anc;
    std::erase_if(*months, [&](const std::string& m) { return m <= a.month; });
    wantSeq = a.seq + 1;
    wantPrev = a.tail;
  }
  // The newest month the walk reads: where the log ends.
  std::erase_if(*months, [&](const std::string& m) { return m > lim.month; });
  const std::string newest = months->empty() ? std::string() : months->back();
  std::string lastMonth;
  int lastNum = 0;
  bool ended = false;  // a problem other than a truncation ended the walk
  lineReader lr(dir, std::move(*months), lim);
  for (;;) {
    if (base::Error err = ctx.Err()) {
      lr.close();
      return base::Fail(err);
    }
    auto l = lr.next();
    if (!l) break;
    lastMonth = l->month;
    lastNum = l->num;
    const std::string file = monthFile(l->month);
    base::Result<record> rec = base::Fail(base::Error());
    if (!l->tooLong) rec = parseRecord(l->data);
    if (l->tooLong || !rec) {
      const auto& nx = lr.peek();
      const bool incomplete = !l->tooLong && base::Is(rec.error(), errIncomplete);
      if (!nx && !lr.err() && (!l->terminated || incomplete)) {
        addProblem(r, "truncated", wantSeq, file, l->num);
        break;
      }
      if (nx && !nx->tooLong) {
        auto nrec = parseRecord(nx->data);
        if (nrec && s.authentic(*nrec) && nrec->seq == wantSeq && nrec->prev == wantPrev) {
          addProblem(r, "truncated", wantSeq, file, l->num);
          continue;
        }
      }
      if (lr.err()) {
        lr.close();
        return base::Fail(lr.err());
      }
      addProblem(r, "malformed", wantSeq, file, l->num);
      ended = true;
      break;
    }
    if (!s.authentic(*rec)) {
      addProblem(r, "modified", wantSeq, file, l->num);
      ended = true;
      break;
    }
    if (rec->prev != wantPrev || rec->seq != wantSeq) {
      addProblem(r, "chain_broken", wantSeq, file, l->num);
      ended = true;
      break;
    }
    ++r.Records;
    wantPrev = rec->mac;
    wantSeq = rec->seq + 1;
  }
  lr.close();
  if (lr.err()) return base::Fail(lr.err());
  // Records removed from the end break no link; only the head shows they were there. A torn
  // last line already reported at this seq says the same.
  const bool saidSo = !r.Problems.empty() && r.Problems.back().Status == "truncated" &&
                      r.Problems.back().Seq == wantSeq;
  if (!ended && !saidSo && wantSeq <= lim.last) {
    if (newest.empty()) {
      addProblem(r, "truncated", wantSeq, *anc ? std::string(kAnchorName) : std::string(), 0);
    } else {
      addProblem(r, "truncated", wantSeq, monthFile(newest), newest == lastMonth ? lastNum + 1 : 1);
    }
  }
  return r;
}

}  // namespace kestrova::audit::internal
