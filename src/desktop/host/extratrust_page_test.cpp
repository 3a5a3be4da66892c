#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/format.h"
#include "desktop/host/extratrust.h"
#include "desktop/host/extratrust_fake_test.h"

namespace kestrova::host {
namespace {

using ::testing::HasSubstr;
using testutil::ExtraTrustTest;
using testutil::kPeer;
using testutil::SID;

// A user check that waits for its context, as a user who never answers.
class silentCheck final : public UserCheck {
 public:
  base::Result<bool> Available(const base::Context&) override { return true; }
  base::Error Verify(const base::Context& ctx, std::string_view) override {
    asked.set_value();
    ctx.Wait();
    return ctx.Err();
  }
  std::promise<void> asked;
};

class ExtraTrustPageTest : public ExtraTrustTest {
 protected:
  ExtraTrustPageTest() { host->Add(Session(1)); }

  ExtraTrustPage Page(bool mainWindow = true) {
    return ExtraTrustPage(
        et.get(), [mainWindow](const base::Context&) { return mainWindow; }, life, clock);
  }

  base::Context life = base::Context::Background();
  base::Context call = base::Context::Background();
};

std::string Code(const base::Error& err) { return err ? err.Text() : std::string(); }
template <class T>
std::string Code(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

TEST_F(ExtraTrustPageTest, EveryMethodAnswersNotReadyWithoutExtraTrust) {
  ExtraTrustPage page(
      nullptr, [](const base::Context&) { return true; }, life, clock);
  EXPECT_EQ(Code(page.GetExtraTrust()), "extra_trust.not_ready");
  EXPECT_EQ(Code(page.BeginExtraTrust(call, kep::EncodeB64u(SID(1)))), "extra_trust.not_ready");
  EXPECT_EQ(Code(page.CommitExtraTrust(call, "t", {"screen.view"}, "1")), "extra_trust.not_ready");
  EXPECT_EQ(Code(page.DisableExtraTrust()), "extra_trust.not_ready");
  EXPECT_EQ(Code(page.RevokeExtraTrust()), "extra_trust.not_ready");
  EXPECT_EQ(Code(page.NotMeExtraTrust()), "extra_trust.not_ready");
  EXPECT_EQ(Code(page.DismissExtraNotice("x")), "extra_trust.not_ready");
}

TEST_F(ExtraTrustPageTest, OnlyTheMainWindowMayBeginOrCommit) {
  const std::string sid = kep::EncodeB64u(SID(1));
  for (auto page :
       {Page(false), ExtraTrustPage(et.get(), nullptr, life, clock),
        ExtraTrustPage(nullptr, nullptr, life, clock),
        ExtraTrustPage(
            et.get(), [](const base::Context&) -> bool { throw std::runtime_error("boom"); }, life,
            clock)}) {
    EXPECT_EQ(Code(page.BeginExtraTrust(call, sid)), "extra_trust.caller");
    EXPECT_EQ(Code(page.CommitExtraTrust(call, "t", {"screen.view"}, "123456")),
              "extra_trust.caller");
  }
  EXPECT_EQ(Code(Page(false).GetExtraTrust()), "") << "reading needs no main window";
}

TEST_F(ExtraTrustPageTest, SessionIDsMustBeStrictSixteenByteText) {
  const std::string good = kep::EncodeB64u(SID(1));
  kep::SessionID plus{};
  plus.fill(0xfb);  // encodes with '-' and '_' in the URL alphabet
  const std::string urlText = kep::EncodeB64u(plus);
  std::string standard = urlText;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::string cases[] = {
      good + "==",
      standard,
      kep::EncodeB64u(crypto::Bytes(15, 1)),
      kep::EncodeB64u(crypto::Bytes(17, 1)),
      " " + good,
      "",
  };
  for (const auto& sid : cases) {
    EXPECT_EQ(Code(Page().BeginExtraTrust(call, sid)), "extra_trust.session") << sid;
  }
  EXPECT_EQ(Code(Page().BeginExtraTrust(call, good)), "");
  EXPECT_EQ(Code(Page().BeginExtraTrust(call, urlText)), "extra_trust.no_session");
}

TEST_F(ExtraTrustPageTest, BeginThenCommitGivesTheView) {
  auto page = Page();
  auto begun = page.BeginExtraTrust(call, kep::EncodeB64u(SID(1)));
  ASSERT_TRUE(begun.has_value());
  EXPECT_EQ(Code(page.CommitExtraTrust(call, begun->Token, {"screen.view"}, begun->SAS)),
            "extra_trust.delay");
  clock.Advance(kExtraDelay);
  auto view =
      page.CommitExtraTrust(call, begun->Token, {"screen.view", "input.control"}, begun->SAS);
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  ASSERT_TRUE(view->Binding.has_value());
  EXPECT_EQ(view->Binding->PeerID, kPeer);
  EXPECT_EQ(Code(page.DisableExtraTrust()), "");
  EXPECT_EQ(Code(page.NotMeExtraTrust()), "");
  EXPECT_EQ(Code(page.DisableExtraTrust()), "extra_trust.no_binding");
  EXPECT_EQ(Code(page.RevokeExtraTrust()), "");
  EXPECT_EQ(Code(page.DismissExtraNotice("unknown")), "");
}

TEST_F(ExtraTrustPageTest, AnOSCheckBeyondTwoMinutesFailsAsAuth) {
  auto slow = std::make_shared<silentCheck>();
  auto asked = slow->asked.get_future();
  Make(slow);
  auto page = Page();
  auto begun = page.BeginExtraTrust(call, kep::EncodeB64u(SID(1)));
  ASSERT_TRUE(begun.has_value());
  clock.Advance(kExtraDelay);
  auto result = std::async(std::launch::async, [&] {
    return page.CommitExtraTrust(call, begun->Token, {"screen.view"}, begun->SAS);
  });
  asked.wait();
  clock.Advance(kExtraCommitLimit - base::milliseconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(base::milliseconds(1));
  EXPECT_EQ(Code(result.get()), "extra_trust.auth");
  EXPECT_FALSE(Record().Binding.has_value());
}

TEST_F(ExtraTrustPageTest, ShutdownAbandonsAPendingOSCheck) {
  auto slow = std::make_shared<silentCheck>();
  auto asked = slow->asked.get_future();
  Make(slow);
  auto [lifeCtx, stop] = base::WithCancel(base::Context::Background());
  ExtraTrustPage page(
      et.get(), [](const base::Context&) { return true; }, lifeCtx, clock);
  auto begun = page.BeginExtraTrust(call, kep::EncodeB64u(SID(1)));
  ASSERT_TRUE(begun.has_value());
  clock.Advance(kExtraDelay);
  auto result = std::async(std::launch::async, [&] {
    return page.CommitExtraTrust(call, begun->Token, {"screen.view"}, begun->SAS);
  });
  asked.wait();
  stop();
  EXPECT_EQ(Code(result.get()), "extra_trust.auth");
}

TEST(ExtraTrustCode, MapsEveryRefusalAndWrapsOthersAsFailed) {
  struct Case {
    base::Error err;
    std::string_view want;
  };
  const Case cases[] = {
      {ErrExtraInputActive, "extra_trust.input_active"},
      {ErrExtraNoSession, "extra_trust.no_session"},
      {ErrExtraDelay, "extra_trust.delay"},
      {base::Errorf("%w: unavailable: %v", ErrExtraAuth, base::Error()), "extra_trust.auth"},
      {ErrExtraToken, "extra_trust.token"},
      {base::Errorf("%w: screen.view is required", ErrExtraRights), "extra_trust.rights"},
      {ErrExtraNoBinding, "extra_trust.no_binding"},
      {ErrExtraNotReady, "extra_trust.not_ready"},
      {ErrExtraSAS, "extra_trust.sas"},
      {base::Errorf("host: extra trust: save: %w", base::Error::New("disk")), "extra_trust.failed"},
      {base::Errorf("host: extra trust: save: %w", ErrExtraNotReady), "extra_trust.not_ready"},
      {base::Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtraTrustCode(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace kestrova::host
