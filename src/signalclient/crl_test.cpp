#include "signalclient/crl.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/format.h"
#include "base/task.h"
#include "kep/cert.h"
#include "kep/devicecert.h"
#include "signalclient/client_test_util.h"
#include "signalclient/crl_internal.h"
#include "testing/crl.h"

namespace kestrova::signalclient::internal {
namespace {

using kestrova::testing::CRLSpec;
using kestrova::testing::MintCRL;
using kestrova::testing::MintedCert;

// Hands out scripted bodies and counts the calls; asked issuer by issuer when perIssuer.
class ScriptedSource final : public IssuerCRLSource {
 public:
  std::deque<base::Result<crypto::Bytes>> answers;
  int plain = 0, forIssuer = 0;
  base::Result<crypto::Bytes> FetchCRL(const base::Context&) override {
    ++plain;
    return next();
  }
  base::Result<crypto::Bytes> FetchCRLFor(const base::Context&, crypto::ByteView) override {
    ++forIssuer;
    return next();
  }

 private:
  base::Result<crypto::Bytes> next() {
    if (answers.empty()) return base::Fail(base::Error::New("nothing scripted"));
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};
class PlainSource final : public CRLSource {
 public:
  explicit PlainSource(ScriptedSource& s) : s_(s) {}
  base::Result<crypto::Bytes> FetchCRL(const base::Context& ctx) override {
    return s_.FetchCRL(ctx);
  }

 private:
  ScriptedSource& s_;
};

class CRLCache : public testutil::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    src = std::make_shared<ScriptedSource>();
    cache = makeCache(src);
  }
  std::unique_ptr<crlCache> makeCache(std::shared_ptr<CRLSource> s) {
    return std::make_unique<crlCache>(std::move(s), clock, base::Logger(logs, clock),
                                      svc().Pki().DeviceCA().CertRef(), nullptr);
  }
  crypto::Bytes crl(base::Time tu, std::vector<std::string> revoked = {},
                    const MintedCert* by = nullptr) {
    auto der = MintCRL({.this_update = tu, .revoked = std::move(revoked)},
                       by ? *by : svc().Pki().DeviceCA());
    EXPECT_TRUE(der);
    return *der;
  }
  std::string leafSerial() {
    auto leaf = crypto::Certificate::ParseDER(device->Chain()[0]);
    return leaf->SerialHex();
  }
  // The full chain check as the client makes it.
  base::Result<bool> verify() {
    revCheck rc = cache->newRevCheck(device->Chain());
    kep::DeviceChainOptions opts;
    opts.IsRevoked = [&](const crypto::Certificate& c) { return rc.isRevoked(c); };
    auto dc =
        kep::VerifyDeviceChain(device->Chain(), &svc().Pki().Roots()->certs(), clock.Now(), opts);
    if (!dc) return base::Fail(dc.error());
    return rc.unknown();
  }
  const crypto::Certificate& deviceCA() { return svc().Pki().DeviceCA().cert; }

