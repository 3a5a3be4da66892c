#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/format.h"

namespace kestrova::base {
namespace {

const Error ErrNotFound = Error::New("not found");
const Error ErrDenied = Error::New("denied");

struct ControlError {
  int code;
  std::string reason;
};
struct OtherPayload {
  int n;
};

TEST(ErrorTest, NullMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.IsNull());
  EXPECT_EQ(ok.Text(), "<nil>");
  EXPECT_TRUE(ok.Causes().empty());
  EXPECT_FALSE(Is(ok, ErrNotFound));
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ErrNotFound, Error()));
  EXPECT_EQ(As<ControlError>(ok), nullptr);
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error lookalike = Error::New("not found");
  EXPECT_TRUE(Is(ErrNotFound, ErrNotFound));
  EXPECT_FALSE(Is(lookalike, ErrNotFound));
  Error copy = ErrNotFound;
  EXPECT_TRUE(copy == ErrNotFound);
  EXPECT_TRUE(Is(Errorf("ctx: %w", copy), ErrNotFound));
}

TEST(ErrorTest, IsAndAsThroughTwoCauseWrap) {
  const Error control = Error::Typed("control error 403", ControlError{403, "forbidden"});
  const Error both = Errorf("%w: %w", ErrNotFound, control);
  EXPECT_EQ(both.Text(), "not found: control error 403");
  ASSERT_EQ(both.Causes().size(), 2u);

  const Error outer = Errorf("fetch %s: %w", "roots", both);
  EXPECT_EQ(outer.Text(), "fetch roots: not found: control error 403");
  for (const Error& e : {both, outer}) {
    EXPECT_TRUE(Is(e, ErrNotFound));
    EXPECT_TRUE(Is(e, control));
    EXPECT_FALSE(Is(e, ErrDenied));
    const ControlError* ce = As<ControlError>(e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, 403);
    EXPECT_EQ(ce->reason, "forbidden");
    EXPECT_EQ(As<OtherPayload>(e), nullptr);
  }
  // The payload lives as long as any copy of the error.
  const ControlError* kept;
  {
    Error tmp = Errorf("x: %w", Error::Typed("t", ControlError{1, "r"}));
    Error copy = tmp;
    kept = As<ControlError>(copy);
    tmp = Error();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->code, 1);
  }
}

TEST(ErrorTest, TypedErrorKeepsItsCauses) {
  const Error typed = Error::Typed("key changed", OtherPayload{7}, {ErrDenied});
  EXPECT_TRUE(Is(typed, ErrDenied));
  EXPECT_EQ(As<OtherPayload>(typed)->n, 7);
  // The first payload of the type wins, depth first.
  const Error nested =
      Errorf("%w; %w", Error::Typed("a", OtherPayload{1}), Error::Typed("b", OtherPayload{2}));
  EXPECT_EQ(As<OtherPayload>(nested)->n, 1);
}

TEST(ErrorTest, JoinPrintsOnePerLine) {
  const Error joined = Join({ErrNotFound, Error(), ErrDenied});
  EXPECT_EQ(joined.Text(), "not found\ndenied");
  EXPECT_TRUE(Is(joined, ErrNotFound));
  EXPECT_TRUE(Is(joined, ErrDenied));
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_TRUE(Join({Error(), ErrDenied}) == ErrDenied);
  EXPECT_EQ(Errorf("closing: %w", Join({ErrNotFound, ErrDenied})).Text(),
            "closing: not found\ndenied");
}

TEST(ErrorTest, SystemErrorsAnswerConditionChecks) {
  const Error missing = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(missing.Text(), "open /x: No such file or directory");
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_FALSE(IsExist(missing));
  EXPECT_FALSE(IsPermission(missing));
  const Error wrapped = Errorf("load config: %w", missing);
  EXPECT_TRUE(IsNotExist(wrapped));
  ASSERT_TRUE(SystemCode(wrapped).has_value());
  EXPECT_EQ(SystemCode(wrapped)->value(), ENOENT);

  EXPECT_TRUE(IsExist(Error::FromErrno(EEXIST, "mkdir")));
  EXPECT_TRUE(IsPermission(Error::FromErrno(EACCES, "open")));
  EXPECT_TRUE(IsPermission(Errorf("x: %w", Error::FromErrno(EPERM, "kill"))));
  EXPECT_EQ(Error::FromErrno(EACCES, "").Text(), "Permission denied");
  EXPECT_FALSE(IsNotExist(ErrNotFound));
  EXPECT_FALSE(SystemCode(ErrNotFound).has_value());
  const Error sys =
      Error::System(std::make_error_code(std::errc::no_such_file_or_directory), "gone");
  EXPECT_TRUE(IsNotExist(sys));
}

TEST(ErrorTest, ResultAndFail) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return Fail(Errorf("odd number %d: %w", n, ErrDenied));
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "odd number 3: denied");
  EXPECT_TRUE(Is(bad.error(), ErrDenied));
}

// Result is a class of its own so that it can be must-use; everything a caller does with a
// std::expected still works on it, both ways.
TEST(ErrorTest, ResultKeepsExpectedInterface) {
  static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
  static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>>>);

  Result<void> done;  // default: success
  EXPECT_TRUE(done.has_value());
  done = Fail(ErrDenied);
  EXPECT_TRUE(Is(done.error(), ErrDenied));

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);  // move-only values
  ASSERT_TRUE(owned.has_value());
  Result<std::unique_ptr<int>> moved = std::move(owned);
  EXPECT_EQ(**moved, 7);

  Result<std::string> text = "abc";
  text = std::string("de");  // assigning a value and an error, as on std::expected
  EXPECT_EQ(*text, "de");
  text = Fail(ErrNotFound);
  EXPECT_FALSE(text.has_value());

  const std::expected<int, Error> plain = 5;  // from and to a std::expected made elsewhere
  Result<int> wrapped = plain;
  EXPECT_EQ(wrapped.value(), 5);
  const std::expected<int, Error> back = wrapped;
  EXPECT_EQ(*back, 5);
  EXPECT_EQ(wrapped, 5);
  EXPECT_EQ(Result<int>(Fail(ErrDenied)).value_or(-1), -1);
}

}  // namespace
}  // namespace kestrova::base
