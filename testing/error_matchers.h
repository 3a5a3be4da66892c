// GoogleTest support for base::Error and base::Result: a failing assertion prints the error's
// text (and the whole wrap chain it carries) instead of bytes of a handle.
//
//   ASSERT_OK(store.Save("a", secret));           // null Error, or Result holding a value
//   EXPECT_OK(err) << "while saving";
//   EXPECT_THAT(err, IsError(keystore::ErrNotFound));   // the sentinel anywhere in the tree
//   EXPECT_THAT(result, IsError(ErrBadMessage));        // a Result holding that error
//   EXPECT_THAT(result, HoldsValue(42));                // a Result holding a matching value
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/error.h"

namespace kestrova::base {

// Lets GoogleTest print an Error as its text ("<null>" for success).
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? "Error(\"" + err.Text() + "\")" : std::string("<no error>"));
}

}  // namespace kestrova::base

namespace kestrova::testing {

namespace internal {

inline const base::Error& ErrorOf(const base::Error& err) { return err; }
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// ::testing::AssertionResult for "no error", naming the expression and the error's text.
template <class T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const base::Error err = ErrorOf(value);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Text();
}

}  // namespace internal

// A null Error or a Result holding a value; otherwise the failure shows the error's text.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::kestrova::testing::internal::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::kestrova::testing::internal::IsOk, expr)

// An Error (or a Result holding one) in whose cause tree sentinel appears (base::Is).
MATCHER_P(IsError, sentinel,
          std::string(negation ? "is not an error wrapping " : "is an error wrapping ") + "\"" +
              sentinel.Text() + "\"") {
  const base::Error err = internal::ErrorOf(arg);
  if (!err) {
    *result_listener << "which is no error";
    return false;
  }
  *result_listener << "whose text is \"" << err.Text() << "\"";
  return base::Is(err, sentinel);
}

// A Result holding a value that matches inner (any value: HoldsValue(::testing::_)).
MATCHER_P(HoldsValue, inner, negation ? "holds no matching value" : "holds a matching value") {
  if (!arg) {
    *result_listener << "which holds the error \"" << arg.error().Text() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

}  // namespace kestrova::testing
