#include <sys/stat.h>

#include <thread>

#include "agent/audit/testutil_test.h"
#include "base/format.h"
#include "testing/child_process.h"

namespace kestrova::audit {
namespace {

using namespace testutil;
using internal::parseRecord;

const base::Context kBG = base::Context::Background();

struct LogTest : ::testing::Test {
  kestrova::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "data" / "audit";
  MemStore store;
  base::FakeClock clock{at("2025-01-31T23:59:58.000Z")};

  std::unique_ptr<Log> open(Options o) {
    auto got = Log::Open(dir, &store, o);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got ? std::move(*got) : nullptr;
  }
  std::unique_ptr<Log> open() { return open(opts(clock)); }
  std::vector<internal::record> records(const std::string& month) {
    std::vector<internal::record> out;
    for (const auto& l : lines(readFile(dir / (month + ".jsonl")))) {
      auto r = parseRecord(l);
      if (r) out.push_back(*r);
    }
    return out;
  }
};

TEST_F(LogTest, OpenChecksItsArguments) {
  EXPECT_EQ(Log::Open("", &store, opts(clock)).error().Text(),
            "audit: open: directory and key store are required");
  EXPECT_EQ(Log::Open(dir, nullptr, opts(clock)).error().Text(),
            "audit: open: directory and key store are required");
  EXPECT_FALSE(std::filesystem::exists(dir));
  for (int days : {29, 731, -1}) {
    Options o = opts(clock);
    o.RetentionDays = days;
    EXPECT_EQ(Log::Open(dir, &store, o).error().Text(),
              base::Sprintf("audit: retention must be 30..730 days, got %d", days));
  }
  auto log = open();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log->SetRetention(kBG, 10).Text(), "audit: retention must be 30..730 days, got 10");
  EXPECT_FALSE(log->SetRetention(kBG, 730));
  EXPECT_FALSE(log->Close());
}

TEST_F(LogTest, RecordsAcrossAMonthBoundaryChainIntoTwoFiles) {
  auto log = open();
  ASSERT_FALSE(log->Write(kBG, {}, probe()));
  clock.Advance(base::seconds(3));  // 2025-02-01T00:00:01
  ASSERT_FALSE(log->Write(kBG, {}, probe()));
  // A clock that steps back stays in the newer file.
  clock.SetWall(at("2025-01-31T12:00:00.000Z"));
  ASSERT_FALSE(log->Write(kBG, {}, probe()));
  ASSERT_FALSE(log->Sync(kBG));
  auto jan = records("2025-01");
  auto feb = records("2025-02");
  ASSERT_EQ(jan.size(), 1u);
  ASSERT_EQ(feb.size(), 2u);
  EXPECT_EQ(jan[0].seq, 1u);
  EXPECT_EQ(jan[0].prev, internal::Mac{});
  EXPECT_EQ(feb[0].seq, 2u);
  EXPECT_EQ(feb[0].prev, jan[0].mac);
  EXPECT_EQ(feb[1].seq, 3u);
  EXPECT_EQ(feb[1].prev, feb[0].mac);
  EXPECT_EQ(internal::formatTS(feb[1].ts), "2025-01-31T12:00:00.000Z");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "2025-02.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(log->Close());
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
}

TEST_F(LogTest, ReopenRepairsATornTailAndContinuesTheChain) {
  {
    auto log = open();
    ASSERT_FALSE(log->Write(kBG, {}, probe()));
    ASSERT_FALSE(log->Write(kBG, {}, probe()));
    ASSERT_FALSE(log->Close());
  }
  const auto file = dir / "2025-01.jsonl";
  const std::string before = readFile(file);
  const auto recs = records("2025-01");
  appendFile(file, "{\"event\":\"au");
  {
    auto log = open();
    ASSERT_FALSE(log->Write(kBG, {}, probe()));
    ASSERT_FALSE(log->Close());
  }
  const std::string after = readFile(file);
  ASSERT_EQ(after.rfind(before + "{\"event\":\"au\n", 0), 0u) << "nothing truncated";
  auto got = lines(after);
  ASSERT_EQ(got.size(), 4u);
  auto torn = parseRecord(got[2]);
  ASSERT_FALSE(torn.has_value());
  EXPECT_TRUE(base::Is(torn.error(), internal::errIncomplete));
  auto next = parseRecord(got[3]);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->seq, 3u);
  EXPECT_EQ(next->prev, recs[1].mac);

