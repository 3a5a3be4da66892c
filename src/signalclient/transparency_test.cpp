#include "signalclient/transparency.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "platform/net/fake.h"
#include "signalclient/crl_internal.h"
#include "signalclient/errors.h"
#include "signalclient/transparency_internal.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"
#include "testing/tlog_tree.h"

namespace kestrova::signalclient {
namespace {

using internal::headUpdate;
using internal::tlogChecker;
using kep::STH;
using kep::TLogHash;
using testing::HoldsValue;
using testing::IsError;

// ---- A log built from the recursive definitions of RFC 6962.

using testing::tlogtree::MTH;
using testing::tlogtree::Path;
using testing::tlogtree::SubProof;

std::string HashList(const std::vector<TLogHash>& hs) {
  std::string out = "[";
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i) out += ",";
    out += "\"" + kep::EncodeB64u(hs[i]) + "\"";
  }
  return out + "]";
}

STH Sign(const crypto::Ed25519Key& key, uint64_t size, uint64_t ts, const TLogHash& root) {
  STH h;
  h.tree_size = size;
  h.timestamp = ts;
  h.root_hash = root;
  const auto sig = key.Sign(kep::STHSignedBytes(h));
  h.signature.assign(sig.begin(), sig.end());
  return h;
}

std::string JSON(const STH& h) {
  auto s = kep::MarshalSTH(h);
  EXPECT_OK(s);
  return s ? *s : std::string();
}

// The service's log as the checker sees it. Heads are served for the whole tree unless a
// test sets sth to hand out something else.
class FakeLog final : public TransparencySource {
 public:
  crypto::Ed25519Key key = crypto::Ed25519Key::Generate();

  crypto::Bytes PublicKey() const {
    const auto p = key.Public();
    return crypto::Bytes(p.begin(), p.end());
  }
  void Add(crypto::ByteView der) {
    std::lock_guard lock(mu);
    index[kep::TLogCertKey(der)] = leaves.size();
    leaves.push_back(kep::TLogLeafHash(der));
  }
  // Other certificates so that trees are not trivial.
  void AddFiller(int n) {
    for (int i = 0; i < n; ++i)
      Add(crypto::AsBytes(base::Sprintf("filler %d %d", i, leaves.size())));
  }
  STH Head(uint64_t size, uint64_t ts) {
    std::lock_guard lock(mu);
    return Sign(key, size, ts, MTH(std::span(leaves).first(size)));
  }

  base::Result<std::string> FetchSTH(const base::Context&) override {
    std::unique_lock lock(mu);
    ++sthCalls;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (throwOnSTH) throw std::runtime_error("log exploded");
    if (sthErr) return base::Fail(sthErr);
    if (sth) return *sth;
    lock.unlock();
    return JSON(Head(leaves.size(), timestamp));
  }
  base::Result<std::string> FetchProof(const base::Context&, const TLogHash& leaf,
                                       uint64_t size) override {
    std::lock_guard lock(mu);
    ++proofCalls;
    if (proofErr) return base::Fail(proofErr);
    if (proof) return *proof;
    auto it = index.find(leaf);
    if (it == index.end() || it->second >= size) {
      return base::Fail(base::Errorf("transparency request: status 404: %w", ErrNotInLog));
    }
    const auto span = std::span(leaves).first(size);
    const STH head = Sign(key, size, timestamp, MTH(span));
    return base::Sprintf(R"({"leaf_index":%d,"tree_size":%d,"audit_path":%s,"sth":%s})", it->second,
                         size, HashList(Path(it->second, span)), JSON(head));
  }
  base::Result<std::string> FetchConsistency(const base::Context&, uint64_t first,
                                             uint64_t second) override {
    std::lock_guard lock(mu);
    ++consistencyCalls;
    if (consistency) return *consistency;
    const auto span = std::span(leaves).first(std::min<size_t>(second, leaves.size()));
    return base::Sprintf(R"({"first":%d,"second":%d,"proof":%s})", first, second,
                         HashList(SubProof(first, span, true)));
  }

  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitSTHCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sthCalls >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<TLogHash> leaves;
  std::map<TLogHash, size_t> index;
  uint64_t timestamp = 1000;
  std::optional<std::string> sth, proof, consistency;
  base::Error sthErr, proofErr;
  bool hold = false;
  bool throwOnSTH = false;
  int sthCalls = 0, proofCalls = 0, consistencyCalls = 0;
};

