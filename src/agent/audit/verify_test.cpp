#include <unistd.h>

#include "agent/audit/read_internal.h"
#include "agent/audit/testutil_test.h"
#include "base/format.h"
#include "kep/labels.h"

namespace kestrova::audit {
namespace {

using namespace testutil;
using internal::parseRecord;

const base::Context kVerifyBG = base::Context::Background();
const Subject kSubj{"AAAAAAAAAAAAAAAAAAAAAA", "123456789", "ABCD-EFGH-IJKL-MNOP"};

struct AuditTest : ::testing::Test {
  kestrova::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "audit";
  MemStore store;
  base::FakeClock clock{at("2025-01-10T10:00:00.000Z")};

  std::unique_ptr<Log> open() {
    auto got = Log::Open(dir, &store, opts(clock));
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got ? std::move(*got) : nullptr;
  }
  // Writes n probes at the current time, then closes.
  void writeN(int n) {
    auto log = open();
    for (int i = 0; i < n; ++i) ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->Close());
  }
  Report verify() {
    auto log = open();
    auto r = log->Verify(kVerifyBG);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(log->Close());
    return r.value_or(Report{});
  }
  void setLines(const std::string& month, const std::vector<std::string>& ls, bool finalNL = true) {
    std::string s;
    for (size_t i = 0; i < ls.size(); ++i) {
      s += ls[i];
      if (i + 1 < ls.size() || finalNL) s += '\n';
    }
    std::filesystem::remove(dir / (month + ".jsonl"));
    appendFile(dir / (month + ".jsonl"), s);
  }
  std::vector<std::string> getLines(const std::string& month) {
    return lines(readFile(dir / (month + ".jsonl")));
  }
  internal::sealer keySealer() { return internal::sealer(store.m.at("audit.key")); }
};

void expectReport(const Report& r, const std::string& status, uint64_t records, uint64_t firstBad,
                  std::vector<Problem> problems) {
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Records, records);
  EXPECT_EQ(r.FirstBad, firstBad);
  ASSERT_EQ(r.Problems.size(), problems.size());
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(r.Problems[i].Status, problems[i].Status) << i;
    EXPECT_EQ(r.Problems[i].Seq, problems[i].Seq) << i;
    EXPECT_EQ(r.Problems[i].File, problems[i].File) << i;
    EXPECT_EQ(r.Problems[i].Line, problems[i].Line) << i;
  }
}