  // A file already ending in a line feed, or empty, is left as it is.
  appendFile(dir / "2024-12.jsonl", "");
  EXPECT_FALSE(internal::repairTail(dir, "2024-12"));
  EXPECT_EQ(readFile(dir / "2024-12.jsonl"), "");
  EXPECT_FALSE(internal::repairTail(dir, "2025-01"));
  EXPECT_EQ(readFile(file), after);
}

TEST_F(LogTest, TailSkipsAMonthWithoutAuthenticRecords) {
  {
    auto log = open();
    for (int i = 0; i < 41; ++i) ASSERT_FALSE(log->Write(kBG, {}, probe()));
    ASSERT_FALSE(log->Close());
  }
  const auto jan = records("2025-01");
  ASSERT_EQ(jan.size(), 41u);
  // A later month whose only line was sealed under another key.
  std::string foreign = lines(readFile(dir / "2025-01.jsonl"))[0];
  foreign.replace(foreign.find("2025-01"), 7, "2025-03");
  appendFile(dir / "2025-03.jsonl", foreign + "\nnot json\n");
  clock.SetWall(at("2025-03-02T00:00:00.000Z"));
  {
    auto log = open();
    ASSERT_FALSE(log->Write(kBG, {}, probe()));
    ASSERT_FALSE(log->Close());
  }
  auto mar = records("2025-03");
  ASSERT_EQ(mar.size(), 2u);
  EXPECT_EQ(mar[1].seq, 42u);
  EXPECT_EQ(mar[1].prev, jan[40].mac);
}

TEST_F(LogTest, SecondOpenIsLockedOut) {
  auto first = open();
  auto second = Log::Open(dir, &store, opts(clock));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  EXPECT_EQ(second.error().Text(), "audit: log directory is already in use by another Log");
  ASSERT_FALSE(first->Write(kBG, {}, probe()));
  ASSERT_FALSE(first->Close());
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
  auto third = open();
  EXPECT_FALSE(third->Close());
}

KESTROVA_TEST_CHILD(audit_open_locked) {
  MemStore store;
  base::FakeClock clock;
  auto got = Log::Open(kestrova::testing::ChildArgs().at(0), &store, opts(clock));
  if (got) return 1;
  return base::Is(got.error(), ErrLocked) ? 0 : 2;
}

TEST_F(LogTest, AnotherProcessIsLockedOut) {
  auto log = open();
  auto child = kestrova::testing::ChildProcess::Start("audit_open_locked", {dir.string()});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(log->Close());
}

TEST_F(LogTest, KeyMatrix) {
  // New directory: a key is made and saved.
  {
    auto log = open();
    ASSERT_FALSE(log->Close());
    ASSERT_EQ(store.m.at("audit.key").size(), 32u);
  }
  // A log that exists but lost its key.
  store.m.clear();
  ASSERT_FALSE(std::filesystem::exists(dir / "2025-01.jsonl"));
  appendFile(dir / "anchor.json", "x\n");
  auto got = Log::Open(dir, &store, opts(clock));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrKeyMissing));
  std::filesystem::remove(dir / "anchor.json");
  appendFile(dir / "2024-01.jsonl", "");
  got = Log::Open(dir, &store, opts(clock));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrKeyMissing));
  EXPECT_TRUE(store.m.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
  // A key of the wrong size.
  store.m["audit.key"] = std::vector<uint8_t>(16, 1);
  got = Log::Open(dir, &store, opts(clock));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrKeyInvalid));
  // Another load failure, and a missing key when the caller named no not-found error.
  store.m.clear();
  store.loadErr = base::Error::New("store broken");
  got = Log::Open(dir, &store, opts(clock));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "audit: load key: store broken");
  store.loadErr = {};
  std::filesystem::remove(dir / "2024-01.jsonl");
  Options o = opts(clock);
  o.KeyNotFound = {};
  got = Log::Open(dir, &store, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "audit: load key: load audit.key: keystore: secret not found");
}