class MemStore final : public STHStore {
 public:
  base::Result<std::optional<STH>> LoadSTH() const override {
    std::lock_guard lock(mu);
    if (loadErr) return base::Fail(loadErr);
    return head;
  }
  base::Error SaveSTH(const STH& h) const override {
    std::lock_guard lock(mu);
    ++saves;
    head = h;
    return {};
  }
  mutable std::mutex mu;
  mutable std::optional<STH> head;
  mutable int saves = 0;
  base::Error loadErr;
};

class TransparencyTest : public ::testing::Test {
 protected:
  TransparencyTest() {
    log->AddFiller(5);
    cfg.Source = log;
    cfg.Keys = {log->PublicKey()};
    cfg.Store = store;
  }

  std::unique_ptr<tlogChecker> Checker() {
    auto c = internal::newTLogChecker(cfg, clock, base::Context::Background(),
                                      [this](const TransparencyResult& r) {
                                        std::lock_guard lock(mu);
                                        results.push_back(r);
                                      });
    EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }

  // A leaf certificate whose validity began ago before the fake clock's now.
  crypto::Bytes Leaf(base::Duration ago, const std::string& cn = "123456789") {
    testing::CertSpec spec;
    spec.common_name = cn;
    spec.not_before = clock.Now() - ago;
    spec.not_after = clock.Now() + base::hours(24);
    auto m = testing::MustMint(spec, nullptr);
    return crypto::Bytes(m.der.begin(), m.der.end());
  }

  // Keeps head as if an earlier check had accepted it.
  void KeepHead(uint64_t size, uint64_t ts) { store->head = log->Head(size, ts); }

  base::FakeClock clock;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  TransparencyConfig cfg;
  std::mutex mu;
  std::vector<TransparencyResult> results;
};

TEST_F(TransparencyTest, ConfigurationIsChecked) {
  TransparencyConfig none;
  none.Keys = {log->PublicKey()};
  auto c = internal::newTLogChecker(none, clock, base::Context::Background(), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "signalclient: Config.Transparency needs a Source");

  TransparencyConfig shortKey = cfg;
  shortKey.Keys.push_back(crypto::Bytes(31));
  c = internal::newTLogChecker(shortKey, clock, base::Context::Background(), {});
  EXPECT_THAT(c, IsError(kep::ErrInvalidKey));
  EXPECT_TRUE(c.error().Text().starts_with("signalclient: pinned log key: ")) << c.error().Text();

  EXPECT_EQ(Checker()->grace(), base::seconds(180));  // zero grace
  cfg.Grace = -base::seconds(1);
  EXPECT_EQ(Checker()->grace(), base::seconds(180));
  cfg.Grace = base::seconds(7);
  EXPECT_EQ(Checker()->grace(), base::seconds(7));

  EXPECT_EQ(String(TransparencyVerified), "verified");
  EXPECT_EQ(String(TransparencyUnavailable), "unavailable");
  EXPECT_EQ(String(TransparencyFailed), "failed");
  EXPECT_EQ(String(static_cast<TransparencyOutcome>(9)), "unknown");
}

