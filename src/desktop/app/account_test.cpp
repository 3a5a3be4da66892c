#include "desktop/app/account.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "desktop/protect/protect.h"
#include "testing/error_matchers.h"

namespace kestrova::app {
namespace {

using ::kestrova::testing::IsError;

TEST(AccountVerifyUserTest, PromptRunsInsideAProtectedMomentAndNoCheckIsNamed) {
  const base::Error refused = base::Errorf("%w", accountauth::ErrNotConfirmed);
  struct Case {
    const char* name;
    base::Error answer;
    base::Error want;
  } cases[] = {
      {"confirmed", base::Error(), base::Error()},
      {"no check", base::Errorf("wrapped: %w", accountauth::ErrNoCheck), ErrNoUserCheck},
      {"refused", refused, accountauth::ErrNotConfirmed},
      {"cancelled", base::Canceled, base::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool openDuring = false;
    std::string seen;
    auto verify = AccountVerifyUser([&](const base::Context&, std::string_view label) {
      openDuring = protect::Open();
      seen = std::string(label);
      return c.answer;
    });
    ASSERT_FALSE(protect::Open());
    base::Error err = verify(base::Context::Background(), "ana@example.com");
    EXPECT_TRUE(openDuring) << "the overlay could be drawn over the prompt";
    EXPECT_FALSE(protect::Open()) << "the moment outlived the prompt";
    EXPECT_EQ(seen, "ana@example.com");
    if (c.want) {
      EXPECT_THAT(err, IsError(c.want));
    } else {
      EXPECT_OK(err);
    }
  }
  EXPECT_EQ(AccountVerifyUser(nullptr)(base::Context::Background(), "x").Text(),
            "app: no operating system user check is available to confirm the link");
}

TEST(AccountVerifyUserTest, AThrowingCheckStillClosesTheMoment) {
  auto verify = AccountVerifyUser([](const base::Context&, std::string_view) -> base::Error {
    throw std::runtime_error("prompt crashed");
  });
  base::Error err = verify(base::Context::Background(), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "panic: prompt crashed");
  EXPECT_FALSE(protect::Open());
}

TEST(AccountControlActiveTest, PassesTheActionAndRefusesWhenTheCheckCannotAnswer) {
  std::vector<std::string> asked;
  auto active = AccountControlActive([&](std::string_view action) {
    asked.emplace_back(action);
    return action == "link";
  });
  EXPECT_TRUE(active("link"));
  EXPECT_FALSE(active("profile"));
  EXPECT_EQ(asked, (std::vector<std::string>{"link", "profile"}));
  EXPECT_TRUE(AccountControlActive(nullptr)("profile"));
  EXPECT_TRUE(AccountControlActive([](std::string_view) -> bool {
    throw std::runtime_error("settings unreadable");
  })("profile"));
}

}  // namespace
}  // namespace kestrova::app
