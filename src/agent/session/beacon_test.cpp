#include "agent/session/beacon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kep/b64u.h"
#include "testing/error_matchers.h"

namespace kestrova::session {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every beacon as "phase route" (with the session's first byte when asked), and how
// long the context of each "end" had.
class FakeSink : public BeaconSink {
 public:
  explicit FakeSink(base::Clock& clock) : clock_(clock) {}

  base::Error SendBeacon(const base::Context& ctx, const kep::SessionBeacon& b) override {
    std::lock_guard lock(mu_);
    std::string line = b.Phase.String() + " " + b.Route.String();
    if (withSID_) line = std::to_string(b.SID.bytes.at(0)) + " " + line;
    got_.push_back(line);
    last_ = b;
    if (b.Phase == kep::BeaconPhaseEnd) {
      endBudget_ = ctx.Deadline() ? *ctx.Deadline() - clock_.Now() : base::Duration::max();
    }
    cv_.notify_all();
    if (throw_) throw std::runtime_error("sink exploded");
    return fail_ ? base::Error::New("app: beacon without a signaling client") : base::Error();
  }

  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
  }
  kep::SessionBeacon Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  base::Duration EndBudget() {
    std::lock_guard lock(mu_);
    return endBudget_;
  }
  void SetFail(bool f) { fail_ = f; }
  void SetThrow(bool t) { throw_ = t; }
  void WithSID() { withSID_ = true; }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  kep::SessionBeacon last_;
  base::Duration endBudget_{};
  std::atomic<bool> fail_{false}, throw_{false}, withSID_{false};
};

BeaconInfo SampleBeaconInfo(uint8_t first = 1) {
  BeaconInfo info;
  info.SID.fill(first);
  info.Role = kep::BeaconRoleHost;
  info.Mode = kep::BeaconModeScreen;
  info.Route = kep::BeaconRouteP2P;
  info.Client = kep::BeaconClient{"1.2.3", "linux"};
  return info;
}

// Moves the fake clock in steps, each once the reporter's task waits again.
void Step(base::FakeClock& clock, base::Duration d, int times = 1) {
  for (int i = 0; i < times; ++i) {
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(d);
  }
}

TEST(BeaconReporter, SendsStartAliveAtTheIntervalAndEnd) {
  base::FakeClock clock;
  FakeSink sink(clock);
  auto rep = NewBeaconReporter(&sink, base::seconds(30), SampleBeaconInfo(), clock);
  ASSERT_OK(rep);
  (*rep)->Start(base::Context::Background());
  ASSERT_TRUE(sink.WaitFor(1));
  // A 95 s session: alive at 30, 60 and 90 s.
  Step(clock, base::seconds(30), 3);
  ASSERT_TRUE(sink.WaitFor(4));
  Step(clock, base::seconds(5));
  (*rep)->Stop();
  EXPECT_THAT(sink.Got(),
              ElementsAre("start p2p", "alive p2p", "alive p2p", "alive p2p", "end p2p"));
  EXPECT_EQ(sink.EndBudget(), kBeaconEndTimeout);
  const kep::SessionBeacon last = sink.Last();
  EXPECT_EQ(last.SID.bytes, std::vector<uint8_t>(16, 1));
  EXPECT_EQ(last.Role, kep::BeaconRoleHost);
  EXPECT_EQ(last.Mode, kep::BeaconModeScreen);
  EXPECT_EQ(last.Client, (kep::BeaconClient{"1.2.3", "linux"}));
  EXPECT_OK(kep::MarshalMessage(last));

  // Never restarted.
  (*rep)->Start(base::Context::Background());
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(sink.Got().size(), 5u);
}

TEST(BeaconReporter, TheRouteOfLaterBeaconsFollowsSetRoute) {
  base::FakeClock clock;
  FakeSink sink(clock);
  auto rep = NewBeaconReporter(&sink, base::seconds(30), SampleBeaconInfo(), clock);
  ASSERT_OK(rep);
  (*rep)->Start(base::Context::Background());
  ASSERT_TRUE(sink.WaitFor(1));
  (*rep)->SetRoute(kep::BeaconRouteRelay);
  Step(clock, base::seconds(30));
  ASSERT_TRUE(sink.WaitFor(2));
  (*rep)->SetRoute(kep::BeaconRoute{"direct"});  // ignored
  (*rep)->SetRoute(kep::BeaconRoute{""});
  Step(clock, base::seconds(30));
  ASSERT_TRUE(sink.WaitFor(3));
  (*rep)->SetRoute(kep::BeaconRouteP2P);
  (*rep)->Stop();
  EXPECT_THAT(sink.Got(), ElementsAre("start p2p", "alive relay", "alive relay", "end p2p"));
}

TEST(BeaconReporter, EndsWithTheContextItWasStartedWith) {
  base::FakeClock clock;
  FakeSink sink(clock);
  auto rep = NewBeaconReporter(&sink, base::seconds(30), SampleBeaconInfo(), clock);
  ASSERT_OK(rep);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  (*rep)->Start(ctx);
  ASSERT_TRUE(sink.WaitFor(1));
  cancel();
  ASSERT_TRUE(sink.WaitFor(2));
  (*rep)->Stop();
  EXPECT_THAT(sink.Got(), ElementsAre("start p2p", "end p2p"));
  EXPECT_EQ(sink.EndBudget(), kBeaconEndTimeout);  // the end's context is a fresh one
}

TEST(BeaconReporter, NoIntervalNoBeaconsAndEndBeforeStartNeverStarts) {
  base::FakeClock clock;
  FakeSink sink(clock);
  for (base::Duration d : {base::Duration::zero(), base::Duration(base::seconds(-1))}) {
    auto rep = NewBeaconReporter(&sink, d, SampleBeaconInfo(), clock);
    ASSERT_OK(rep);
    (*rep)->Start(base::Context::Background());
    (*rep)->Stop();
    (*rep)->End();
  }
  auto rep = NewBeaconReporter(&sink, base::seconds(1), SampleBeaconInfo(), clock);
  ASSERT_OK(rep);
  (*rep)->End();
  (*rep)->Start(base::Context::Background());
  (*rep)->Stop();
  EXPECT_THAT(sink.Got(), IsEmpty());
}

TEST(BeaconReporter, RefusesAMissingSinkAndInvalidInfo) {
  base::FakeClock clock;
  FakeSink sink(clock);
  EXPECT_THAT(NewBeaconReporter(nullptr, base::seconds(1), SampleBeaconInfo(), clock).error(),
              IsError(ErrBeaconSinkNil));
  auto bad = SampleBeaconInfo();
  bad.Mode = kep::BeaconMode{"video"};
  auto r = NewBeaconReporter(&sink, base::seconds(1), bad, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("session: beacon info: "));
  bad = SampleBeaconInfo();
  bad.Client.Version = "";
  EXPECT_FALSE(NewBeaconReporter(&sink, base::seconds(1), bad, clock).has_value());
}

TEST(BeaconReporter, AFailingOrThrowingSinkChangesNothing) {
  base::FakeClock clock;
  FakeSink sink(clock);
  sink.SetFail(true);
  auto rep = NewBeaconReporter(&sink, base::seconds(10), SampleBeaconInfo(), clock);
  ASSERT_OK(rep);
  (*rep)->Start(base::Context::Background());
  ASSERT_TRUE(sink.WaitFor(1));
  sink.SetThrow(true);
  Step(clock, base::seconds(10));
  ASSERT_TRUE(sink.WaitFor(2));
  Step(clock, base::seconds(10));
  (*rep)->Stop();
  EXPECT_THAT(sink.Got(), ElementsAre("start p2p", "alive p2p", "alive p2p", "end p2p"));
}

std::string SIDText(uint8_t first) {
  kep::SessionID sid;
  sid.fill(first);
  return kep::EncodeB64u(sid);
}

Event Ev(const EventKind& kind, uint8_t first) {
  Event ev;
  ev.Kind = kind;
  ev.SID = SIDText(first);
  ev.PeerID = "peer";
  return ev;
}

struct FleetFixture : ::testing::Test {
  base::FakeClock clock;
  FakeSink sink{clock};
  std::atomic<int64_t> seconds{30};
  std::unique_ptr<BeaconFleet> fleet = std::make_unique<BeaconFleet>(
      &sink, [this] { return base::seconds(seconds.load()); }, kep::BeaconClient{"2.0.1", "linux"},
      clock);
};

TEST_F(FleetFixture, FollowsTheSessionsEvents) {
  sink.WithSID();
  Event acc = Ev(EventAccepted, 1);
  fleet->Observe(acc);
  Event relayOnly = Ev(EventAccepted, 2);
  relayOnly.RelayOnly = true;
  fleet->Observe(relayOnly);
  ASSERT_TRUE(sink.WaitFor(2));

  Event pair = Ev(EventTransport, 1);
  pair.Pair = rtc::Transport{"host", "relay", "udp"};
  fleet->Observe(pair);
  Event other = Ev(EventTransport, 2);
  other.Pair = rtc::Transport{"srflx", "host", "udp"};
  fleet->Observe(other);
  fleet->Observe(Ev(EventTransport, 1));  // no pair: nothing
  fleet->Observe(Ev(EventActive, 1));
  ASSERT_TRUE(clock.WaitForPending(2));
  clock.Advance(base::seconds(30));
  ASSERT_TRUE(sink.WaitFor(4));

  fleet->Observe(Ev(EventEnded, 1));
  ASSERT_TRUE(sink.WaitFor(5));
  fleet->Observe(Ev(EventEnded, 1));  // again: nothing
  fleet->Close();
  auto got = sink.Got();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_THAT(std::vector(got.begin(), got.begin() + 2),
              ::testing::UnorderedElementsAre("1 start p2p", "2 start relay"));
  EXPECT_THAT(std::vector(got.begin() + 2, got.begin() + 4),
              ::testing::UnorderedElementsAre("1 alive relay", "2 alive p2p"));
  EXPECT_EQ(got[4], "1 end relay");
  EXPECT_EQ(got[5], "2 end p2p");
  EXPECT_EQ(sink.Last().Client, (kep::BeaconClient{"2.0.1", "linux"}));
}

TEST_F(FleetFixture, ASecondAcceptedEndsTheOldReporterFirst) {
  fleet->Observe(Ev(EventAccepted, 1));
  ASSERT_TRUE(sink.WaitFor(1));
  fleet->Observe(Ev(EventAccepted, 1));
  ASSERT_TRUE(sink.WaitFor(3));
  fleet->Close();
  EXPECT_THAT(sink.Got(), ElementsAre("start p2p", "end p2p", "start p2p", "end p2p"));
}

TEST_F(FleetFixture, NoIntervalOrABadSessionIDMeansNoBeacons) {
  seconds = 0;
  fleet->Observe(Ev(EventAccepted, 1));
  Event pair = Ev(EventTransport, 1);
  pair.Pair = rtc::Transport{"relay", "relay", "udp"};
  fleet->Observe(pair);
  fleet->Observe(Ev(EventEnded, 1));
  seconds = 30;
  for (const std::string& bad :
       std::vector<std::string>{"", "short", SIDText(1) + "AA", std::string(22, '!')}) {
    Event ev = Ev(EventAccepted, 1);
    ev.SID = bad;
    fleet->Observe(ev);
  }
  fleet->Close();
  EXPECT_THAT(sink.Got(), IsEmpty());
}

TEST_F(FleetFixture, CloseWaitsForEveryEndAndStartsNothingAfterwards) {
  sink.WithSID();
  fleet->Observe(Ev(EventAccepted, 1));
  fleet->Observe(Ev(EventAccepted, 2));
  fleet->Observe(Ev(EventAccepted, 3));
  ASSERT_TRUE(sink.WaitFor(3));
  fleet->Observe(Ev(EventEnded, 3));  // ended, maybe not yet joined
  fleet->Close();
  auto got = sink.Got();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_THAT(std::vector(got.begin() + 3, got.end()),
              ::testing::UnorderedElementsAre("1 end p2p", "2 end p2p", "3 end p2p"));
  fleet->Observe(Ev(EventAccepted, 4));
  fleet->Close();
  fleet.reset();
  EXPECT_EQ(sink.Got().size(), 6u);
}

TEST_F(FleetFixture, EndedReportersAreJoinedByTheDestructor) {
  fleet->Observe(Ev(EventAccepted, 1));
  ASSERT_TRUE(sink.WaitFor(1));
  fleet->Observe(Ev(EventEnded, 1));
  fleet.reset();
  EXPECT_THAT(sink.Got(), ElementsAre("start p2p", "end p2p"));
}

TEST(BeaconClientOf, TakesTheVersionAndPlatformBeaconsAccept) {
  struct Case {
    const char* version;
    const char* platform;
    kep::BeaconClient want;
  };
  const Case cases[] = {
      {"1.4.2", "linux", {"1.4.2", "linux"}},
      {"v1.4.2-rc.1+build.7", "Linux", {"1.4.2", "linux"}},
      {"Kestrova 10.0.0.", "WINDOWS", {"10.0.0", "windows"}},
      {"1.4", "macos", {"0.0.0", "macos"}},
      {"1.4.2.9", "android", {"0.0.0", "android"}},
      {"01.2.3", "web", {"0.0.0", "web"}},
      {"12345.0.0", "linux", {"0.0.0", "linux"}},
      {"", "", {"0.0.0", "other"}},
      {"dev", "freebsd", {"0.0.0", "other"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BeaconClientOf(c.version, c.platform), c.want) << c.version << " " << c.platform;
  }
}

TEST(ChainEvents, CallsBothInOrderEachWithItsOwnCopy) {
  std::vector<std::string> seen;
  auto first = [&](const Event& ev) {
    seen.push_back("first " + ev.Kind.String());
    const_cast<Event&>(ev).Kind = EventEnded;  // a handler that scribbles on its copy
    throw std::runtime_error("first fails");
  };
  auto second = [&](const Event& ev) { seen.push_back("second " + ev.Kind.String()); };
  Event ev;
  ev.Kind = EventAccepted;
  ChainEvents(first, second)(ev);
  EXPECT_THAT(seen, ElementsAre("first accepted", "second accepted"));
  EXPECT_EQ(ev.Kind, EventAccepted);

  seen.clear();
  ChainEvents({}, second)(ev);
  ChainEvents(second, {})(ev);
  EXPECT_THAT(seen, ElementsAre("second accepted", "second accepted"));
  EXPECT_FALSE(ChainEvents({}, {}));
}

}  // namespace
}  // namespace kestrova::session