// The kept head moves forward only to a larger head proven consistent with it; every log
// misbehaviour is reported with its code and leaves the kept head as it was.
TEST_F(TransparencyTest, UpdateHeadRefusesHeadsThatBreakTheKeptOne) {
  log->AddFiller(11);  // 16 leaves
  const crypto::Ed25519Key other = crypto::Ed25519Key::Generate();
  struct Case {
    std::string name;
    std::function<void(FakeLog&)> serve;
    std::string code;
    bool previous;
  };
  const TLogHash junk = kep::TLogLeafHash(crypto::AsBytes("junk"));
  const std::vector<Case> cases = {
      {"forked", [&](FakeLog& l) { l.sth = JSON(Sign(l.key, 10, 2000, junk)); }, "head_forked",
       true},
      {"rewound", [&](FakeLog& l) { l.sth = JSON(l.Head(7, 2000)); }, "head_rewound", true},
      {"older", [&](FakeLog& l) { l.sth = JSON(l.Head(14, 500)); }, "head_older", true},
      {"inconsistent", [&](FakeLog& l) { l.sth = JSON(Sign(l.key, 14, 2000, junk)); },
       "consistency_broken", true},
      {"other sizes", [&](FakeLog& l) { l.consistency = R"({"first":9,"second":14,"proof":[]})"; },
       "consistency_sizes", true},
      {"malformed proof", [&](FakeLog& l) { l.consistency = "{"; }, "consistency_malformed", true},
      {"malformed head", [&](FakeLog& l) { l.sth = R"({"tree_size":"x"})"; }, "head_malformed",
       false},
      {"unpinned signer", [&](FakeLog& l) { l.sth = JSON(Sign(other, 14, 2000, junk)); },
       "head_signature", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log->sth.reset();
    log->consistency.reset();
    log->timestamp = 2000;
    if (tc.name == "other sizes" || tc.name == "malformed proof")
      log->sth = JSON(log->Head(14, 2000));
    KeepHead(10, 1000);
    const STH kept = *store->head;
    tc.serve(*log);
    auto checker = Checker();
    headUpdate u = checker->updateHead(base::Context::Background());
    ASSERT_TRUE(u.failure);
    EXPECT_EQ(u.failure->code, tc.code);
    EXPECT_EQ(u.failure->reason, internal::reasonOf(tc.code));
    EXPECT_EQ(u.failure->prev.has_value(), tc.previous);
    if (tc.previous) {
      EXPECT_EQ(*u.failure->prev, kept);
    }
    if (tc.previous && tc.code != "consistency_malformed") {
      EXPECT_TRUE(base::Is(u.failure->err, kep::ErrProofInvalid)) << u.failure->err.Text();
    }
    EXPECT_EQ(*store->head, kept);
    EXPECT_EQ(u.failure->Text(), u.failure->reason + ": " + u.failure->err.Text());
  }
}

TEST_F(TransparencyTest, UpdateHeadMovesForwardOnly) {
  log->AddFiller(11);
  auto checker = Checker();

  // No kept head: the first verified head is stored as it is.
  log->sth = JSON(log->Head(10, 1000));
  headUpdate u = checker->updateHead(base::Context::Background());
  ASSERT_FALSE(u.failure);
  ASSERT_OK(u.err);
  EXPECT_EQ(store->head, log->Head(10, 1000));
  EXPECT_EQ(log->consistencyCalls, 0);

  // The same head again: nothing saved.
  const int saves = store->saves;
  u = checker->updateHead(base::Context::Background());
  ASSERT_OK(u.err);
  EXPECT_FALSE(u.failure);
  EXPECT_EQ(store->saves, saves);

  // A larger consistent head moves the kept head.
  log->sth = JSON(log->Head(16, 1500));
  u = checker->updateHead(base::Context::Background());
  ASSERT_OK(u.err);
  EXPECT_FALSE(u.failure);
  EXPECT_EQ(store->head, log->Head(16, 1500));
  EXPECT_EQ(log->consistencyCalls, 1);

  // A smaller consistent head with an equal timestamp verifies but does not move it back.
  log->sth = JSON(log->Head(3, 1500));
  u = checker->updateHead(base::Context::Background());
  ASSERT_OK(u.err);
  EXPECT_FALSE(u.failure);
  EXPECT_EQ(u.head, log->Head(3, 1500));
  EXPECT_EQ(store->head, log->Head(16, 1500));

  // A kept head of the empty tree needs no proof.
  store->head = log->Head(0, 10);
  log->sth = JSON(log->Head(16, 1500));
  const int calls = log->consistencyCalls;
  u = checker->updateHead(base::Context::Background());
  ASSERT_OK(u.err);
  EXPECT_FALSE(u.failure);
  EXPECT_EQ(log->consistencyCalls, calls);
  EXPECT_EQ(store->head, log->Head(16, 1500));
}

TEST_F(TransparencyTest, UntrustedOrUnreadableKeptHeadIsReplaced) {
  log->AddFiller(3);
  const crypto::Ed25519Key retired = crypto::Ed25519Key::Generate();
  const TLogHash junk = kep::TLogLeafHash(crypto::AsBytes("junk"));
  store->head = Sign(retired, 8, 5000, junk);  // would be "forked" if it were trusted
  auto checker = Checker();
  headUpdate u = checker->updateHead(base::Context::Background());
  ASSERT_OK(u.err);
  EXPECT_FALSE(u.failure);
  EXPECT_EQ(store->head, log->Head(8, 1000));

  store->loadErr = base::Error::New("disk on fire");
  u = checker->updateHead(base::Context::Background());
  ASSERT_OK(u.err);
  EXPECT_FALSE(u.failure);
}

TEST_F(TransparencyTest, HeadWithoutStoreLivesInMemory) {
  cfg.Store = nullptr;
  log->AddFiller(11);
  auto checker = Checker();
  log->sth = JSON(log->Head(10, 1000));
  ASSERT_OK(checker->updateHead(base::Context::Background()).err);
  log->sth = JSON(Sign(log->key, 10, 1000, kep::TLogLeafHash(crypto::AsBytes("x"))));
  headUpdate u = checker->updateHead(base::Context::Background());
  ASSERT_TRUE(u.failure);
  EXPECT_EQ(u.failure->code, "head_forked");
  EXPECT_EQ(*u.failure->prev, log->Head(10, 1000));
}

TEST_F(TransparencyTest, CheckResults) {
  const crypto::Bytes leaf = Leaf(base::hours(1));
  log->Add(leaf);
  log->AddFiller(3);
  auto checker = Checker();
  const TLogHash key = kep::TLogCertKey(leaf);

  TransparencyResult r = checker->check(base::Context::Background(), "111", leaf);
  EXPECT_EQ(r.Code, "verified");
  EXPECT_EQ(r.Outcome, TransparencyVerified);
  EXPECT_EQ(r.Reason, "certificate is in the transparency log");
  EXPECT_EQ(r.PeerID, "111");
  EXPECT_EQ(r.CertKey, key);
  EXPECT_EQ(r.Head, log->Head(9, 1000));
  EXPECT_FALSE(r.Err);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    TransparencyOutcome outcome;
    bool head;
  };
  const std::vector<Case> cases = {
      {"head fetch fails", [&] { log->sthErr = base::Error::New("no route"); }, "head_unavailable",
       TransparencyUnavailable, false},
      {"proof fetch fails", [&] { log->proofErr = base::Error::New("reset"); }, "proof_unavailable",
       TransparencyUnavailable, false},
      {"malformed proof", [&] { log->proof = "[]"; }, "proof_malformed", TransparencyFailed, true},
      {"proof of another head",
       [&] {
         log->proof.reset();
         auto p = log->FetchProof(base::Context::Background(), key, 9);
         ASSERT_OK(p);
         log->AddFiller(1);
         log->proof = *p;  // built against size 9, the log now serves 10
       },
       "proof_other_head", TransparencyFailed, true},
      {"proof that does not verify",
       [&] {
         log->proof = base::Sprintf(R"({"leaf_index":0,"tree_size":10,"audit_path":[],"sth":%s})",
                                    JSON(log->Head(10, 1000)));
       },
       "proof_invalid", TransparencyFailed, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    r = checker->check(base::Context::Background(), "111", leaf);
    EXPECT_EQ(r.Code, tc.code);
    EXPECT_EQ(r.Outcome, tc.outcome);
    EXPECT_EQ(r.Reason, internal::reasonOf(tc.code));
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.Head.tree_size != 0, tc.head);
    log->sthErr = {};
    log->proofErr = {};
  }

  r = checker->check(base::Context::Background(), "111", crypto::Bytes{1, 2, 3});
  EXPECT_EQ(r.Code, "leaf_unparsable");
  EXPECT_EQ(r.Outcome, TransparencyUnavailable);
}