TEST_F(AuditTest, VerifyStatuses) {
  // Never written: ok.
  expectReport(verify(), "ok", 0, 0, {});
  writeN(4);
  expectReport(verify(), "ok", 4, 0, {});
  const auto good = getLines("2025-01");
  const std::string j = "2025-01.jsonl";
  auto edited = good;
  edited[1].replace(edited[1].find("10:00:00.000Z"), 13, "10:00:01.000Z");
  std::string torn = good[2].substr(0, 40);
  struct Case {
    std::string name;
    std::vector<std::string> ls;
    bool finalNL;
    std::string status;
    uint64_t records, firstBad;
    std::vector<Problem> problems;
  };
  std::vector<Case> cases = {
      {"edited",
       {good[0], edited[1], good[2], good[3]},
       true,
       "modified",
       1,
       2,
       {{"modified", 2, j, 2}}},
      {"deleted",
       {good[0], good[2], good[3]},
       true,
       "chain_broken",
       1,
       2,
       {{"chain_broken", 2, j, 2}}},
      {"no final line feed",
       {good[0], good[1], good[2], good[3].substr(0, 50)},
       false,
       "truncated",
       3,
       4,
       {{"truncated", 4, j, 4}}},
      {"ends inside its object",
       {good[0], good[1], good[2], torn},
       true,
       "truncated",
       3,
       4,
       {{"truncated", 4, j, 4}}},
      {"torn then continued",
       {good[0], torn, good[1], good[2], good[3]},
       true,
       "truncated",
       4,
       2,
       {{"truncated", 2, j, 2}}},
      {"torn then not continued",
       {good[0], torn, good[2], good[3]},
       true,
       "malformed",
       1,
       2,
       {{"malformed", 2, j, 2}}},
      {"too long at the end",
       {good[0], std::string(16385, 'x')},
       false,
       "truncated",
       1,
       2,
       {{"truncated", 2, j, 2}}},
      {"too long with line feed",
       {good[0], std::string(16385, 'x')},
       true,
       "malformed",
       1,
       2,
       {{"malformed", 2, j, 2}}},
      {"two torn lines",
       {good[0], torn, good[1], torn, good[2], good[3].substr(0, 9)},
       false,
       "truncated",
       3,
       2,
       {{"truncated", 2, j, 2}, {"truncated", 3, j, 4}, {"truncated", 4, j, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLines("2025-01", c.ls, c.finalNL);
    expectReport(verify(), c.status, c.records, c.firstBad, c.problems);
  }
}

TEST_F(AuditTest, MissingMonthBreaksTheChain) {
  writeN(1);
  clock.SetWall(at("2025-02-10T10:00:00.000Z"));
  writeN(1);
  clock.SetWall(at("2025-03-10T10:00:00.000Z"));
  writeN(1);
  std::filesystem::remove(dir / "2025-02.jsonl");
  expectReport(verify(), "chain_broken", 1, 2, {{"chain_broken", 2, "2025-03.jsonl", 1}});
}

// Records cut from the end of the log leave no broken link behind them: only the chain's head,
// kept beside the key, shows they existed. A start after the cut goes on from that head, so
// the gap stays visible in the chain for good.
TEST_F(AuditTest, RecordsCutFromTheEndAreReportedAndNotPapered) {
  writeN(3);
  clock.SetWall(at("2025-02-10T10:00:00.000Z"));
  writeN(3);
  const auto jan = getLines("2025-01");
  const auto feb = getLines("2025-02");
  ASSERT_EQ(jan.size(), 3u);
  ASSERT_EQ(feb.size(), 3u);
  auto last = parseRecord(feb[2]);
  ASSERT_TRUE(last.has_value());
  const std::map<std::string, std::vector<uint8_t>> written = store.m;
  // The head as stored: seq big-endian, then the last MAC.
  std::vector<uint8_t> head(8, 0);
  head[7] = 6;
  head.insert(head.end(), last->mac.begin(), last->mac.end());
  EXPECT_EQ(written.at("audit.head"), head);

  const std::string j = "2025-01.jsonl", f = "2025-02.jsonl";
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> febLines;  // nullopt: the file is deleted
    bool legacy;                                       // a log written before its head was kept
    Report cut;
    uint64_t nextSeq;
    Report after;  // after one more record at the next start
  };
  const std::vector<Case> cases = {
      {"last record",
       std::vector<std::string>{feb[0], feb[1]},
       false,
       {"truncated", 5, 6, {{"truncated", 6, f, 3}}},
       7,
       {"chain_broken", 5, 6, {{"chain_broken", 6, f, 3}}}},
      {"last two records",
       std::vector<std::string>{feb[0]},
       false,
       {"truncated", 4, 5, {{"truncated", 5, f, 2}}},
       7,
       {"chain_broken", 4, 5, {{"chain_broken", 5, f, 2}}}},
      {"newest month emptied",
       std::vector<std::string>{},
       false,
       {"truncated", 3, 4, {{"truncated", 4, f, 1}}},
       7,
       {"chain_broken", 3, 4, {{"chain_broken", 4, f, 1}}}},
      {"newest month deleted",
       std::nullopt,
       false,
       {"truncated", 3, 4, {{"truncated", 4, j, 4}}},
       7,
       {"chain_broken", 3, 4, {{"chain_broken", 4, f, 1}}}},
      {"last record, no head kept",
       std::vector<std::string>{feb[0], feb[1]},
       true,
       {"ok", 5, 0, {}},
       6,
       {"ok", 6, 0, {}}},
      {"newest month deleted, no head kept",
       std::nullopt,
       true,
       {"ok", 3, 0, {}},
       4,
       {"ok", 4, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.m = written;
    if (c.legacy) store.m.erase("audit.head");
    setLines("2025-01", jan);
    if (c.febLines) {
      setLines("2025-02", *c.febLines);
    } else {
      std::filesystem::remove(dir / f);
    }
    const Report cut = verify();
    expectReport(cut, c.cut.Status, c.cut.Records, c.cut.FirstBad, c.cut.Problems);
    writeN(1);
    auto next = parseRecord(getLines("2025-02").back());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->seq, c.nextSeq);
    if (!c.legacy) {
      EXPECT_EQ(next->prev, last->mac) << "the chain goes on from the kept head";
    }
    const Report after = verify();
    expectReport(after, c.after.Status, c.after.Records, c.after.FirstBad, c.after.Problems);
  }
}

// A head behind the files (the program ended between forcing records to disk and keeping the
// head) is no loss, and a cut made while the log is open shows at once.
TEST_F(AuditTest, HeadBehindTheFilesIsNoLossAndACutWhileOpenShows) {
  writeN(2);
  const auto older = store.m;
  writeN(2);
  store.m = older;
  expectReport(verify(), "ok", 4, 0, {});
  writeN(1);
  auto fifth = parseRecord(getLines("2025-01").back());
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(fifth->seq, 5u);

  auto log = open();
  ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
  ASSERT_FALSE(log->Sync(kVerifyBG));
  // Cut in place, under the writer's open file.
  const std::string content = readFile(dir / "2025-01.jsonl");
  const size_t lastStart = content.rfind('\n', content.size() - 2) + 1;
  std::filesystem::resize_file(dir / "2025-01.jsonl", lastStart);
  auto r = log->Verify(kVerifyBG);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  expectReport(*r, "truncated", 5, 6, {{"truncated", 6, "2025-01.jsonl", 6}});
  ASSERT_FALSE(log->Close());
}

TEST_F(AuditTest, BadAnchorIsReportedAlone) {
  writeN(2);
  auto s = keySealer();
  ASSERT_FALSE(internal::writeAnchor(dir, {"2024-12", 0, {}}, s));
  expectReport(verify(), "ok", 2, 0, {});
  const std::string anchorLine = readFile(dir / "anchor.json");
  ASSERT_EQ(anchorLine.rfind("{\"mac\":\"", 0), 0u);
  ASSERT_NE(anchorLine.find(",\"month\":\"2024-12\",\"seq\":0,\"tail\":\""), std::string::npos);
  std::string big = anchorLine;
  big.replace(big.find("\"seq\":0"), 7, "\"seq\":9007199254740992");
  std::string fifth = anchorLine;
  fifth.insert(1, "\"a\":1,");
  std::string spaced = anchorLine;
  spaced.insert(1, " ");
  for (const std::string& bad : {anchorLine + "\n", spaced, fifth, big, std::string(""),
                                 anchorLine.substr(0, anchorLine.size() - 1)}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove(dir / "anchor.json");
    appendFile(dir / "anchor.json", bad);
    expectReport(verify(), "modified", 0, 0, {{"modified", 0, "anchor.json", 0}});
    auto log = open();
    const base::Error err = log->Purge(kVerifyBG);
    EXPECT_TRUE(base::Is(err, internal::errBadAnchor)) << err.Text();
    EXPECT_EQ(err.Text(), "audit: purge: anchor is malformed or not authentic");
    ASSERT_FALSE(log->Close());
  }
  // Another key's anchor is not authentic either.
  internal::sealer other(std::vector<uint8_t>(32, 9));
  ASSERT_FALSE(internal::writeAnchor(dir, {"2024-12", 0, {}}, other));
  expectReport(verify(), "modified", 0, 0, {{"modified", 0, "anchor.json", 0}});
}

TEST(Retention, ExpiredMonths) {
  const std::vector<std::string> months = {"2024-11", "2024-12", "2025-01",
                                           "2025-02", "2025-03", "2025-07"};
  EXPECT_EQ(internal::expiredMonths(months, "2025-03", at("2025-03-15T12:00:00.000Z"), 30),
            (std::vector<std::string>{"2024-11", "2024-12", "2025-01"}));
  EXPECT_EQ(internal::expiredMonths(months, "2025-07", at("2025-07-15T12:00:00.000Z"), 180),
            (std::vector<std::string>{"2024-11", "2024-12"}));
  // The current month never expires, however old.
  EXPECT_EQ(internal::expiredMonths(months, "2024-11", at("2027-01-01T00:00:00.000Z"), 30),
            std::vector<std::string>{});
  // Month names past the ends of the time type's range stop at its ends instead of
  // overflowing, and so does the cutoff of a clock at its start.
  EXPECT_EQ(internal::monthEnd("2024-12"), at("2025-01-01T00:00:00.000Z"));
  EXPECT_EQ(internal::monthEnd("0001-01"), base::Time::min());
  EXPECT_EQ(internal::monthEnd("9999-12"), base::Time::max());
  EXPECT_EQ(internal::expiredMonths({"0001-01", "2024-11"}, "2025-03",
                                    at("2025-03-15T12:00:00.000Z"), 30),
            (std::vector<std::string>{"0001-01", "2024-11"}));
  EXPECT_EQ(internal::expiredMonths({"2024-11"}, "2025-03", base::Time::min(), 730),
            std::vector<std::string>{});
}

TEST_F(AuditTest, PurgeAnchorsFirstAndFinishesAnInterruptedPurge) {
  clock.SetWall(at("2024-11-05T00:00:00.000Z"));
  writeN(2);
  clock.SetWall(at("2024-12-05T00:00:00.000Z"));
  writeN(3);
  const auto dec = getLines("2024-12");
  auto lastDec = parseRecord(dec.back());
  ASSERT_TRUE(lastDec.has_value());
  clock.SetWall(at("2025-07-15T12:00:00.000Z"));
  std::vector<std::string> order;
  const base::Error denied = base::Error::New("busy");
  bool failRemove = true;
  HookGuard hook([&](std::string_view op, const std::filesystem::path& p) {
    if (op == "rename" && p.filename() == "anchor.json") order.push_back("anchor");
    if (op == "remove") {
      order.push_back("remove " + p.filename().string());
      if (failRemove && p.filename() == "2024-12.jsonl") return denied;
    }
    return base::Error();
  });
  Options o = opts(clock);
  o.RetentionDays = 200;
  auto got = Log::Open(dir, &store, o);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto log = std::move(*got);
  ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));  // July: the writer moves and purges
  ASSERT_FALSE(log->Sync(kVerifyBG));
  EXPECT_EQ(order, std::vector<std::string>{})
      << "the clock alone does not age months; retention counts from the newest records";
  // July holds a record now. 200 days take November, then 180 take December.
  ASSERT_FALSE(log->Purge(kVerifyBG));
  EXPECT_EQ(log->SetRetention(kVerifyBG, 180).Text(), "audit: purge 2024-12.jsonl: busy");
  EXPECT_EQ(order, (std::vector<std::string>{"anchor", "remove 2024-11.jsonl", "anchor",
                                             "remove 2024-12.jsonl"}))
      << "each purge anchors first";
  EXPECT_FALSE(std::filesystem::exists(dir / "2024-11.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir / "2024-12.jsonl"));
  EXPECT_EQ(log->Purge(kVerifyBG).Text(), "audit: purge 2024-12.jsonl: busy");
  auto s = keySealer();
  auto anc = internal::readAnchor(dir, s);
  ASSERT_TRUE(anc.has_value() && anc->has_value());
  EXPECT_EQ((*anc)->month, "2024-12");
  EXPECT_EQ((*anc)->seq, 5u);
  EXPECT_EQ((*anc)->tail, lastDec->mac);
  const std::string anchorBytes = readFile(dir / "anchor.json");
  // The walk skips the month the anchor covers.
  auto r = log->Verify(kVerifyBG);
  ASSERT_TRUE(r.has_value());
  expectReport(*r, "ok", 1, 0, {});
  failRemove = false;
  order.clear();
  ASSERT_FALSE(log->Purge(kVerifyBG));
  EXPECT_EQ(order, std::vector<std::string>{"remove 2024-12.jsonl"}) << "no new anchor";
  EXPECT_EQ(readFile(dir / "anchor.json"), anchorBytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "2024-12.jsonl"));
  ASSERT_FALSE(log->Close());
  auto jul = parseRecord(getLines("2025-07")[0]);
  ASSERT_TRUE(jul.has_value());
  EXPECT_EQ(jul->seq, 6u);
  EXPECT_EQ(jul->prev, lastDec->mac);
}

// A clock stepped far ahead is no evidence that the months have aged: retention counts from
// no later than the month after the newest one holding records. Once the clock is set right,
// the months are all still there and expire on the true time.
TEST_F(AuditTest, ClockStepAheadPurgesNothing) {
  for (const char* ts :
       {"2024-11-10T10:00:00.000Z", "2024-12-10T10:00:00.000Z", "2025-01-10T10:00:00.000Z"}) {
    clock.SetWall(at(ts));
    writeN(1);
  }
  const std::vector<std::string> months = {"2024-11", "2024-12", "2025-01"};
  auto present = [&](const std::vector<std::string>& want) {
    for (const auto& m : months) {
      const bool there = std::filesystem::exists(dir / (m + ".jsonl"));
      const bool wanted = std::find(want.begin(), want.end(), m) != want.end();
      EXPECT_EQ(there, wanted) << m;
    }
  };
  // A year ahead: the start purges, then the write moves to a new month and purges again.
  clock.SetWall(at("2026-01-15T10:00:00.000Z"));
  writeN(1);
  EXPECT_TRUE(std::filesystem::exists(dir / "2026-01.jsonl"));
  present(months);
  EXPECT_FALSE(std::filesystem::exists(dir / "anchor.json"));
  // Set right: nothing was lost, and nothing goes.
  clock.SetWall(at("2025-01-16T10:00:00.000Z"));
  {
    auto log = open();
    ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->Purge(kVerifyBG));
    ASSERT_FALSE(log->Close());
  }
  present(months);
  expectReport(verify(), "ok", 5, 0, {});
  // The true time moves on; a month whose size cannot be read leaves the purge removing
  // nothing.
  clock.SetWall(at("2025-08-15T10:00:00.000Z"));
  {
    const base::Error denied = base::Error::New("denied");
    HookGuard hook([&](std::string_view op, const std::filesystem::path& p) {
      return op == "stat" && p.filename() == "2026-01.jsonl" ? denied : base::Error();
    });
    auto log = open();
    EXPECT_EQ(log->Purge(kVerifyBG).Text(), "audit: purge: audit: stat 2026-01.jsonl: denied");
    ASSERT_FALSE(log->Close());
  }
  present(months);
  // Readable again: 180 days after January, the old months expire as usual.
  {
    auto log = open();
    ASSERT_FALSE(log->Purge(kVerifyBG));
    ASSERT_FALSE(log->Close());
  }
  present({});
  expectReport(verify(), "ok", 2, 0, {});
}

// A clock that stays wrong: it steps a year ahead while the log runs, one record lands in the
// future month, and the purges that follow with the clock still wrong (the same run's Purge, a
// restart, a month change, SetRetention) remove nothing the right clock would not, also when
// the run that saw the step ended without closing.
TEST_F(AuditTest, ClockAheadAcrossARestartPurgesNothing) {
  for (const char* ts :
       {"2024-11-10T10:00:00.000Z", "2024-12-10T10:00:00.000Z", "2025-01-10T10:00:00.000Z"}) {
    clock.SetWall(at(ts));
    writeN(1);
  }
  const std::vector<std::string> months = {"2024-11", "2024-12", "2025-01"};
  auto present = [&](const char* when) {
    for (const auto& m : months) {
      EXPECT_TRUE(std::filesystem::exists(dir / (m + ".jsonl"))) << m << " " << when;
    }
  };
  {
    auto log = open();
    clock.SetWall(at("2026-01-15T10:00:00.000Z"));
    ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->Sync(kVerifyBG));
    ASSERT_FALSE(log->Purge(kVerifyBG));
    present("after Purge in the run that saw the step");
    const auto keptBeforeClose = store.m;
    ASSERT_FALSE(log->Close());
    store.m = keptBeforeClose;  // what a crash before Close would have left
  }
  {
    auto log = open();
    ASSERT_FALSE(log->Purge(kVerifyBG));
    present("after a restart");
    clock.Advance(base::hours(24 * 20));  // into February on the wrong clock
    ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->Sync(kVerifyBG));
    present("after a month change");
    ASSERT_FALSE(log->SetRetention(kVerifyBG, 180));
    present("after SetRetention");
    ASSERT_FALSE(log->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "2026-02.jsonl"));
  expectReport(verify(), "ok", 5, 0, {});
}