// The head beside the key: a store that cannot give it back stops Open like the key does;
// one that cannot take it leaves the records written and tries again at the next sync.
TEST_F(LogTest, ChainHeadInTheKeyStore) {
  struct headStore final : KeyStore {
    MemStore* inner = nullptr;
    base::Error loadErr, saveErr;
    base::Result<base::SecretBytes> Load(std::string_view name) override {
      if (name == internal::kHeadName && loadErr) return base::Fail(loadErr);
      return inner->Load(name);
    }
    base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
      if (name == internal::kHeadName && saveErr) return saveErr;
      return inner->Save(name, secret);
    }
  } hs;
  hs.inner = &store;
  hs.saveErr = base::Error::New("store full");
  {
    auto got = Log::Open(dir, &hs, opts(clock));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_FALSE((*got)->Write(kBG, {}, probe()));
    EXPECT_FALSE((*got)->Sync(kBG));
    EXPECT_EQ(store.m.count("audit.head"), 0u);
    hs.saveErr = {};
    EXPECT_FALSE((*got)->Sync(kBG));  // nothing new on disk, but the head is still owed
    ASSERT_EQ(store.m.count("audit.head"), 1u);
    EXPECT_EQ(store.m.at("audit.head")[7], 1u);
    ASSERT_FALSE((*got)->Write(kBG, {}, probe()));
    EXPECT_FALSE((*got)->Close());
  }
  ASSERT_EQ(store.m.count("audit.head"), 1u);
  EXPECT_EQ(store.m.at("audit.head")[7], 2u);

  const auto good = store.m.at("audit.head");
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> head;
    base::Error loadErr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short",
       std::vector<uint8_t>(good.begin(), good.end() - 1),
       {},
       "audit: stored chain head is invalid"},
      {"long",
       [&] {
         auto h = good;
         h.push_back(0);
         return h;
       }(),
       {},
       "audit: stored chain head is invalid"},
      {"unreadable", good, base::Error::New("sealer gone"), "audit: load head: sealer gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.m["audit.head"] = *c.head;
    hs.loadErr = c.loadErr;
    auto got = Log::Open(dir, &hs, opts(clock));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
  }
  hs.loadErr = {};
  store.m["audit.head"] = good;
  auto again = Log::Open(dir, &hs, opts(clock));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto r = (*again)->Verify(kBG);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->OK()) << r->Status;
  EXPECT_EQ(r->Records, 2u);
  EXPECT_FALSE((*again)->Close());
}

// A clock at either end of what the time type holds: opening and purging clamp the retention
// arithmetic instead of overflowing, on an empty log and on one with a month file.
TEST_F(LogTest, RetentionAtTheEndsOfTheClocksRange) {
  for (bool withRecord : {false, true}) {
    SCOPED_TRACE(withRecord ? "with a month file" : "empty");
    if (withRecord) {
      auto log = open();
      ASSERT_FALSE(log->Write(kBG, {}, probe()));
      ASSERT_FALSE(log->Close());
    }
    for (base::Time t : {base::Time::min(), base::Time::max()}) {
      base::FakeClock edge{t};
      auto log = open(opts(edge));
      ASSERT_TRUE(log);
      EXPECT_FALSE(log->Purge(kBG));
      EXPECT_FALSE(log->SetRetention(kBG, 30));
      EXPECT_FALSE(log->Close());
    }
  }
  EXPECT_EQ(records("2025-01").size(), 1u);
}