// A certificate not logged yet gets one more chance after the grace, within its deadline.
TEST_F(TransparencyTest, NotLoggedIsRetriedOnceAfterTheGrace) {
  struct Case {
    std::string name;
    base::Duration age;
    bool loggedDuringWait;
    std::vector<base::Duration> waits;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"logged during the grace", base::minutes(1), true, {base::seconds(180)}, "verified"},
      {"still missing", base::minutes(1), false, {base::seconds(180)}, "not_logged"},
      {"deadline shortens the wait", base::minutes(6), false, {base::seconds(120)}, "not_logged"},
      {"too old to wait", base::minutes(9), false, {}, "not_logged"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const crypto::Bytes leaf = Leaf(tc.age, "9" + std::to_string(tc.waits.size()));
    auto checker = Checker();
    std::vector<base::Duration> waits;
    checker->sleep = [&](const base::Context&, base::Duration d) {
      waits.push_back(d);
      clock.Advance(d);
      if (tc.loggedDuringWait) log->Add(leaf);
      return base::Error{};
    };
    const TransparencyResult r = checker->check(base::Context::Background(), "7", leaf);
    EXPECT_EQ(r.Code, tc.code);
    EXPECT_EQ(waits, tc.waits);
    if (tc.code == "not_logged") {
      EXPECT_TRUE(base::Is(r.Err, ErrNotInLog)) << r.Err.Text();
      EXPECT_NE(r.Head.tree_size, 0u);
    }
  }
}

