#include "desktop/accountauth/accountauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "agent/settings/settings.h"
#include "base/task.h"
#include "desktop/accountauth/fake.h"
#include "identity/keystore/fake.h"
#include "platform/polkit/fake_server.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::accountauth {
namespace {

using polkit::FakeAuthorityServer;

TEST(LinkMessageTest, PutsTheLabelInUnchanged) {
  EXPECT_EQ(LinkMessage("ada@example.org"),
            "Link this computer to the Kestrova account ada@example.org? Connecting to it still "
            "needs your confirmation.");
  EXPECT_EQ(LinkMessage(""),
            "Link this computer to the Kestrova account ? Connecting to it still needs your "
            "confirmation.");
  EXPECT_EQ(LinkMessage(" \"x\" "),
            "Link this computer to the Kestrova account  \"x\" ? Connecting to it still needs "
            "your confirmation.");
}

TEST(VerifyLinkTest, Outcomes) {
  base::Context ctx;
  EXPECT_EQ(VerifyLink(nullptr)(ctx, "a@b"), ErrNoCheck);

  auto check = std::make_shared<FakeUserCheck>();
  auto verify = VerifyLink(check);
  EXPECT_OK(verify(ctx, "a@b"));
  EXPECT_EQ(check->Messages(), std::vector<std::string>{LinkMessage("a@b")});

  struct Case {
    std::string name;
    bool available;
    base::Error availableErr, verifyErr, want;
  };
  for (const auto& c : std::vector<Case>{
           {"no check on this computer", false, {}, {}, ErrNoCheck},
           {"availability fails", true, base::Error::New("bus broke"), {}, ErrNoCheck},
           {"refused",
            true,
            {},
            base::Errorf("%w (not authorized)", ErrNotConfirmed),
            ErrNotConfirmed},
           {"check vanished meanwhile", true, {}, base::Errorf("%w: gone", ErrNoCheck), ErrNoCheck},
           {"token ended", true, {}, base::Canceled, ErrNotConfirmed},
           {"other failure", true, {}, base::Error::New("polkit: broken"), ErrNotConfirmed},
       }) {
    check->SetAvailable(c.available, c.availableErr);
    check->SetVerify(c.verifyErr);
    // The plain sentinel, without the detail.
    EXPECT_EQ(verify(ctx, "a@b"), c.want) << c.name;
  }
}

TEST(VerifyLinkTest, ThrowingCheckIsNotConfirmed) {
  class throwing final : public UserCheck {
   public:
    base::Result<bool> Available(const base::Context&) override { return true; }
    base::Error Verify(const base::Context&, std::string_view) override {
      throw std::runtime_error("boom");
    }
  };
  EXPECT_EQ(VerifyLink(std::make_shared<throwing>())(base::Context(), "a@b"), ErrNotConfirmed);
}

class PolkitCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(addr, nullptr) << "the dbus fixture sets DBUS_SESSION_BUS_ADDRESS";
    address_ = addr;
    auto srv = FakeAuthorityServer::Start(address_);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    srv_->SetActions({std::string(kConfirmAction)});
    check_ = std::make_shared<PolkitCheck>(polkit::BusAuthority(address_, srv_->BusName()));
  }

  std::string address_;
  std::unique_ptr<FakeAuthorityServer> srv_;
  std::shared_ptr<PolkitCheck> check_;
  base::Context ctx_;
};

TEST_F(PolkitCheckTest, AvailableWhenTheAuthorityKnowsTheAction) {
  EXPECT_THAT(check_->Available(ctx_), testing::HoldsValue(true));
  srv_->SetActions({"org.example.other"});  // the policy file is not installed
  EXPECT_THAT(check_->Available(ctx_), testing::HoldsValue(false));
  PolkitCheck none(polkit::BusAuthority(address_, "org.kestrova.test.NoSuchAuthority"));
  EXPECT_THAT(none.Available(ctx_), testing::HoldsValue(false));
  EXPECT_EQ(VerifyLink(std::make_shared<PolkitCheck>(
                polkit::BusAuthority(address_, "org.kestrova.test.NoSuchAuthority")))(ctx_, "a@b"),
            ErrNoCheck);
  EXPECT_THAT(none.Verify(ctx_, "m"), testing::IsError(ErrNoCheck));
}

TEST_F(PolkitCheckTest, VerifyOutcomes) {
  EXPECT_OK(check_->Verify(ctx_, "m"));
  srv_->SetAnswer(FakeAuthorityServer::Answer::kDenied);
  base::Error err = check_->Verify(ctx_, "m");
  EXPECT_EQ(err.Text(),
            "accountauth: the operating system did not confirm the user (not authorized)");
  EXPECT_THAT(err, testing::IsError(ErrNotConfirmed));
  EXPECT_EQ(VerifyLink(check_)(ctx_, "a@b"), ErrNotConfirmed);
  srv_->SetAnswer(FakeAuthorityServer::Answer::kError);
  err = check_->Verify(ctx_, "m");
  EXPECT_FALSE(base::Is(err, ErrNoCheck));
  EXPECT_FALSE(base::Is(err, ErrNotConfirmed));
  EXPECT_EQ(VerifyLink(check_)(ctx_, "a@b"), ErrNotConfirmed);
  srv_->SetAnswer(FakeAuthorityServer::Answer::kAuthorized);
  EXPECT_OK(VerifyLink(check_)(ctx_, "a@b"));
  EXPECT_EQ(srv_->Checks().size(), 6u);
}

TEST_F(PolkitCheckTest, NulInTheMessageFailsBeforeAnyPrompt) {
  base::Error err = check_->Verify(ctx_, std::string("a\0b", 3));
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrNoCheck));
  EXPECT_TRUE(srv_->Checks().empty());
}

TEST_F(PolkitCheckTest, EndOfTokenWithdrawsThePrompt) {
  srv_->SetAnswer(FakeAuthorityServer::Answer::kHold);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go([&, cancel = cancel](const base::Context&) {
    if (srv_->WaitForChecks(1)) cancel();
    return base::Error{};
  });
  base::Error err = check_->Verify(ctx, "m");
  EXPECT_OK(tasks.Wait());
  EXPECT_THAT(err, testing::IsError(base::Canceled));
  ASSERT_EQ(srv_->Checks().size(), 1u);
  EXPECT_EQ(srv_->Cancels(), std::vector<std::string>{srv_->Checks()[0].cancellation_id});
}

class switchLock final : public settings::LockSource {
 public:
  bool InputControlActive() override { return active.load(); }
  std::atomic<bool> active{false};
};

class nullSink final : public settings::AuditSink {
 public:
  void Record(const settings::Event&) override {}
};

TEST(ControlCheckTest, FollowsTheSettingsManager) {
  auto none = ControlCheck(nullptr);
  EXPECT_TRUE(none("account_link"));
  EXPECT_TRUE(none("account_sign_out"));

  testing::TempDir dir;
  auto lock = std::make_shared<switchLock>();
  auto m = settings::Manager::Open((dir / "config.json").string(),
                                   std::make_shared<keystore::FakeKeyStore>(), lock,
                                   std::make_shared<nullSink>());
  ASSERT_TRUE(m) << m.error().Text();
  auto control = ControlCheck(m->get());
  EXPECT_FALSE(control("account_link"));
  EXPECT_FALSE(control("account_share_contact"));
  lock->active = true;
  EXPECT_TRUE(control("account_link"));
  EXPECT_TRUE(control("account_sensitive"));
  EXPECT_FALSE(control("account_sign_out"));  // does not widen what others may do
}

}  // namespace
}  // namespace kestrova::accountauth