// A clock a year ahead for two months of writes, with restarts, idle stretches between runs
// and month changes, then set right: the purges remove exactly the months that the two real
// months aged, and once the clock is right the rest expire on the true time.
TEST_F(AuditTest, ClockAheadForTwoMonthsAgesOnlyTheRealTime) {
  for (const char* ts :
       {"2024-11-10T10:00:00.000Z", "2024-12-10T10:00:00.000Z", "2025-01-10T10:00:00.000Z"}) {
    clock.SetWall(at(ts));
    writeN(1);
  }
  auto present = [&](const std::vector<std::string>& want, const char* when) {
    for (const auto& m : std::vector<std::string>{"2024-11", "2024-12", "2025-01"}) {
      const bool wanted = std::find(want.begin(), want.end(), m) != want.end();
      EXPECT_EQ(std::filesystem::exists(dir / (m + ".jsonl")), wanted) << m << " " << when;
    }
  };
  {
    auto log = open();
    clock.SetWall(at("2026-01-15T10:00:00.000Z"));
    ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->Close());
  }
  // Sixty real days, the wrong clock moving with them: eight days running and two days off,
  // six times over (into March 2026 on the wrong clock).
  for (int i = 0; i < 6; ++i) {
    auto log = open();
    clock.Advance(base::hours(24 * 8));
    ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->SetRetention(kVerifyBG, 60));
    ASSERT_FALSE(log->Close());
    clock.SetWall(clock.Now() + base::hours(24 * 2));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "2026-03.jsonl"));
  // Real time is now 2025-03-11: sixty days take November (to 2025-01-30) and December (to
  // 2025-03-02), not January (to 2025-04-02).
  present({"2025-01"}, "while the clock is ahead");
  // Set right; the records go on in the newest file with their true time.
  clock.SetWall(at("2025-03-11T12:00:00.000Z"));
  {
    Options o = opts(clock);
    o.RetentionDays = 60;
    auto got = Log::Open(dir, &store, o);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto log = std::move(*got);
    ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
    ASSERT_FALSE(log->Purge(kVerifyBG));
    present({"2025-01"}, "once set right");
    clock.Advance(base::hours(24 * 25));  // 2025-04-05
    ASSERT_FALSE(log->Purge(kVerifyBG));
    present({}, "sixty days after January");
    ASSERT_FALSE(log->Close());
  }
  auto r = verify();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Records, 8u);
}