// The retention clock beside the key: an entry that is not one counts as none (retention
// counts from the clock, as before it was kept) and is replaced; a store that cannot give it
// back stops Open as the head does; a log that never kept one opens with its records intact.
TEST_F(LogTest, RetentionClockInTheKeyStore) {
  {
    auto log = open();
    ASSERT_FALSE(log->Write(kBG, {}, probe()));
    ASSERT_FALSE(log->Close());
  }
  ASSERT_EQ(store.m.at("audit.clock").size(), 16u);
  for (const auto& entry : {std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3}),
                            std::optional<std::vector<uint8_t>>()}) {
    if (entry) {
      store.m["audit.clock"] = *entry;
    } else {
      store.m.erase("audit.clock");
    }
    auto log = open();
    ASSERT_TRUE(log);
    EXPECT_FALSE(log->Purge(kBG));
    auto r = log->Verify(kBG);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->OK()) << r->Status;
    EXPECT_EQ(r->Records, 1u);
    EXPECT_FALSE(log->Close());
    EXPECT_EQ(store.m.at("audit.clock").size(), 16u);
  }
  struct clockStore final : KeyStore {
    MemStore* inner = nullptr;
    base::Result<base::SecretBytes> Load(std::string_view name) override {
      if (name == internal::kClockName) return base::Fail(base::Error::New("sealer gone"));
      return inner->Load(name);
    }
    base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
      return inner->Save(name, secret);
    }
  } cs;
  cs.inner = &store;
  auto got = Log::Open(dir, &cs, opts(clock));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "audit: load clock: sealer gone");
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
}

TEST_F(LogTest, FirstFailureIsLatched) {
  auto log = open();
  ASSERT_FALSE(log->Write(kBG, {}, probe()));
  ASSERT_FALSE(log->Sync(kBG));
  const base::Error disk = base::Error::New("no space left on device");
  HookGuard hook([&](std::string_view op, const std::filesystem::path&) {
    return op == "write" ? disk : base::Error();
  });
  ASSERT_FALSE(log->Write(kBG, {}, probe()));
  const base::Error err = log->Sync(kBG);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "audit: write 2025-01.jsonl: no space left on device");
  EXPECT_TRUE(base::Is(err, disk));
  EXPECT_EQ(log->Write(kBG, {}, probe()), err);
  EXPECT_EQ(log->Purge(kBG), err);
  EXPECT_EQ(log->Verify(kBG).error(), err);
  EXPECT_EQ(log->Close(), err);
  EXPECT_EQ(log->Close(), err);
  EXPECT_EQ(log->Write(kBG, {}, probe()), ErrClosed);
  EXPECT_EQ(records("2025-01").size(), 1u);
}

