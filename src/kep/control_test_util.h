// Round trips of control messages for the control tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kep/control.h"

namespace kestrova::kep::testutil {

// Reads in, writes it back, and expects out (in when out is empty).
inline void ExpectControlRoundTrip(const std::string& in, const std::string& out = "") {
  SCOPED_TRACE(in.substr(0, 200));
  auto msg = ParseControl(in);
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  auto written = MarshalControl(msg->get());
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(*written, out.empty() ? in : out);
}

}  // namespace kestrova::kep::testutil