TEST_F(AuditTest, PurgeOfMonthsWithoutAuthenticRecordsKeepsTheOldAnchor) {
  writeN(1);
  auto s = keySealer();
  internal::Mac tail{};
  tail[0] = 1;
  ASSERT_FALSE(internal::writeAnchor(dir, {"2024-01", 77, tail}, s));
  setLines("2024-05", {"junk"});
  ASSERT_FALSE(internal::purge(s, dir, "2025-01", 30, clock.Now()));
  auto anc = internal::readAnchor(dir, s);
  ASSERT_TRUE(anc.has_value() && anc->has_value());
  EXPECT_EQ((*anc)->month, "2024-05");
  EXPECT_EQ((*anc)->seq, 77u);
  EXPECT_EQ((*anc)->tail, tail);
}

TEST_F(AuditTest, ChainContinuesFromTheAnchorAfterEveryMonthWasPurged) {
  writeN(1);
  auto s = keySealer();
  internal::Mac tail{};
  tail[5] = 5;
  ASSERT_FALSE(internal::writeAnchor(dir, {"2025-01", 500, tail}, s));
  std::filesystem::remove(dir / "2025-01.jsonl");
  clock.SetWall(at("2025-02-01T00:00:00.000Z"));
  writeN(1);
  auto feb = parseRecord(getLines("2025-02")[0]);
  ASSERT_TRUE(feb.has_value());
  EXPECT_EQ(feb->seq, 501u);
  EXPECT_EQ(feb->prev, tail);
  expectReport(verify(), "ok", 1, 0, {});
  // A damaged anchor and no months: the chain starts again at 1 when no head was kept, and
  // goes on from the head when one was.
  std::filesystem::remove(dir / "2025-02.jsonl");
  appendFile(dir / "anchor.json", "x");
  const auto kept = store.m;
  store.m.erase("audit.head");
  writeN(1);
  auto again = parseRecord(getLines("2025-02")[0]);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->seq, 1u);
  std::filesystem::remove(dir / "2025-02.jsonl");
  store.m = kept;
  writeN(1);
  auto onward = parseRecord(getLines("2025-02")[0]);
  ASSERT_TRUE(onward.has_value());
  EXPECT_EQ(onward->seq, 502u);
  EXPECT_EQ(onward->prev, feb->mac);
}

