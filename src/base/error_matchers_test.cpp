// The test helpers of testing/error_matchers.h: passing cases pass, and failing ones report
// the error's text.
#include "testing/error_matchers.h"

#include <gtest/gtest-spi.h>

#include "base/error.h"
#include "base/format.h"

namespace kestrova::testing {
namespace {

const base::Error ErrSentinel = base::Error::New("test: sentinel");

TEST(ErrorMatchersTest, OkAcceptsSuccessAndReportsTheErrorText) {
  EXPECT_OK(base::Error());
  EXPECT_OK(base::Result<int>(3));
  const base::Error err = base::Errorf("load %q: %w", "a", ErrSentinel);
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(err), "load \"a\": test: sentinel");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(base::Result<int>(base::Fail(err))),
                          "load \"a\": test: sentinel");
}

TEST(ErrorMatchersTest, IsErrorLooksThroughWrapsOfErrorsAndResults) {
  const base::Error wrapped = base::Errorf("outer: %w", ErrSentinel);
  EXPECT_THAT(wrapped, IsError(ErrSentinel));
  EXPECT_THAT(base::Result<int>(base::Fail(wrapped)), IsError(ErrSentinel));
  EXPECT_THAT(base::Error::New("other"), ::testing::Not(IsError(ErrSentinel)));
  EXPECT_THAT(base::Error(), ::testing::Not(IsError(ErrSentinel)));
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(base::Error::New("other text"), IsError(ErrSentinel)),
                          "whose text is \"other text\"");
}

TEST(ErrorMatchersTest, HoldsValueMatchesTheValueAndShowsAnError) {
  EXPECT_THAT(base::Result<int>(42), HoldsValue(42));
  EXPECT_THAT(base::Result<int>(42), HoldsValue(::testing::Gt(40)));
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THAT(base::Result<int>(base::Fail(ErrSentinel)), HoldsValue(::testing::_)),
      "which holds the error \"test: sentinel\"");
}

TEST(ErrorMatchersTest, PrintToShowsTheText) {
  EXPECT_EQ(::testing::PrintToString(base::Error::New("boom")), "Error(\"boom\")");
  EXPECT_EQ(::testing::PrintToString(base::Error()), "<no error>");
}

}  // namespace
}  // namespace kestrova::testing
