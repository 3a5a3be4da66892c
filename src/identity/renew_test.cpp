#include "identity/renew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "identity/device.h"
#include "identity/edgetls.h"
#include "identity/enroll_internal.h"
#include "identity/pkiworld_test.h"
#include "kep/b64u.h"
#include "testing/error_matchers.h"

namespace kestrova::identity {
namespace {

using testing::PkiAnswer;
using testworld::kDay;
using testworld::PkiWorld;

constexpr const char* kRenewID = "123456786";

// ---- Pure parts

TEST(JitterTest, FactorWithinTwentyPercent) {
  const base::Duration d = base::seconds(30);
  EXPECT_EQ(jitterWith(d, 0.0), base::seconds(24));
  EXPECT_EQ(jitterWith(d, 0.5), d);
  EXPECT_EQ(jitterWith(d, 0.75), base::seconds(33));
  const double justBelowOne = 1.0 - 1.0 / 9007199254740992.0;  // 1 - 2^-53
  EXPECT_LE(jitterWith(d, justBelowOne), base::seconds(36));
  EXPECT_GE(jitterWith(d, justBelowOne), base::seconds(36) - base::microseconds(1));
  // Truncated to whole nanoseconds.
  EXPECT_EQ(jitterWith(base::nanoseconds(7), 0.0), base::nanoseconds(5));

  base::Duration lo = base::hours(2), hi{};
  for (int i = 0; i < 2000; ++i) {
    const base::Duration j = jitter(base::hours(1));
    lo = std::min(lo, j);
    hi = std::max(hi, j);
  }
  EXPECT_GE(lo, base::minutes(48));
  EXPECT_LE(hi, base::minutes(72));
  // Spread over most of the range, not a fixed factor.
  EXPECT_LT(lo, base::minutes(50));
  EXPECT_GT(hi, base::minutes(70));
}

TEST(FailureWaitTest, BackoffRetryAfterAndNotAfter) {
  const base::Time now = base::FromUnixSeconds(1'700'000'000);
  const base::Time far = now + kDay;
  base::Duration backoff = kRenewInitialBackoff;
  const base::Error plain = base::Error::New("connection refused");
  // Doubling from 30 s, capped at one hour.
  for (int64_t want : {30, 60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    EXPECT_EQ(failureWait(backoff, plain, far, now, 0.5), base::seconds(want));
  }
  EXPECT_EQ(backoff, base::hours(1));

  // A longer Retry-After wins over the jittered back-off; a shorter one does not.
  backoff = kRenewInitialBackoff;
  const base::Error slow = base::Errorf(
      "identity: renew: %w", serverErrorValue({.Status = 429, .RetryAfter = base::seconds(120)}));
  EXPECT_EQ(failureWait(backoff, slow, far, now, 0.5), base::seconds(120));
  EXPECT_EQ(backoff, base::seconds(60));
  const base::Error quick = serverErrorValue({.Status = 503, .RetryAfter = base::seconds(10)});
  EXPECT_EQ(failureWait(backoff, quick, far, now, 0.0), base::seconds(48));

  // Never past the certificate's end, never below zero.
  backoff = kRenewMaxBackoff;
  EXPECT_EQ(failureWait(backoff, slow, now + base::minutes(7), now, 0.5), base::minutes(7));
  EXPECT_EQ(failureWait(backoff, slow, now - base::minutes(7), now, 0.5), base::Duration::zero());
}

TEST(SleepTest, SlicedAtOneHourAndCancellable) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  EXPECT_FALSE(sleep(ctx, clock, base::Duration::zero()));
  EXPECT_FALSE(sleep(ctx, clock, -base::seconds(1)));
  EXPECT_EQ(clock.Pending(), 0u);

  auto slept =
      std::async(std::launch::async, [&, c = ctx] { return sleep(c, clock, base::hours(5)); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::hours(1) - base::nanoseconds(1));
  EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(base::nanoseconds(1));
  EXPECT_FALSE(slept.get());  // one slice, then back to the caller

  auto cancelled =
      std::async(std::launch::async, [&, c = ctx] { return sleep(c, clock, base::minutes(5)); });
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  EXPECT_THAT(cancelled.get(), testing::IsError(base::Canceled));
  EXPECT_THAT(sleep(ctx, clock, base::Duration::zero()), testing::IsError(base::Canceled));
}

// ---- The loop on a fake clock, with a scripted renewal step

class RenewLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { w_.Setup(); }

  void TearDown() override {
    if (loop_.valid()) {
      cancel_();
      loop_.wait();
    }
  }

  // Starts the loop with a renewal step that records its time and returns outcome(n) for the
  // n-th attempt (from 0), and the jitter drawing r (random drawings, recorded, without).
  void Start(std::function<base::Error(int)> outcome, std::optional<double> r = 0.5) {
    outcome_ = std::move(outcome);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    fractionFunc fraction = r ? fractionFunc([v = *r] { return v; }) : fractionFunc([this] {
      const double v = base::RandomFraction();
      std::lock_guard lock(mu_);
      draws_.push_back(v);
      return v;
    });
    loop_ = std::async(std::launch::async, [this, ctx = ctx, fraction] {
      return renewLoop(
          *w_.dev, ctx,
          [this](const base::Context&) {
            int n;
            {
              std::lock_guard lock(mu_);
              n = static_cast<int>(times_.size());
              times_.push_back(w_.clock.Now());
            }
            return outcome_(n);
          },
          fraction);
    });
    Settle();
  }

  // Waits until the loop is parked on its timer again, or has returned.
  void Settle() {
    for (int i = 0; i < 5000; ++i) {
      if (loop_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      if (w_.clock.WaitForPending(1, std::chrono::milliseconds(2))) return;
    }
    FAIL() << "the loop neither waits nor returns";
  }

  // Moves the clock by d in steps that end where the parked loop's next slice ends (when d
  // reaches exactly the loop's wake time), settling after each.
  void Advance(base::Duration d) {
    while (d > base::Duration::zero()) {
      const base::Duration step = std::min(d, kRenewWaitSlice);
      w_.clock.Advance(step);
      d -= step;
      Settle();
    }
  }

  int Attempts() {
    std::lock_guard lock(mu_);
    return static_cast<int>(times_.size());
  }
  base::Time AttemptTime(int n) {
    std::lock_guard lock(mu_);
    return times_.at(n);
  }
  double Draw(int n) {
    std::lock_guard lock(mu_);
    return draws_.at(n);
  }
  bool Returned() { return loop_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Expects no attempt until exactly wait from now, and one then.
  void ExpectNextAttemptAfter(base::Duration wait) {
    const int before = Attempts();
    const base::Time from = w_.clock.Now();
    w_.clock.Advance(wait - base::nanoseconds(1));
    EXPECT_EQ(w_.clock.Pending(), 1u) << "woke before " << base::FormatDuration(wait);
    Settle();
    EXPECT_EQ(Attempts(), before);
    w_.clock.Advance(base::nanoseconds(1));
    Settle();
    ASSERT_EQ(Attempts(), before + 1) << "no attempt after " << base::FormatDuration(wait);
    EXPECT_EQ(AttemptTime(before) - from, wait);
  }

  // Issues and accepts a fresh certificate, as a successful renewal does.
  base::Error Renewed(const testing::IssueOptions& issue = {}, int64_t renewAfterMs = 0) {
    auto chain = w_.pki->Issue(w_.Pub(), kRenewID, issue);
    if (!chain) return chain.error();
    certResponse resp{.id = kRenewID, .renewAfter = renewAfterMs};
    for (const auto& der : *chain) resp.chain.push_back(kep::EncodeB64u(der));
    return accept(*w_.dev, resp, w_.Pub(), std::string(kRenewID));
  }

  PkiWorld w_;
  std::function<base::Error(int)> outcome_;
  base::CancelFunc cancel_;
  std::future<base::Error> loop_;
  std::mutex mu_;
  std::vector<base::Time> times_;
  std::vector<double> draws_;
};

const base::Error kRefused = base::Error::New("connection refused");

TEST_F(RenewLoopTest, FirstRenewalAtRenewTimeThenBackoffDoublingToOneHour) {
  w_.EnrolDirect(kRenewID);
  const base::Time renewAt = w_.dev->RenewAfter();
  ASSERT_EQ(renewAt, w_.clock.Now() + 20 * kDay);
  Start([](int) { return kRefused; });

  Advance(20 * kDay - base::nanoseconds(1));
  EXPECT_EQ(Attempts(), 0);
  Advance(base::nanoseconds(1));
  ASSERT_EQ(Attempts(), 1);
  EXPECT_EQ(AttemptTime(0), renewAt);

  for (int64_t s : {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}) {
    ExpectNextAttemptAfter(base::seconds(s));
  }
  EXPECT_FALSE(Returned());
}

TEST_F(RenewLoopTest, JitterScalesEachWait) {
  w_.EnrolDirect(kRenewID);
  Start([](int) { return kRefused; }, /*r=*/0.0);
  Advance(20 * kDay);
  ASSERT_EQ(Attempts(), 1);
  for (int64_t s : {24, 48, 96, 192, 384, 768, 1536, 2880, 2880}) {
    ExpectNextAttemptAfter(base::seconds(s));
  }
}

TEST_F(RenewLoopTest, RandomJitterStaysWithinTwentyPercent) {
  w_.EnrolDirect(kRenewID);
  Start([](int) { return kRefused; }, std::nullopt);
  Advance(20 * kDay);
  ASSERT_EQ(Attempts(), 1);
  base::Duration backoff = kRenewInitialBackoff;
  for (int i = 0; i < 9; ++i) {
    // The wait follows from the loop's own drawing, so the clock can stop exactly at the wake
    // time: stepping past it would let the loop re-arm from a time the test does not see.
    const base::Duration jittered = jitterWith(backoff, Draw(i));
    EXPECT_GE(jittered, backoff * 8 / 10) << "attempt " << i;
    EXPECT_LT(jittered, backoff * 12 / 10) << "attempt " << i;
    ExpectNextAttemptAfter(std::min(jittered, kRenewWaitSlice));  // waits are sliced at 1 h
    backoff = std::min(backoff * 2, kRenewMaxBackoff);
  }
  EXPECT_NE(Draw(0), Draw(1)) << "a fresh drawing for every wait";
}

TEST_F(RenewLoopTest, LongerRetryAfterWinsButWaitsAreSlicedAtOneHour) {
  w_.EnrolDirect(kRenewID);
  auto retryAfter = [](int64_t seconds) {
    return base::Errorf("identity: renew: %w",
                        serverErrorValue({.Status = 429, .RetryAfter = base::seconds(seconds)}));
  };
  Start([&](int n) {
    switch (n) {
      case 0:
        return retryAfter(120);  // longer than 30 s: wins
      case 1:
        return retryAfter(10);  // shorter than 60 s: back-off wins
      case 2:
        return retryAfter(3 * 3600);  // cut to one hour
      default:
        return kRefused;
    }
  });
  Advance(20 * kDay);
  ASSERT_EQ(Attempts(), 1);
  ExpectNextAttemptAfter(base::seconds(120));
  ExpectNextAttemptAfter(base::seconds(60));
  ExpectNextAttemptAfter(base::hours(1));
  ExpectNextAttemptAfter(base::seconds(240));
}

TEST_F(RenewLoopTest, NoWaitPastTheOldNotAfter) {
  w_.EnrolDirect(kRenewID, {.lifetime = base::hours(3)});
  const base::Time notAfter = w_.dev->NotAfter();
  ASSERT_EQ(w_.dev->RenewAfter(), notAfter - base::hours(1));
  // The service asks for 50 minutes each time; the second wait is cut to the 10 minutes left.
  Start([](int) { return serverErrorValue({.Status = 503, .RetryAfter = base::minutes(50)}); });
  Advance(base::hours(2));
  ASSERT_EQ(Attempts(), 1);
  ExpectNextAttemptAfter(base::minutes(50));
  Advance(base::minutes(10) - base::nanoseconds(1));
  EXPECT_FALSE(Returned());
  Advance(base::nanoseconds(1));
  ASSERT_TRUE(Returned());
  base::Error err = loop_.get();
  EXPECT_EQ(err.Text(),
            base::Sprintf("identity: renew loop: certificate of %s expired at %s: identity: "
                          "device certificate expired",
                          kRenewID, base::FormatRFC3339(notAfter)));
  EXPECT_THAT(err, testing::IsError(ErrDeviceCertExpired));
  EXPECT_EQ(Attempts(), 2);
}

TEST_F(RenewLoopTest, SuccessWaitsForTheNewRenewTimeOrRetriesADueOneAfter30s) {
  w_.EnrolDirect(kRenewID);
  Start([&](int n) {
    if (n == 0) return Renewed();  // a fresh 30-day certificate
    if (n == 1) {
      // Already due: "renew_after" and NotBefore in the past.
      return Renewed({.not_before = w_.clock.Now() - base::hours(1)}, 1);
    }
    return kRefused;
  });
  Advance(20 * kDay);
  ASSERT_EQ(Attempts(), 1);
  EXPECT_EQ(w_.dev->RenewAfter(), w_.clock.Now() + 20 * kDay);
  Advance(20 * kDay - base::nanoseconds(1));
  EXPECT_EQ(Attempts(), 1);
  Advance(base::nanoseconds(1));
  ASSERT_EQ(Attempts(), 2);
  ASSERT_TRUE(NeedsRenew(*w_.dev, w_.clock.Now()));
  ExpectNextAttemptAfter(base::seconds(30));
  // The back-off started over after the success.
  ExpectNextAttemptAfter(base::seconds(30));
  ExpectNextAttemptAfter(base::seconds(60));
}

TEST_F(RenewLoopTest, EphemeralCertificateIsNeverRenewed) {
  w_.EnrolDirect(kRenewID, {.lifetime = base::hours(3) + base::minutes(30)}, /*ephemeral=*/true);
  const base::Time notAfter = w_.dev->NotAfter();
  Start([](int) { return base::Error(); });
  Advance(base::hours(3) + base::minutes(30) - base::nanoseconds(1));
  EXPECT_FALSE(Returned());
  Advance(base::nanoseconds(1));
  ASSERT_TRUE(Returned());
  base::Error err = loop_.get();
  EXPECT_THAT(err, testing::IsError(ErrDeviceCertExpired));
  EXPECT_EQ(w_.clock.Now(), notAfter);
  EXPECT_EQ(Attempts(), 0);
}

TEST_F(RenewLoopTest, ResetIsNoticedWithinTheHour) {
  w_.EnrolDirect(kRenewID);
  Start([](int) { return kRefused; });
  Advance(base::hours(5));
  ASSERT_FALSE(w_.dev->Reset());
  Advance(base::hours(1) - base::nanoseconds(1));
  EXPECT_FALSE(Returned());
  Advance(base::nanoseconds(1));
  ASSERT_TRUE(Returned());
  base::Error err = loop_.get();
  EXPECT_EQ(err.Text(), "identity: renew loop: identity: device is not enrolled");
  EXPECT_THAT(err, testing::IsError(ErrNotEnrolled));
  EXPECT_EQ(Attempts(), 0);
}

TEST_F(RenewLoopTest, EndsWithTheContext) {
  // Not enrolled: at once.
  EXPECT_THAT(renewLoop(*w_.dev, base::Context(), nullptr, nullptr),
              testing::IsError(ErrNotEnrolled));

  w_.EnrolDirect(kRenewID);
  // Cancelled during a renewal attempt: the context's error, no back-off.
  Start([&](int) {
    cancel_();
    return kRefused;
  });
  Advance(20 * kDay);
  ASSERT_TRUE(Returned());
  EXPECT_THAT(loop_.get(), testing::IsError(base::Canceled));
}

TEST_F(RenewLoopTest, EndsWithTheContextWhileWaiting) {
  w_.EnrolDirect(kRenewID);
  Start([](int) { return kRefused; });
  cancel_();
  EXPECT_THAT(loop_.get(), testing::IsError(base::Canceled));
  EXPECT_EQ(Attempts(), 0);
}

// ---- The loops against the fake PKI

TEST_F(RenewLoopTest, RenewLoopSignedRenewsAndHonoursRetryAfter) {
  w_.EnrolDirect(kRenewID);
  const base::Time renewAt = w_.dev->RenewAfter();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel_ = cancel;
  loop_ = std::async(std::launch::async,
                     [this, c = ctx] { return RenewLoopSigned(*w_.dev, c, &*w_.client, w_.url); });
  Settle();
  w_.pki->Script(testing::kPkiRenewPath,
                 {.answer = PkiAnswer::Error(429, "rate_limited", "later", "120")});
  Advance(20 * kDay);
  ASSERT_TRUE(w_.pki->WaitForCount(testing::kPkiRenewPath, 1));
  Settle();
  EXPECT_EQ(w_.dev->RenewAfter(), renewAt);  // refused: nothing changed

  // 120 s, not the 30 s back-off.
  w_.clock.Advance(base::seconds(120) - base::nanoseconds(1));
  EXPECT_EQ(w_.clock.Pending(), 1u);
  EXPECT_EQ(w_.pki->Count(testing::kPkiRenewPath), 1u);
  w_.clock.Advance(base::nanoseconds(1));
  ASSERT_TRUE(w_.pki->WaitForCount(testing::kPkiRenewPath, 2));
  Settle();
  EXPECT_EQ(w_.dev->ID(), kRenewID);
  EXPECT_EQ(w_.dev->NotAfter(), w_.clock.Now() + 30 * kDay);
  EXPECT_EQ(w_.dev->RenewAfter(), w_.clock.Now() + 20 * kDay);
  EXPECT_EQ(w_.pki->Count(testing::kPkiChallengePath), 2u);
  EXPECT_FALSE(Returned());
}

TEST_F(RenewLoopTest, RenewLoopRenewsOverMutualTLS) {
  w_.EnrolDirect(kRenewID);
  const base::Time notAfter = w_.dev->NotAfter();
  auto edge = EdgeClient(w_.dev, "127.0.0.1", nullptr);
  ASSERT_TRUE(edge) << edge.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel_ = cancel;
  loop_ = std::async(std::launch::async, [this, c = ctx, client = &*edge] {
    return RenewLoop(*w_.dev, c, client, w_.url);
  });
  Settle();
  Advance(20 * kDay - base::hours(1));
  w_.clock.Advance(base::hours(1));
  ASSERT_TRUE(w_.pki->WaitForCount(testing::kPkiRenewPath, 1));
  // The edge client's own time-outs run on the device's clock too, so wait for the certificate
  // rather than for the loop's timer.
  for (int i = 0; i < 5000 && w_.dev->NotAfter() == notAfter; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(w_.dev->NotAfter(), w_.clock.Now() + 30 * kDay);
  auto reqs = w_.pki->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].client_certificate);
  cancel_();
  EXPECT_THAT(loop_.get(), testing::IsError(base::Canceled));
}

}  // namespace
}  // namespace kestrova::identity