TEST_F(AuditTest, EntriesSessionsAndExport) {
  auto log = open();
  // Nothing written yet.
  ASSERT_TRUE(log->Entries(kVerifyBG).has_value());
  EXPECT_TRUE(log->Entries(kVerifyBG)->empty());
  ASSERT_FALSE(log->Export(kVerifyBG, tmp / "empty.json", "json"));
  EXPECT_EQ(readFile(tmp / "empty.json"), "[\n]\n");
  ASSERT_FALSE(log->Export(kVerifyBG, tmp / "empty.csv", "csv"));
  EXPECT_EQ(readFile(tmp / "empty.csv"), "ts,seq,event,sid,peer_id,peer_key,details\n");

  SessionStart start;
  start.PeerStatus = "known";
  SessionEnd end;
  end.Reason = "user";
  PermDecision pd;
  pd.Cap = "fs.browse";
  pd.Scope = FSScope{true, "", false};
  pd.Decision = "allow_once";
  pd.By = "user";
  SettingsChange sc;
  sc.Setting = "x";
  sc.By = "user";
  const Subject noKey{"-AAAAAAAAAAAAAAAAAAAAA", "123456789", ""};
  ASSERT_FALSE(log->Write(kVerifyBG, kSubj, start));
  clock.Advance(base::seconds(1));
  ASSERT_FALSE(log->Write(kVerifyBG, kSubj, start));
  ASSERT_FALSE(log->Write(kVerifyBG, kSubj, pd));
  ASSERT_FALSE(log->Write(kVerifyBG, {}, sc));
  DesktopSecure ds;
  ds.State = "enter";
  ASSERT_FALSE(log->Write(kVerifyBG, noKey, ds));
  ASSERT_FALSE(log->Write(kVerifyBG, kSubj, end));
  ASSERT_FALSE(log->Write(kVerifyBG, {}, Probe{}));
  auto entries = log->Entries(kVerifyBG);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 7u);
  EXPECT_EQ((*entries)[2].Fields.at("scope"), Value(Object{{"roots", true}}));
  EXPECT_EQ((*entries)[2].Fields.at("cap"), Value("fs.browse"));
  EXPECT_EQ((*entries)[2].Fields.count("mac"), 0u);
  auto sessions = log->Sessions(kVerifyBG);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].Start, at("2025-01-10T10:00:01.000Z"));
  EXPECT_EQ((*sessions)[0].End, at("2025-01-10T10:00:01.000Z"));
  EXPECT_EQ((*sessions)[0].Entries.size(), 4u);
  EXPECT_EQ((*sessions)[1].PeerKey, "");
  EXPECT_EQ((*sessions)[1].End, base::Time());

  ASSERT_FALSE(log->Export(kVerifyBG, tmp / "out.json", "json"));
  ASSERT_FALSE(log->Sync(kVerifyBG));
  const auto stored = getLines("2025-01");
  std::string want = "[";
  for (size_t i = 0; i < stored.size(); ++i) want += (i ? ",\n" : "\n") + stored[i];
  want += "\n]\n";
  EXPECT_EQ(readFile(tmp / "out.json"), want);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(log->Export(kVerifyBG, tmp / "out.csv", "csv"));
  const auto rows = lines(readFile(tmp / "out.csv"));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(
      rows[3],
      R"(2025-01-10T10:00:01.000Z,3,perm.decision,AAAAAAAAAAAAAAAAAAAAAA,123456789,ABCD-EFGH-IJKL-MNOP,"{""by"":""user"",""cap"":""fs.browse"",""decision"":""allow_once"",""scope"":{""roots"":true}}")");
  EXPECT_EQ(
      rows[5],
      R"(2025-01-10T10:00:01.000Z,5,desktop.secure,'-AAAAAAAAAAAAAAAAAAAAA,123456789,,"{""state"":""enter""}")");
  EXPECT_EQ(rows[7], R"(2025-01-10T10:00:01.000Z,7,audit.probe,,,,{})");

  // A line that is not canonical is skipped; one with a wrong MAC is still returned.
  ASSERT_FALSE(log->Close());
  auto ls = getLines("2025-01");
  std::string wrongMac = ls[6];
  wrongMac.replace(wrongMac.find("\"mac\":\"") + 7, 1,
                   wrongMac[wrongMac.find("\"mac\":\"") + 7] == 'A' ? "B" : "A");
  ls[6] = wrongMac;
  ls.insert(ls.begin() + 1, "{ }");
  setLines("2025-01", ls);
  log = open();
  entries = log->Entries(kVerifyBG);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 7u);
  EXPECT_EQ(log->Export(kVerifyBG, tmp / "x", "xml").Text(),
            "audit: export: unknown format \"xml\"");
  ASSERT_FALSE(log->Close());
}

