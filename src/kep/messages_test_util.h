// Round trips of signalling messages for the message tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A table of messages that validation refuses. Check expects each one's exact text, one of the
// given sentinels (and ErrInvalidID exactly where marked), and the same text from MarshalMessage.
class RefusalTable {
 public:
  template <class M>
  void Add(M m, std::string text, bool invalidID = false) {
    cases_.push_back({std::make_shared<M>(std::move(m)), std::move(text), invalidID});
  }

  void Check(std::initializer_list<base::Error> sentinels) const {
    for (const Case& c : cases_) {
      base::Error err = c.msg->validate();
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Text(), c.text);
      bool wrapped = false;
      for (const base::Error& s : sentinels) wrapped = wrapped || base::Is(err, s);
      EXPECT_TRUE(wrapped) << c.text;
      EXPECT_EQ(base::Is(err, ErrInvalidID), c.invalidID) << c.text;
      auto written = MarshalMessage(*c.msg);
      ASSERT_FALSE(written) << c.text;
      EXPECT_EQ(written.error().Text(), "marshal message: " + c.text);
    }
  }

 private:
  struct Case {
    std::shared_ptr<Message> msg;
    std::string text;
    bool invalidID = false;
  };
  std::vector<Case> cases_;
};

}  // namespace kestrova::kep::testutil
