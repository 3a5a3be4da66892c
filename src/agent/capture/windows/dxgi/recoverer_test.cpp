#include "agent/capture/windows/dxgi/recoverer.h"

#include <gtest/gtest.h>

#include "agent/capture/windows/dxgi/fake.h"
#include "base/format.h"
#include "testing/error_matchers.h"

namespace kestrova::dxgi {
namespace {

using std::chrono::milliseconds;

TEST(HRESULT, TextsAndMatching) {
  EXPECT_EQ(HRESULTText(0x887A0027), "DXGI_ERROR_WAIT_TIMEOUT (0x887A0027)");
  EXPECT_EQ(HRESULTText(0x80004005), "HRESULT 0x80004005");
  EXPECT_EQ(HRESULTText(S_OK), "S_OK (0x00000000)");
  EXPECT_TRUE(Failed(E_ACCESSDENIED));
  EXPECT_FALSE(Failed(S_OK));

  auto reset = mapHRESULT("Map", DXGI_ERROR_DEVICE_RESET);
  EXPECT_EQ(reset.Text(), "dxgi: Map: capture: device lost: DXGI_ERROR_DEVICE_RESET (0x887A0007)");
  EXPECT_THAT(reset, testing::IsError(capture::ErrDeviceLost));
  EXPECT_TRUE(MatchesHRESULT(reset, DXGI_ERROR_DEVICE_RESET));
  EXPECT_FALSE(MatchesHRESULT(reset, DXGI_ERROR_DEVICE_REMOVED));

  auto denied = mapHRESULT("Map", E_ACCESSDENIED);
  EXPECT_THAT(denied, testing::IsError(capture::ErrDesktopSwitched));

  auto drawing = mapHRESULT("Map", DXGI_ERROR_WAS_STILL_DRAWING);
  EXPECT_EQ(drawing.Text(), "dxgi: Map: DXGI_ERROR_WAS_STILL_DRAWING (0x887A000A)");
  EXPECT_FALSE(base::Is(drawing, capture::ErrDeviceLost));
  EXPECT_FALSE(base::Is(drawing, capture::ErrDesktopSwitched));
  EXPECT_TRUE(MatchesHRESULT(base::Errorf("outer: %w", drawing), DXGI_ERROR_WAS_STILL_DRAWING));
}

// A recoverer over the fake whose sleeps advance the fake clock and are recorded.
struct RecovererRig {
  base::FakeClock clock;
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  FakeOutputs outs{script};
  std::vector<base::Duration> sleeps;
  // When set, every open fails with it instead of asking the fake.
  base::Error openError;
  int opens = 0;
  recoverer rec{[this](const base::Context&) -> base::Result<std::unique_ptr<duplication>> {
                  opens++;
                  if (openError) return base::Fail(openError);
                  auto [r, d] = outs.duplicate(OutputInfo{});
                  if (!d) return base::Fail(d.error());
                  return std::move(*d);
                },
                clock};
  RecovererRig() {
    rec.sleep = [this](const base::Context& ctx, base::Duration d) -> base::Error {
      sleeps.push_back(d);
      clock.Advance(d);
      return ctx.Err();
    };
  }
  void Queue(HRESULT r, int n = 1) {
    for (int i = 0; i < n; i++) script->acquires.push_back(FakeAcquire{.result = r});
  }
  base::Time Deadline(base::Duration d) { return clock.Now() + d; }
};

TEST(Recoverer, DenyHoldOffDoublesUpTo2s) {
  RecovererRig rig;
  const int64_t want[] = {100, 200, 400, 800, 1600, 2000, 2000};
  for (int64_t ms : want) {
    rig.rec.noteDenied();
    EXPECT_EQ(rig.rec.denyDelay, milliseconds(ms));
    EXPECT_TRUE(rig.rec.denied);
  }
}

TEST(Recoverer, EnsureOpenRetriesPlainFailuresWithBackoff) {
  RecovererRig rig;
  rig.openError = HRESULTError(DXGI_ERROR_UNSUPPORTED);
  auto err = rig.rec.ensureOpen(base::Context::Background());
  EXPECT_EQ(err.Text(),
            "dxgi: open duplication failed after 6 attempts: DXGI_ERROR_UNSUPPORTED (0x887A0004)");
  EXPECT_EQ(rig.opens, 6);
  base::Duration total{};
  for (auto d : rig.sleeps) total += d;
  EXPECT_EQ(total, milliseconds(310));
  EXPECT_EQ(rig.rec.stats.OpenFailures, 6);

  RecovererRig final;
  final.openError = base::Errorf("gone: %w", capture::ErrUnavailable);
  EXPECT_THAT(final.rec.ensureOpen(base::Context::Background()),
              testing::IsError(capture::ErrUnavailable));
  EXPECT_EQ(final.opens, 1);

  RecovererRig retry;  // unavailable but marked retryable: retried
  retry.openError = base::Errorf("not found: %w: %w", capture::ErrUnavailable, ErrRetryable);
  (void)retry.rec.ensureOpen(base::Context::Background());
  EXPECT_EQ(retry.opens, 6);

  RecovererRig ok;
  EXPECT_FALSE(ok.rec.ensureOpen(base::Context::Background()));
  EXPECT_TRUE(ok.rec.open());
  EXPECT_EQ(ok.rec.stats.Opens, 1);
}

TEST(Recoverer, AccessDeniedHoldsOffOpens) {
  RecovererRig rig;
  rig.openError = HRESULTError(E_ACCESSDENIED);
  auto err = rig.rec.ensureOpenBy(base::Context::Background(), rig.Deadline(milliseconds(500)));
  EXPECT_THAT(err, testing::IsError(capture::ErrDesktopSwitched));
  EXPECT_TRUE(MatchesHRESULT(err, E_ACCESSDENIED));
  EXPECT_EQ(rig.opens, 1);
  EXPECT_TRUE(rig.sleeps.empty());

  err = rig.rec.ensureOpenBy(base::Context::Background(), rig.Deadline(milliseconds(40)));
  EXPECT_EQ(err.Text(), "capture: desktop switched: secure desktop, next attempt in 100ms");
  EXPECT_EQ(rig.opens, 1);
  // The call waited out its own deadline, no more.
  ASSERT_EQ(rig.sleeps.size(), 1u);
  EXPECT_EQ(rig.sleeps[0], milliseconds(40));

  // Once the desktop is back, the next open after the hold-off succeeds and clears the state.
  rig.openError = {};
  EXPECT_FALSE(rig.rec.ensureOpenBy(base::Context::Background(), rig.Deadline(milliseconds(500))));
  EXPECT_FALSE(rig.rec.denied);
  EXPECT_EQ(rig.opens, 2);
}

TEST(Recoverer, AccessLostRecoveriesAreBoundedPerCall) {
  RecovererRig rig;
  ASSERT_FALSE(rig.rec.ensureOpen(base::Context::Background()));
  rig.Queue(DXGI_ERROR_ACCESS_LOST, 7);
  rig.rec.beginCall();
  auto err = rig.rec.acquireBy(base::Context::Background(), 10, rig.Deadline(milliseconds(100)));
  EXPECT_EQ(err.Text(),
            "dxgi: gave up after 6 recoveries in one call: DXGI_ERROR_ACCESS_LOST (0x887A0026)");
  EXPECT_EQ(rig.rec.stats.AccessLost, 7);

  RecovererRig six;
  ASSERT_FALSE(six.rec.ensureOpen(base::Context::Background()));
  six.Queue(DXGI_ERROR_ACCESS_LOST, 6);
  six.Queue(S_OK);
  six.rec.beginCall();
  EXPECT_FALSE(six.rec.acquireBy(base::Context::Background(), 10, six.Deadline(milliseconds(100))));
  EXPECT_TRUE(six.rec.held);
  EXPECT_EQ(six.rec.stats.Opens, 7);
  EXPECT_FALSE(six.rec.done());
}

TEST(Recoverer, InvalidCallReleasesFirstThenDrops) {
  RecovererRig rig;
  ASSERT_FALSE(rig.rec.ensureOpen(base::Context::Background()));
  rig.Queue(DXGI_ERROR_INVALID_CALL, 2);
  rig.Queue(S_OK);
  rig.rec.beginCall();
  EXPECT_FALSE(rig.rec.acquireBy(base::Context::Background(), 10, rig.Deadline(milliseconds(100))));
  EXPECT_EQ(rig.script->releaseCalls, 1);  // after the first
  EXPECT_EQ(rig.script->dropped, 1);       // the second dropped the duplication
  EXPECT_EQ(rig.opens, 2);                 // and it was reopened within the call
  EXPECT_EQ(rig.rec.stats.InvalidCall, 2);
}

TEST(Recoverer, AcquireResultTable) {
  struct Case {
    HRESULT r;
    const base::Error* sentinel;
    const char* text;
    bool dropped;
  } cases[] = {
      {DXGI_ERROR_WAIT_TIMEOUT, &capture::ErrNoChange, "capture: no change", false},
      {E_ACCESSDENIED, &capture::ErrDesktopSwitched,
       "capture: desktop switched: AcquireNextFrame: E_ACCESSDENIED (0x80070005)", true},
      {DXGI_ERROR_DEVICE_REMOVED, &capture::ErrDeviceLost,
       "capture: device lost: AcquireNextFrame: DXGI_ERROR_DEVICE_REMOVED (0x887A0005)", true},
      {0x80004005, nullptr, "dxgi: AcquireNextFrame: HRESULT 0x80004005", true},
  };
  for (const auto& c : cases) {
    RecovererRig rig;
    ASSERT_FALSE(rig.rec.ensureOpen(base::Context::Background()));
    rig.Queue(c.r);
    rig.rec.beginCall();
    auto err = rig.rec.acquireBy(base::Context::Background(), 10, rig.Deadline(milliseconds(100)));
    EXPECT_EQ(err.Text(), c.text);
    if (c.sentinel) {
      EXPECT_THAT(err, testing::IsError(*c.sentinel)) << c.text;
    }
    EXPECT_EQ(rig.rec.open(), !c.dropped) << c.text;
  }
}

TEST(Recoverer, ReleaseResults) {
  struct Case {
    HRESULT r;
    const base::Error* sentinel;  // null: done succeeds
  } cases[] = {{S_OK, nullptr},
               {DXGI_ERROR_ACCESS_LOST, nullptr},
               {DXGI_ERROR_DEVICE_RESET, &capture::ErrDeviceLost},
               {E_ACCESSDENIED, &capture::ErrDesktopSwitched},
               {DXGI_ERROR_INVALID_CALL, nullptr}};
  for (const auto& c : cases) {
    RecovererRig rig;
    ASSERT_FALSE(rig.rec.ensureOpen(base::Context::Background()));
    rig.Queue(S_OK);
    rig.script->releases.push_back(c.r);
    rig.rec.beginCall();
    ASSERT_FALSE(
        rig.rec.acquireBy(base::Context::Background(), 10, rig.Deadline(milliseconds(10))));
    auto err = rig.rec.done();
    if (c.sentinel) {
      EXPECT_THAT(err, testing::IsError(*c.sentinel)) << HRESULTText(c.r);
    } else {
      EXPECT_FALSE(err) << HRESULTText(c.r);
    }
    EXPECT_EQ(rig.rec.open(), c.r == S_OK) << HRESULTText(c.r);
  }
}

TEST(Recoverer, FiveSecondsOfFailedReopensEndUnavailable) {
  RecovererRig rig;
  rig.openError = HRESULTError(DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
  const base::Time start = rig.clock.Now();
  base::Error err;
  int calls = 0;
  for (; calls < 1000; calls++) {
    rig.rec.beginCall();
    err = rig.rec.acquireBy(base::Context::Background(), 50, rig.Deadline(milliseconds(100)));
    if (err != capture::ErrNoChange) break;
  }
  EXPECT_THAT(err, testing::IsError(capture::ErrUnavailable));
  EXPECT_TRUE(MatchesHRESULT(err, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE));
  EXPECT_GE(rig.clock.Now() - start, std::chrono::seconds(5));
  EXPECT_LT(rig.clock.Now() - start, std::chrono::milliseconds(5600));
  EXPECT_NE(err.Text().find("dxgi: open duplication kept failing for 5."), std::string::npos)
      << err.Text();
}

TEST(Recoverer, CancelledContextEndsBackoff) {
  RecovererRig rig;
  rig.openError = HRESULTError(DXGI_ERROR_UNSUPPORTED);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rig.rec.sleep = [&](const base::Context& c, base::Duration) -> base::Error {
    cancel();
    return c.Err();
  };
  auto err = rig.rec.ensureOpen(ctx);
  EXPECT_EQ(err.Text(), "dxgi: open duplication backoff: context canceled");
  EXPECT_THAT(err, testing::IsError(base::Canceled));
}

}  // namespace
}  // namespace kestrova::dxgi