TEST_F(AuditTest, ExportRefusesTargetsInsideTheLog) {
  writeN(1);
  std::filesystem::create_directory_symlink(dir, tmp / "link");
  std::filesystem::create_hard_link(dir / "2025-01.jsonl", tmp / "hard.jsonl");
  std::filesystem::create_symlink(dir / "new.json", tmp / "dangling");
  std::filesystem::create_symlink(dir / "2025-01.jsonl", tmp / "tofile");
  auto log = open();
  const std::string before = readFile(dir / "2025-01.jsonl");
  for (const auto& target : {dir / "out.json", tmp / "link" / "out.json", tmp / "hard.jsonl",
                             tmp / "dangling", tmp / "tofile", dir / "2025-01.jsonl"}) {
    SCOPED_TRACE(target.string());
    const base::Error err = log->Export(kVerifyBG, target, "json");
    EXPECT_TRUE(base::Is(err, ErrExportPath)) << err.Text();
    EXPECT_EQ(err.Text(), "audit: export: audit: export path is inside the log directory");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new.json"));
  ASSERT_FALSE(log->Sync(kVerifyBG));
  EXPECT_EQ(readFile(dir / "2025-01.jsonl"), before);
  const base::Error missing = log->Export(kVerifyBG, tmp / "nodir" / "out.json", "json");
  EXPECT_EQ(missing.Text().rfind("audit: export: open: ", 0), 0u) << missing.Text();
  EXPECT_FALSE(log->Export(kVerifyBG, tmp / "fine.json", "json"));
  ASSERT_FALSE(log->Close());
}

TEST(CSV, CellGuardAndQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"-1", "'-1"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {" x", "\" x\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"=a,b", "\"'=a,b\""},
      {"x-", "x-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::csvCell(in), want) << in;
}

TEST(Labels, AnchorLabel) {
  EXPECT_EQ(kep::kLabelAuditAnchor.size(), 24u);
  EXPECT_EQ(kep::kLabelAuditAnchor.back(), '\0');
}

}  // namespace
}  // namespace kestrova::audit