TEST_F(TransparencyTest, EmptyLogNeedsNoProofAndCancelledWaitIsUnavailable) {
  log->leaves.clear();
  log->index.clear();
  auto checker = Checker();
  const crypto::Bytes leaf = Leaf(base::minutes(1));
  checker->sleep = [](const base::Context&, base::Duration) {
    return base::Errorf("client closed: %w", base::Canceled);
  };
  const TransparencyResult r = checker->check(base::Context::Background(), "7", leaf);
  EXPECT_EQ(r.Code, "canceled");
  EXPECT_EQ(r.Outcome, TransparencyUnavailable);
  EXPECT_TRUE(base::Is(r.Err, base::Canceled));
  EXPECT_EQ(log->proofCalls, 0);
}

// Four checks at once at most; a fifth certificate is answered "busy" at once; a verified key
// is left alone for an hour, a failed one is checked again at the next request.
TEST_F(TransparencyTest, ConcurrencyAndSeenSet) {
  std::vector<crypto::Bytes> leaves;
  for (int i = 0; i < 5; ++i) {
    leaves.push_back(Leaf(base::hours(2), "10000000" + std::to_string(i)));
    if (i < 4) log->Add(leaves.back());
  }
  auto checker = Checker();
  log->hold = true;
  for (int i = 0; i < 4; ++i) checker->observe("p" + std::to_string(i), {leaves[i]});
  log->WaitSTHCalls(4);
  checker->observe("p0", {leaves[0]});  // already running: nothing
  checker->observe("p4", {leaves[4]});
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Code, "busy");
    EXPECT_EQ(results[0].PeerID, "p4");
    EXPECT_EQ(results[0].Reason, "too many transparency checks at once");
    EXPECT_TRUE(base::Is(results[0].Err, kep::ErrBusy));
  }
  log->Release();
  checker->wait();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 5u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(results[i].Code, "verified");
  }
  EXPECT_EQ(log->sthCalls, 4);
  checker->observe("p0", {leaves[0]});  // verified within the hour
  checker->wait();
  EXPECT_EQ(log->sthCalls, 4);
  clock.Advance(base::hours(1));
  checker->observe("p0", {leaves[0]});
  checker->wait();
  EXPECT_EQ(log->sthCalls, 5);

  // The unlogged fifth fails and is checked again every time.
  checker->observe("p4", {leaves[4]});
  checker->wait();
  checker->observe("p4", {leaves[4]});
  checker->wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(results.back().Code, "not_logged");
  EXPECT_EQ(log->sthCalls, 7);
  checker->observe("p", {});  // an empty chain starts nothing
}

TEST_F(TransparencyTest, SeenSetIsPrunedAtItsLimit) {
  auto checker = Checker();
  for (size_t i = 0; i < internal::kMaxTransparencySeen; ++i) {
    TLogHash k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_EQ(checker->begin(k), tlogChecker::Begin::kStart);
    checker->end(k, true);
  }
  EXPECT_EQ(checker->seenCount(), internal::kMaxTransparencySeen);
  TLogHash fresh{};
  fresh[5] = 1;
  ASSERT_EQ(checker->begin(fresh), tlogChecker::Begin::kStart);
  checker->end(fresh, true);  // all entries are recent: the set is emptied first
  EXPECT_EQ(checker->seenCount(), 1u);
}

TEST_F(TransparencyTest, FaultInsideACheckIsInternal) {
  auto checker = Checker();
  log->throwOnSTH = true;
  checker->observe("p", {Leaf(base::hours(1))});
  checker->wait();
  std::lock_guard lock(mu);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Code, "internal");
  EXPECT_EQ(results[0].Err.Text(), "log exploded");
}

// ---- HTTP source over a scripted transport.

class ScriptedTransport final : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request& req) override {
    urls.push_back(req.url.String());
    *closed = false;
    return net::FakeResponse(status, body, closed);
  }
  std::vector<std::string> urls;
  int status = 200;
  std::string body;
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
};

