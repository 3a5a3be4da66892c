#include "desktop/service/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "desktop/service/client_internal.h"
#include "desktop/service/testutil_test.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

using internal::ClientCore;
using kestrova::testing::IsError;
using ::testing::ElementsAre;
using testutil::PipePair;

const base::Error kNoPipe = base::Error::New("connect: no such file or directory");

// The service end of one dialled connection.
struct ServiceEnd {
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<Reader> r;
  std::unique_ptr<Writer> w;
  Client* client = nullptr;  // owned by the link
};

// A dial that connects to a scripted service while up is set and fails otherwise.
class LinkTest : public ::testing::Test {
 protected:
  LinkConfig Config() {
    LinkConfig cfg;
    cfg.Dial = [this](const base::Context& ctx) -> base::Result<std::unique_ptr<Client>> {
      std::lock_guard lock(mu);
      ++dials;
      if (!up) return base::Fail(kNoPipe);
      auto [app, svc] = PipePair();
      auto end = std::make_unique<ServiceEnd>();
      end->pipe = std::move(svc);
      end->r = std::make_unique<Reader>(*end->pipe, Role::kApp);
      end->w = std::make_unique<Writer>(*end->pipe);
      // The answer waits in the socket until the client reads it.
      if (auto err = end->w->Write(Hello{kProtocolVersion, Role::kService})) return base::Fail(err);
      auto c = NewClient(ctx, std::move(app), base::Logger(), clock);
      if (!c) return c;
      auto hello = end->r->Read();
      if (!hello) return base::Fail(hello.error());
      end->client = c->get();
      ends.push_back(std::move(end));
      return c;
    };
    return cfg;
  }

  int Dials() {
    std::lock_guard lock(mu);
    return dials;
  }
  ServiceEnd& Last() {
    std::lock_guard lock(mu);
    return *ends.back();
  }

  // Everything the service sent before has been applied once this returns: a marker list of
  // monitors comes back through the client's read task.
  void Sync(ServiceEnd& e) {
    const uint32_t marker = ++markers;
    ASSERT_OK(e.w->Write(Monitors{{Monitor{0, 0, marker, 1, false}}}));
    ClientCore& c = internal::CoreOf(*e.client);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(c.mu);
        if (!c.monitors.empty() && c.monitors[0].W == marker) return;
        seen = c.changes;
      }
      ASSERT_TRUE(c.WaitChange(ctx, seen)) << "the client never applied the marker";
    }
  }

  // The service goes away: the client sees its pipe end.
  void Restart(ServiceEnd& e) {
    base::IgnoreError(e.pipe->Close(), "the service restarts");
    ASSERT_TRUE(e.client->Done().WaitFor(base::seconds(10)));
  }

  base::FakeClock clock;
  std::mutex mu;
  bool up = true;
  int dials = 0;
  uint32_t markers = 0;
  std::vector<std::unique_ptr<ServiceEnd>> ends;
};

TEST_F(LinkTest, NoServicePausesTenSecondsBetweenDials) {
  up = false;
  Link link(Config(), clock);
  auto first = link.Open({}, {});
  EXPECT_THAT(first, IsError(ErrNotAvailable));
  EXPECT_THAT(first, IsError(kNoPipe));
  EXPECT_EQ(first.error().Text(), "service: not available: connect: no such file or directory");
  EXPECT_EQ(Dials(), 1);

  clock.Advance(base::seconds(2));
  auto paused = link.Open({}, {});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Text(), "service: not available") << "plain, without the dial's error";
  EXPECT_THAT(link.SAS(), IsError(ErrNotAvailable));
  EXPECT_FALSE(link.Available());
  EXPECT_EQ(Dials(), 1);

  clock.Advance(base::seconds(8));
  EXPECT_THAT(link.Open({}, {}), IsError(kNoPipe));
  EXPECT_EQ(Dials(), 2);
}

TEST_F(LinkTest, RedialsAtOnceAfterALossThenAfterHalfASecondThenEveryTenSeconds) {
  Link link(Config(), clock);
  ASSERT_OK(link.Open({}, {}));
  ASSERT_OK(link.Open({}, {}));
  EXPECT_EQ(Dials(), 1) << "a live client is reused";

  Restart(Last());
  {
    std::lock_guard lock(mu);
    up = false;
  }
  EXPECT_THAT(link.SAS(), IsError(kNoPipe));
  EXPECT_EQ(Dials(), 2) << "the loss is redialled at once";

  clock.Advance(base::milliseconds(499));
  EXPECT_EQ(link.Open({}, {}).error().Text(), "service: not available");
  EXPECT_EQ(Dials(), 2);
  clock.Advance(base::milliseconds(1));
  EXPECT_THAT(link.Open({}, {}), IsError(kNoPipe));
  EXPECT_EQ(Dials(), 3);

  clock.Advance(base::milliseconds(9999));
  EXPECT_FALSE(link.Available());
  EXPECT_EQ(Dials(), 3);
  {
    std::lock_guard lock(mu);
    up = true;
  }
  clock.Advance(base::milliseconds(1));
  EXPECT_TRUE(link.Available());
  EXPECT_EQ(Dials(), 4);
}

