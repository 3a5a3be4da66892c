// Round trips of signalling messages for the message tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "kep/messages.h"

namespace kestrova::kep::testutil {

// Writes m, reads it back on side, and returns the record of m's type (or none).
template <class T>
std::optional<T> RoundTrip(const T& m, MessageSide side) {
  auto bytes = MarshalMessage(m);
  if (!bytes) {
    ADD_FAILURE() << "marshal: " << bytes.error().Text();
    return std::nullopt;
  }
  auto got = parseMessage(*bytes, side);
  if (!got) {
    ADD_FAILURE() << "parse " << *bytes << ": " << got.error().Text();
    return std::nullopt;
  }
  auto* rec = dynamic_cast<T*>(got->get());
  if (rec == nullptr) {
    ADD_FAILURE() << "parse " << *bytes << ": record of another type";
    return std::nullopt;
  }
  return *rec;
}

template <class T>
void ExpectRoundTrip(const T& m, MessageSide side) {
  auto got = RoundTrip(m, side);
  ASSERT_TRUE(got) << m.MessageType();
  EXPECT_TRUE(*got == m) << m.MessageType() << ": " << MarshalMessage(m).value_or("?");
}

}  // namespace kestrova::kep::testutil