TEST_F(LogTest, SyncTickAndSessionEndForceDataToDisk) {
  std::atomic<int> syncs{0};
  HookGuard hook([&](std::string_view op, const std::filesystem::path&) {
    if (op == "sync") ++syncs;
    return base::Error();
  });
  auto log = open();
  ASSERT_TRUE(clock.WaitForPending(1));
  ASSERT_FALSE(log->Write(kBG, {}, probe()));
  // Flushed to the file once the queue ran empty; a snapshot waits for that.
  ASSERT_TRUE(log->Verify(kBG).has_value());
  EXPECT_EQ(records("2025-01").size(), 1u);
  EXPECT_EQ(syncs.load(), 0);
  clock.Advance(base::seconds(5));
  auto waitFor = [&](int n) {
    for (int i = 0; i < 2000 && syncs.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return syncs.load();
  };
  EXPECT_EQ(waitFor(1), 1);
  // Nothing new: the next tick forces nothing.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(clock.WaitForPending(1));
  ASSERT_TRUE(log->Verify(kBG).has_value());
  EXPECT_EQ(syncs.load(), 1);
  SessionEnd end;
  end.Reason = "user";
  const Subject subj{"AAAAAAAAAAAAAAAAAAAAAA", "123456789", "ABCD-EFGH-IJKL-MNOP"};
  ASSERT_FALSE(log->Write(kBG, subj, end));
  EXPECT_EQ(waitFor(2), 2);
  EXPECT_FALSE(log->Close());
}

TEST_F(LogTest, FullQueueWaitEndsWithTheDeadline) {
  Options o = opts(clock);
  o.QueueSize = 1;
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> blocked{false};
  HookGuard hook([&](std::string_view op, const std::filesystem::path&) {
    if (op == "write") {
      blocked = true;
      std::lock_guard wait(gate);
    }
    return base::Error();
  });
  auto log = open(o);
  ASSERT_FALSE(log->Write(kBG, {}, probe()));  // the writer stalls flushing it
  while (!blocked) std::this_thread::yield();
  ASSERT_FALSE(log->Write(kBG, {}, probe()));  // fills the queue
  base::FakeClock ctxClock;
  auto [ctx, cancel] = base::WithTimeout(kBG, ctxClock, base::seconds(2));
  base::Error got;
  std::thread t([&, ctx = ctx] { got = log->Write(ctx, {}, probe()); });
  ASSERT_TRUE(ctxClock.WaitForPending(1));
  ctxClock.Advance(base::seconds(2));
  t.join();
  EXPECT_EQ(got.Text(), "audit: queue: context deadline exceeded");
  closed.unlock();
  ASSERT_FALSE(log->Close());
  cancel();
  EXPECT_EQ(records("2025-01").size(), 2u);
}

TEST(Files, MonthListingAndLines) {
  kestrova::testing::TempDir tmp;
  const auto dir = tmp.path();
  appendFile(dir / "2024-05.jsonl", "");
  appendFile(dir / "2024-5.jsonl", "");
  appendFile(dir / "2024-13.jsonl", "");
  appendFile(dir / "2024-07.JSONL", "");
  appendFile(dir / "notes.txt", "");
  std::filesystem::create_directory(dir / "2024-06.jsonl");
  std::filesystem::create_symlink(dir / "2024-05.jsonl", dir / "2024-08.jsonl");
  auto months = internal::listMonths(dir);
  ASSERT_TRUE(months.has_value());
  EXPECT_EQ(*months, std::vector<std::string>{"2024-05"});

  // Lines of exactly 16384 bytes are read whole; one more byte marks them too long; the last
  // line without a line feed is still returned.
  const std::string exact(16384, 'a'), over(16385, 'b');
  appendFile(dir / "2024-05.jsonl", exact + "\n" + over + "\nend");
  internal::lineReader lr(dir, {"2024-05"}, std::nullopt);
  auto l1 = lr.next();
  auto l2 = lr.next();
  auto l3 = lr.next();
  ASSERT_TRUE(l1 && l2 && l3);
  EXPECT_EQ(l1->data, exact);
  EXPECT_TRUE(l1->terminated);
  EXPECT_FALSE(l1->tooLong);
  EXPECT_TRUE(l2->tooLong);
  EXPECT_TRUE(l2->terminated);
  EXPECT_EQ(l3->data, "end");
  EXPECT_FALSE(l3->terminated);
  EXPECT_EQ(l3->num, 3);
  EXPECT_FALSE(lr.next());
  EXPECT_FALSE(lr.err());
  // Under a limit only the first bytes of the limit's month are seen.
  internal::lineReader lim(dir, {"2024-05", "2024-09"}, internal::limit{"2024-05", 10});
  auto first = lim.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::string(10, 'a'));
  EXPECT_FALSE(first->terminated);
  EXPECT_FALSE(lim.next());
  EXPECT_FALSE(lim.err());
  // A month that cannot be opened is the reader's sticky error.
  internal::lineReader missing(dir, {"2024-09"}, std::nullopt);
  EXPECT_FALSE(missing.next());
  EXPECT_EQ(missing.err().Text().rfind("audit: open 2024-09.jsonl: ", 0), 0u);
}

}  // namespace
}  // namespace kestrova::audit