TEST_F(LinkTest, QueuesKeepOneEmergencyAndSixteenApprovals) {
  Link link(Config(), clock);
  ASSERT_TRUE(link.Available());
  ServiceEnd& e = Last();
  ASSERT_OK(e.w->Write(Emergency{}));
  ASSERT_OK(e.w->Write(Emergency{}));
  // Request 0 is current on a fresh client.
  const ApprovalState answers[] = {ApprovalState::kApprove, ApprovalState::kDeny,
                                   ApprovalState::kTimeout, ApprovalState::kExpire};
  for (int k = 0; k < 17; ++k) {
    ASSERT_OK(e.w->Write(Approval{answers[k % 4], 0}));
  }
  Sync(e);
  EXPECT_EQ(link.Emergency().Len(), 1u);
  EXPECT_EQ(link.Emergency().Cap(), 1u);
  ASSERT_EQ(link.Approvals().Len(), 16u);
  std::vector<std::string> got;
  for (int k = 0; k < 5; ++k) got.push_back(*link.Approvals().TryRecv());
  EXPECT_THAT(got, ElementsAre("approve", "deny", "timeout", "expire", "approve"));

  // The queues outlive the connection.
  ASSERT_TRUE(link.Emergency().TryRecv());
  Restart(e);
  ASSERT_TRUE(link.Available());
  ASSERT_OK(Last().w->Write(Emergency{}));
  Sync(Last());
  EXPECT_EQ(link.Emergency().Len(), 1u);
  EXPECT_FALSE(link.Emergency().Closed());
}

TEST_F(LinkTest, CloseThenOpenDialsANewConnection) {
  Link link(Config(), clock);
  ASSERT_OK(link.Open({}, {}));
  ServiceEnd& first = Last();
  ASSERT_OK(link.Close());
  EXPECT_THAT(first.r->Read(), IsError(net::ErrEOF)) << "the pipe is closed";
  ASSERT_OK(link.Close());
  ASSERT_OK(link.Open({}, {}));
  EXPECT_EQ(Dials(), 2);
}

TEST_F(LinkTest, OpenSendsTheLanguageOnlyWhenKnown) {
  for (auto [given, sent] : {std::pair{2, Lang::kEnglish}, std::pair{1, Lang::kRussian}}) {
    SCOPED_TRACE(given);
    LinkConfig cfg = Config();
    cfg.Lang = [given] { return static_cast<Lang>(given); };
    Link link(std::move(cfg), clock);
    auto views = link.Open([] { return true; }, {});
    ASSERT_OK(views);
    ASSERT_TRUE(views->Capturer);
    ASSERT_TRUE(views->Injector);
    ServiceEnd& e = Last();
    auto fut = std::async(std::launch::async, [&] { return views->Capturer->Start(0); });
    auto arm = e.r->Read();
    ASSERT_OK(arm);
    ASSERT_TRUE(std::holds_alternative<Arm>(*arm));
    EXPECT_EQ(std::get<Arm>(*arm).Lang, sent);
    auto req = e.r->Read();
    ASSERT_OK(req);
    ASSERT_OK(e.w->Write(SecureState{SecureStateValue::kSecureRefused,
                                     std::get<SecureRequest>(*req).ID, LeaveReason::kNone}));
    EXPECT_THAT(fut.get(), IsError(capture::ErrDesktopSwitched));
    // The capturer keeps its connection even after the link lets go of it.
    ASSERT_OK(link.Close());
    EXPECT_THAT(views->Injector->ReleaseAll(), IsError(ErrClosed));
  }
}

TEST_F(LinkTest, SASGoesThroughTheClientsRule) {
  Link link(Config(), clock);
  EXPECT_THAT(link.SAS(), IsError(ErrSASNotAllowed));
  EXPECT_EQ(Dials(), 1);
}

// A reachable service does not make Ctrl+Alt+Del possible on a system that has none: the host
// offers it to viewers only where the link says it can be sent.
TEST_F(LinkTest, ThisSystemsLinkCanNeverSendCtrlAltDel) {
  Link link(Config(), clock);
  ASSERT_TRUE(link.Available());
  EXPECT_FALSE(link.SASSupported());
  EXPECT_EQ(Dials(), 1) << "the answer needs no dial of its own";
}

TEST_F(LinkTest, InstalledAsksTheProbe) {
  for (bool want : {true, false}) {
    LinkConfig cfg = Config();
    cfg.InstallProbe = [want] { return want; };
    Link link(std::move(cfg), clock);
    EXPECT_EQ(link.Installed(), want);
  }
  EXPECT_EQ(Dials(), 0);
}

TEST_F(LinkTest, WithoutADialNothingIsAvailable) {
  Link link(LinkConfig{}, clock);
  EXPECT_EQ(link.Open({}, {}).error().Text(), "service: not available");
  EXPECT_FALSE(link.Available());
}

}  // namespace
}  // namespace kestrova::service