TEST(HTTPTransparencySourceTest, PathsStatusesAndLimits) {
  auto transport = std::make_shared<ScriptedTransport>();
  HTTPTransparencySource src;
  src.BaseURL = "https://api.example.test";
  const base::Context ctx = base::Context::Background();
  auto r = src.FetchSTH(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transparency request: HTTPTransparencySource needs a Client");

  src.Client = std::make_shared<net::Client>(transport);
  transport->body = "{}";
  EXPECT_THAT(src.FetchSTH(ctx), HoldsValue(std::string("{}")));
  TLogHash leaf{};
  leaf[0] = 0xfb;
  EXPECT_OK(src.FetchProof(ctx, leaf, 42));
  EXPECT_OK(src.FetchConsistency(ctx, 3, 42));
  EXPECT_EQ(transport->urls,
            (std::vector<std::string>{
                "https://api.example.test/v1/transparency/sth",
                "https://api.example.test/v1/transparency/proof?leaf=" + kep::EncodeB64u(leaf) +
                    "&tree_size=42",
                "https://api.example.test/v1/transparency/consistency?first=3&second=42"}));
  EXPECT_TRUE(*transport->closed);

  transport->body = std::string(kMaxTransparencyBody, 'a');
  EXPECT_OK(src.FetchSTH(ctx));
  transport->body += "a";
  r = src.FetchSTH(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transparency body exceeds the size limit");

  transport->status = 404;
  r = src.FetchProof(ctx, leaf, 1);
  EXPECT_THAT(r, IsError(ErrNotInLog));
  EXPECT_TRUE(*transport->closed);
  transport->status = 500;
  r = src.FetchSTH(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transparency request: status 500");
}

// A 404 on the head is the log being unavailable, not the certificate missing.
TEST(HTTPTransparencySourceTest, MissingHeadIsUnavailable) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->status = 404;
  auto src = std::make_shared<HTTPTransparencySource>();
  src->BaseURL = "https://api.example.test";
  src->Client = std::make_shared<net::Client>(transport);
  base::FakeClock clock;
  TransparencyConfig cfg;
  cfg.Source = src;
  cfg.Keys = {crypto::Bytes(32, 1)};
  auto checker = internal::newTLogChecker(cfg, clock, base::Context::Background(), {});
  ASSERT_OK(checker);
  testing::CertSpec spec;
  spec.not_before = clock.Now() - base::minutes(1);
  spec.not_after = clock.Now() + base::hours(1);
  const auto m = testing::MustMint(spec, nullptr);
  const TransparencyResult r = (*checker)->check(base::Context::Background(), "p",
                                                 crypto::Bytes(m.der.begin(), m.der.end()));
  EXPECT_EQ(r.Code, "head_unavailable");
}

// End to end against the development service: a certificate it issued is proven in its log
// over HTTPS, the head moves forward as it issues more, and a certificate it never issued is
// refused after the grace.
TEST(HTTPTransparencySourceTest, DevServiceLogsWhatItIssues) {
  base::FakeClock clock;
  auto svc = testing::devservice::DevService::New({.clock = &clock});
  ASSERT_OK(svc);
  ASSERT_OK((*svc)->Start());
  const auto pub = crypto::Ed25519Key::Generate().Public();
  auto chain = (*svc)->Pki().Issue(pub, "123456789");
  ASSERT_OK(chain);
  ASSERT_EQ((*svc)->Transparency().Size(), 1u);

  auto src = std::make_shared<HTTPTransparencySource>();
  src->BaseURL = (*svc)->BaseURL();
  src->Client = internal::newCRLHTTPClient((*svc)->Pki().Roots(), clock);
  TransparencyConfig cfg;
  cfg.Source = src;
  cfg.Keys = {(*svc)->Transparency().PublicKey()};
  auto checker = internal::newTLogChecker(cfg, clock, base::Context::Background(), {});
  ASSERT_OK(checker);
  TransparencyResult r = (*checker)->check(base::Context::Background(), "123456789", (*chain)[0]);
  EXPECT_EQ(r.Code, "verified") << r.Err.Text();
  EXPECT_EQ(r.Head.tree_size, 1u);

  for (int i = 0; i < 4; ++i) ASSERT_OK((*svc)->Pki().Issue(pub, "12345678" + std::to_string(i)));
  clock.Advance(base::seconds(1));
  r = (*checker)->check(base::Context::Background(), "123456789", (*chain)[0]);
  EXPECT_EQ(r.Code, "verified") << r.Err.Text();
  EXPECT_EQ(r.Head.tree_size, 5u);

  testing::CertSpec spec;
  spec.not_before = clock.Now() - base::hours(1);
  spec.not_after = clock.Now() + base::hours(1);
  const auto stranger = testing::MustMint(spec, nullptr);
  r = (*checker)->check(base::Context::Background(), "987654321",
                        crypto::Bytes(stranger.der.begin(), stranger.der.end()));
  EXPECT_EQ(r.Code, "not_logged");
  EXPECT_TRUE(base::Is(r.Err, ErrNotInLog)) << r.Err.Text();
}

}  // namespace
}  // namespace kestrova::signalclient