  std::shared_ptr<ScriptedSource> src;
  std::unique_ptr<crlCache> cache;
};

TEST_F(CRLCache, RevokedLeafFailsAndOthersPass) {
  auto before = verify();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_TRUE(*before);  // no list yet: unknown
  EXPECT_TRUE(cache->incomplete());
  EXPECT_TRUE(cache->stale());

  ASSERT_FALSE(cache->install(crl(clock.Now(), {"1234"})));
  auto clean = verify();
  ASSERT_TRUE(clean);
  EXPECT_FALSE(*clean);
  EXPECT_FALSE(cache->incomplete());
  EXPECT_FALSE(cache->stale());

  ASSERT_FALSE(cache->install(crl(clock.Now(), {leafSerial()})));
  auto revoked = verify();
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(base::Is(revoked.error(), kep::ErrCertRevoked)) << revoked.error().Text();

  // The Device CA itself is never looked up, even when a list names its serial.
  ASSERT_FALSE(cache->install(crl(clock.Now(), {deviceCA().SerialHex()})));
  revCheck rc = cache->newRevCheck(device->Chain());
  EXPECT_FALSE(rc.isRevoked(deviceCA()));
}

TEST_F(CRLCache, InstallRules) {
  const base::Time now = clock.Now();
  const uint64_t g0 = cache->generation();
  ASSERT_FALSE(cache->install(crl(now - base::hours(1))));
  EXPECT_EQ(cache->generation(), g0 + 1);

  base::Error older = cache->install(crl(now - base::hours(2)));
  EXPECT_EQ(older.Text(), "CRL thisUpdate " + base::FormatRFC3339(now - base::hours(2)) +
                              " is older than the cached one");
  // The same thisUpdate replaces the list and renews the fetch time.
  clock.Advance(base::minutes(1));
  ASSERT_FALSE(cache->install(crl(now - base::hours(1))));
  EXPECT_EQ(cache->generation(), g0 + 2);
  EXPECT_FALSE(cache->due(deviceCA(), base::minutes(1)));

  // Up to 5 minutes ahead is accepted; a second more is refused.
  ASSERT_FALSE(cache->install(crl(clock.Now() + base::minutes(5))));
  const base::Time ahead = clock.Now() + base::minutes(5) + base::seconds(1);
  EXPECT_EQ(cache->install(crl(ahead)).Text(),
            "CRL thisUpdate " + base::FormatRFC3339(ahead) + " is in the future");

  // A list from another CA, and one that names the Device CA but is signed by another key.
  const MintedCert& other = svc().Pki().ServiceCA();
  base::Error foreign = cache->install(crl(now, {}, &other));
  EXPECT_TRUE(foreign.Text().starts_with("CRL issuer \"")) << foreign.Text();
  EXPECT_TRUE(foreign.Text().ends_with(
      "\" is not a trusted Device CA: kep: certificate invalid: wrong intermediate CA"));
  auto forged =
      MintCRL({.this_update = now, .signing_key_override = other.key}, svc().Pki().DeviceCA());
  ASSERT_TRUE(forged);
  base::Error bad = cache->install(*forged);
  EXPECT_TRUE(bad.Text().starts_with("CRL signature by \"")) << bad.Text();
  EXPECT_TRUE(base::Is(bad, kep::ErrCertWrongCA));

  EXPECT_TRUE(cache->install(crypto::Bytes{0x30, 0x00}).Text().starts_with("parse CRL: "));
}

TEST_F(CRLCache, FreshnessIs72Hours) {
  const base::Time tu = clock.Now();
  ASSERT_FALSE(cache->install(crl(tu, {leafSerial()})));
  clock.Advance(base::hours(72));
  EXPECT_FALSE(cache->stale());
  EXPECT_FALSE(cache->incomplete());
  clock.Advance(base::nanoseconds(1));
  EXPECT_TRUE(cache->stale());
  EXPECT_TRUE(cache->incomplete());
  // Stale: the answer is unknown, but a listed serial still revokes.
  revCheck rc = cache->newRevCheck(device->Chain());
  auto leaf = crypto::Certificate::ParseDER(device->Chain()[0]);
  EXPECT_TRUE(rc.isRevoked(*leaf));
  EXPECT_TRUE(rc.unknown());
}

TEST_F(CRLCache, FetchSizeLimits) {
  src->answers.push_back(crypto::Bytes{});
  EXPECT_EQ(cache->fetchInstall(base::Context(), crypto::Certificate()).Text(),
            "fetch CRL: 0 bytes");
  src->answers.push_back(crypto::Bytes(kMaxCRLBytes + 1, 0));
  EXPECT_EQ(cache->fetchInstall(base::Context(), crypto::Certificate()).Text(),
            "fetch CRL: 4194305 bytes");
  src->answers.push_back(crypto::Bytes(kMaxCRLBytes, 0));
  EXPECT_TRUE(cache->fetchInstall(base::Context(), crypto::Certificate())
                  .Text()
                  .starts_with("parse CRL: "));
  src->answers.push_back(base::Fail(base::Error::New("down")));
  EXPECT_EQ(cache->fetchInstall(base::Context(), deviceCA()).Text(), "fetch CRL: down");
  EXPECT_EQ(src->forIssuer, 1);
}

TEST_F(CRLCache, FetchWaitsForTheFetchLockCancellably) {
  // Hold the lock through a fetch that blocks until released.
  class Blocking final : public CRLSource {
   public:
    base::Result<crypto::Bytes> FetchCRL(const base::Context& ctx) override {
      entered.Close();
      release.Wait();
      (void)ctx;
      return base::Fail(base::Error::New("released"));
    }
    base::Queue<int> entered{1};
    base::Context release;
  };
  auto blocking = std::make_shared<Blocking>();
  auto [rel, doRelease] = base::WithCancel(base::Context());
  blocking->release = rel;
  auto c = makeCache(blocking);
  base::TaskGroup g;
  g.Go([&](const base::Context&) {
    (void)c->fetchInstall(base::Context(), crypto::Certificate());
    return base::Error();
  });
  (void)blocking->entered.Recv(base::Context());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(c->fetchInstall(ctx, crypto::Certificate()).Text(),
            "wait for CRL fetch: context canceled");
  doRelease();
  (void)g.Wait();
}

TEST_F(CRLCache, SingleListPassFetchesOnceAndBacksOffTheRest) {
  auto plainSrc = std::make_shared<PlainSource>(*src);
  auto c = makeCache(plainSrc);
  // A second Device CA becomes tracked when one of its chains is checked.
  auto otherCA = kestrova::testing::MustMint(
      {.common_name = "Kestrova Device CA 2", .is_ca = true, .max_path_len = 0},
      &svc().Pki().Root());
  auto otherLeaf = kestrova::testing::MustMint({.common_name = "x"}, &otherCA);
  revCheck rc = c->newRevCheck({otherLeaf.der, otherCA.der});
  EXPECT_FALSE(rc.isRevoked(otherLeaf.cert));
  EXPECT_TRUE(rc.unknown());
  ASSERT_EQ(c->trackedCAs().size(), 1u);
  (void)c->own();
  ASSERT_EQ(c->trackedCAs().size(), 2u);

  src->answers.push_back(crl(clock.Now()));  // the own CA's list only
  EXPECT_TRUE(c->refreshDue(base::Context(), base::hours(6)));
  EXPECT_EQ(src->plain, 1);
  EXPECT_FALSE(c->due(deviceCA(), base::hours(6)));
  EXPECT_FALSE(c->due(otherCA.cert, base::hours(6)));  // backed off
  clock.Advance(base::minutes(15) - base::nanoseconds(1));
  EXPECT_FALSE(c->due(otherCA.cert, base::hours(6)));
  clock.Advance(base::nanoseconds(1));
  EXPECT_TRUE(c->due(otherCA.cert, base::hours(6)));
}

TEST_F(CRLCache, PerIssuerPassAndDueAge) {
  src->answers.push_back(crl(clock.Now()));
  EXPECT_FALSE(cache->refreshDue(base::Context(), base::hours(6)));
  EXPECT_EQ(src->forIssuer, 1);
  EXPECT_EQ(src->plain, 0);
  const base::Duration minAge = base::hours(6) - base::nanoseconds(1);
  clock.Advance(base::hours(6) - base::nanoseconds(1));
  EXPECT_FALSE(cache->due(deviceCA(), minAge));
  clock.Advance(base::nanoseconds(1));
  EXPECT_TRUE(cache->due(deviceCA(), minAge));
  // A failed attempt backs the CA off and logs.
  EXPECT_TRUE(cache->refreshDue(base::Context(), minAge) == cache->incomplete());
  EXPECT_FALSE(cache->due(deviceCA(), minAge));
  EXPECT_TRUE(logged("CRL refresh failed"));
  // kickIfDue leaves at most one token.
  clock.Advance(base::minutes(15));
  cache->kickIfDue(deviceCA());
  cache->kickIfDue(deviceCA());
  EXPECT_EQ(cache->wake().Len(), 1u);
}

TEST_F(CRLCache, NinthDeviceCAIsNotTracked) {
  (void)cache->own();
  std::vector<MintedCert> cas;
  for (int i = 0; i < 8; ++i) {
    cas.push_back(kestrova::testing::MustMint(
        {.common_name = "Kestrova Device CA x" + std::to_string(i), .is_ca = true},
        &svc().Pki().Root()));
  }
  for (int i = 0; i < 8; ++i) {
    auto leaf = kestrova::testing::MustMint({.common_name = "l"}, &cas[i]);
    revCheck rc = cache->newRevCheck({leaf.der, cas[i].der});
    (void)rc.isRevoked(leaf.cert);
    EXPECT_TRUE(rc.unknown());
  }
  EXPECT_EQ(cache->trackedCAs().size(), 8u);  // the own CA and seven others
}

// A Device CA may run past what a nanosecond clock holds (year 2262): its list still counts when
// the cache prunes expired CAs, and a leaf it revoked stays revoked.
TEST_F(CRLCache, ALongLivedCAKeepsItsList) {
  MintedCert longCA = kestrova::testing::MustMint({.common_name = "Kestrova Device CA long",
                                                   .not_after_unix = int64_t{32503680000},  // 3000
                                                   .is_ca = true},
                                                  &svc().Pki().Root());
  MintedCert leaf = kestrova::testing::MustMint({.common_name = "l"}, &longCA);
  const auto check = [&] {
    revCheck rc = cache->newRevCheck({leaf.der, longCA.der});
    const bool revoked = rc.isRevoked(leaf.cert);
    return std::make_pair(revoked, rc.unknown());
  };
  (void)check();  // the cache learns the CA
  ASSERT_FALSE(cache->install(crl(clock.Now(), {leaf.cert.SerialHex()}, &longCA)));
  // Learning another CA prunes the expired ones.
  MintedCert other = kestrova::testing::MustMint(
      {.common_name = "Kestrova Device CA other", .is_ca = true}, &svc().Pki().Root());
  MintedCert otherLeaf = kestrova::testing::MustMint({.common_name = "o"}, &other);
  revCheck rcOther = cache->newRevCheck({otherLeaf.der, other.der});
  (void)rcOther.isRevoked(otherLeaf.cert);
  EXPECT_EQ(check(), std::make_pair(true, false)) << "revoked, and known to be";
}

TEST_F(CRLCache, HTTPSourceFromTheService) {
  HTTPCRLSource http;
  http.URL = svc().CRLURL();
  http.Roots = svc().Pki().Roots();
  http.Clock = &clock;
  auto got = http.FetchCRL(base::Context());
  ASSERT_TRUE(got) << got.error().Text();
  auto c = makeCache(std::shared_ptr<CRLSource>(&http, [](CRLSource*) {}));
  svc().Revoke(leafSerial());
  ASSERT_FALSE(c->fetchInstall(base::Context(), crypto::Certificate()));
  cache = std::move(c);
  auto v = verify();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text().find("kep: certificate revoked") != std::string::npos, true)
      << v.error().Text();

  svc().SetCRLBody(std::string());
  auto empty = http.FetchCRL(base::Context());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(cache->fetchInstall(base::Context(), crypto::Certificate()).Text(),
            "fetch CRL: 0 bytes");
  svc().SetCRLBody(std::string(kMaxCRLBytes, 'x'));
  auto max = http.FetchCRL(base::Context());
  ASSERT_TRUE(max) << max.error().Text();
  EXPECT_EQ(max->size(), kMaxCRLBytes);
  svc().SetCRLBody(std::string(kMaxCRLBytes + 1, 'x'));
  auto over = http.FetchCRL(base::Context());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "CRL body exceeds the size limit");

  HTTPCRLSource none;
  none.URL = svc().CRLURL();
  auto noRoots = none.FetchCRL(base::Context());
  ASSERT_FALSE(noRoots);
  EXPECT_EQ(noRoots.error().Text(),
            "CRL request: HTTPCRLSource needs Roots or Client (the system store is not used)");
}

}  // namespace
}  // namespace kestrova::signalclient::internal
