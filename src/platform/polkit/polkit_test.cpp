#include "platform/polkit/polkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/task.h"
#include "platform/polkit/fake_server.h"
#include "testing/error_matchers.h"

namespace kestrova::polkit {
namespace {

constexpr std::string_view kAction = "org.kestrova.confirm-user";

class PolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(addr, nullptr) << "the dbus fixture sets DBUS_SESSION_BUS_ADDRESS";
    address_ = addr;
    auto srv = FakeAuthorityServer::Start(address_);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    srv_->SetActions({"org.example.other", std::string(kAction)});
    authority_ = BusAuthority(address_, srv_->BusName());
  }

  std::string address_;
  std::unique_ptr<FakeAuthorityServer> srv_;
  std::shared_ptr<Authority> authority_;
  base::Context ctx_;
};

TEST_F(PolkitTest, KnowsOnlyListedActions) {
  EXPECT_THAT(authority_->KnowsAction(ctx_, kAction), testing::HoldsValue(true));
  EXPECT_THAT(authority_->KnowsAction(ctx_, "org.kestrova.other"), testing::HoldsValue(false));
  srv_->SetActions({});
  EXPECT_THAT(authority_->KnowsAction(ctx_, kAction), testing::HoldsValue(false));
}

TEST_F(PolkitTest, ChecksThisProcessWithUserInteraction) {
  EXPECT_THAT(authority_->CheckAuthorization(ctx_, kAction), testing::HoldsValue(true));
  srv_->SetAnswer(FakeAuthorityServer::Answer::kDenied);
  EXPECT_THAT(authority_->CheckAuthorization(ctx_, kAction), testing::HoldsValue(false));
  auto checks = srv_->Checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].subject_kind, "unix-process");
  EXPECT_EQ(checks[0].pid, static_cast<uint32_t>(getpid()));
  EXPECT_GT(checks[0].start_time, 0u);
  EXPECT_EQ(checks[0].action, kAction);
  EXPECT_EQ(checks[0].flags, 1u);
  EXPECT_TRUE(checks[0].cancellation_id.starts_with("kestrova-"));
  EXPECT_NE(checks[0].cancellation_id, checks[1].cancellation_id);
}

TEST_F(PolkitTest, AFailingAuthorityIsAnErrorButNotUnavailable) {
  srv_->SetAnswer(FakeAuthorityServer::Answer::kError);
  auto r = authority_->CheckAuthorization(ctx_, kAction);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("polkit: CheckAuthorization: ")) << r.error().Text();
  EXPECT_FALSE(base::Is(r.error(), ErrUnavailable));
}

TEST_F(PolkitTest, EndOfContextWithdrawsTheCheck) {
  srv_->SetAnswer(FakeAuthorityServer::Answer::kHold);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go([&, cancel = cancel](const base::Context&) {
    if (srv_->WaitForChecks(1)) cancel();
    return base::Error{};
  });
  auto r = authority_->CheckAuthorization(ctx, kAction);
  EXPECT_OK(tasks.Wait());
  ASSERT_FALSE(r);
  EXPECT_THAT(r, testing::IsError(base::Canceled));
  auto checks = srv_->Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(srv_->Cancels(), std::vector<std::string>{checks[0].cancellation_id});
  // A context that has already ended asks nothing.
  EXPECT_THAT(authority_->CheckAuthorization(ctx, kAction), testing::IsError(base::Canceled));
  EXPECT_EQ(srv_->Checks().size(), 1u);
}

TEST_F(PolkitTest, NoAuthorityIsUnavailable) {
  auto nobody = BusAuthority(address_, "org.kestrova.test.NoSuchAuthority");
  EXPECT_THAT(nobody->KnowsAction(ctx_, kAction), testing::IsError(ErrUnavailable));
  EXPECT_THAT(nobody->CheckAuthorization(ctx_, kAction), testing::IsError(ErrUnavailable));
  auto noBus = BusAuthority("unix:path=/nonexistent/kestrova-bus", std::string(kSystemAuthority));
  EXPECT_THAT(noBus->KnowsAction(ctx_, kAction), testing::IsError(ErrUnavailable));
}

}  // namespace
}  // namespace kestrova::polkit
