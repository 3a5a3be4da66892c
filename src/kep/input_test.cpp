#include "kep/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

std::vector<uint8_t> BytesOf(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

InputEvent Ev(InputType t) {
  InputEvent e;
  e.type = t;
  return e;
}

TEST(DecodeInput, DecodesEveryTypeInOrder) {
  std::vector<uint8_t> msg = BytesOf({
      0x01, 0x02, 0x34, 0x12, 0xFF, 0xFF,        // MouseMove monitor 2, x 0x1234, y 65535
      0x02, 0x04, 0x01,                          // MouseButton 4 down
      0x02, 0x00, 0x00,                          // MouseButton 0 up
      0x03, 0xFF, 0xFF, 0x78, 0x00,              // Wheel dx -1, dy 120
      0x04, 0xE7, 0x00, 0x03,                    // Key MetaRight down+repeat
      0x05, 0x03, 0x00, 0xC3, 0xA9, 0x21,        // Text "é!"
      0x06,                                      // ReleaseAll
      0x07, 0x03, 0x09, 0x00, 0x80, 0x01, 0x00,  // Touch cancel, pointer 9
      0x08, 0x07,                                // SystemAction lock
  });
  auto got = DecodeInput(msg);
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  std::vector<InputEvent> want;
  InputEvent e = Ev(InputType::MouseMove);
  e.monitor = 2, e.x = 0x1234, e.y = 65535;
  want.push_back(e);
  e = Ev(InputType::MouseButton);
  e.button = 4, e.down = true;
  want.push_back(e);
  e = Ev(InputType::MouseButton);
  want.push_back(e);
  e = Ev(InputType::Wheel);
  e.dx = -1, e.dy = 120;
  want.push_back(e);
  e = Ev(InputType::Key);
  e.usage = 0xE7, e.flags = 3;
  want.push_back(e);
  e = Ev(InputType::Text);
  e.text = "\xC3\xA9!";
  want.push_back(e);
  want.push_back(Ev(InputType::ReleaseAll));
  e = Ev(InputType::Touch);
  e.action = 3, e.pointer = 9, e.x = 0x8000, e.y = 1;
  want.push_back(e);
  e = Ev(InputType::SystemAction);
  e.action = 7;
  want.push_back(e);
  EXPECT_EQ(*got, want);
}

TEST(DecodeInput, SmallAndLimitMessages) {
  auto one = DecodeInput(BytesOf({0x06}));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], Ev(InputType::ReleaseAll));

  auto empty_text = DecodeInput(BytesOf({0x05, 0x00, 0x00}));
  ASSERT_TRUE(empty_text.has_value());
  ASSERT_EQ(empty_text->size(), 1u);
  EXPECT_EQ((*empty_text)[0], Ev(InputType::Text));

  std::vector<uint8_t> full(1024, 0x06);
  auto many = DecodeInput(full);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 1024u);

  // A Text of the largest length fills most of a message.
  std::vector<uint8_t> text = BytesOf({0x05, 0x00, 0x02});
  text.resize(3 + 512, 'a');
  auto big = DecodeInput(text);
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  EXPECT_EQ((*big)[0].text, std::string(512, 'a'));
}

struct BadCase {
  const char* name;
  std::vector<uint8_t> msg;
  const char* text;
  const base::Error* sentinel;
};

TEST(DecodeInput, RefusesWholeMessageWithOffset) {
  std::vector<uint8_t> text513 = BytesOf({0x05, 0x01, 0x02});  // n = 513, no bytes follow
  std::vector<uint8_t> bad_utf8 = BytesOf({0x06, 0x05, 0x02, 0x00, 0xC3, 0x28});
  const std::vector<BadCase> cases = {
      {"empty", {}, "decode ke.input: empty message: kep: bad input event", &ErrBadInput},
      {"type 0", BytesOf({0x00}),
       "decode ke.input: event type 0x00 at offset 0: kep: unknown input event type",
       &ErrUnknownInput},
      {"type 9 after valid event", BytesOf({0x06, 0x09}),
       "decode ke.input: event type 0x09 at offset 1: kep: unknown input event type",
       &ErrUnknownInput},
      {"type 0xff", BytesOf({0xFF}),
       "decode ke.input: event type 0xff at offset 0: kep: unknown input event type",
       &ErrUnknownInput},
      {"mouse down 2", BytesOf({0x02, 0x00, 0x02}),
       "decode ke.input: MouseButton.down 2 at offset 0: kep: bad input event", &ErrBadInput},
      {"mouse button 5", BytesOf({0x02, 0x05, 0x01}),
       "decode ke.input: offset 0: mouse button 5 above 4: kep: bad input event", &ErrBadInput},
      {"key reserved flag", BytesOf({0x04, 0x04, 0x00, 0x04}),
       "decode ke.input: offset 0: key flags 0x04 have reserved bits set: kep: bad input event",
       &ErrBadInput},
      {"key flags 0xfc", BytesOf({0x06, 0x04, 0x04, 0x00, 0xFC}),
       "decode ke.input: offset 1: key flags 0xfc have reserved bits set: kep: bad input event",
       &ErrBadInput},
      {"truncated move", BytesOf({0x01, 0x00, 0x10}),
       "decode ke.input: truncated event 0x01 at offset 0: need 6 bytes, have 3: kep: bad input "
       "event",
       &ErrBadInput},
      {"truncated text header", BytesOf({0x05, 0x01}),
       "decode ke.input: truncated Text header at offset 0: kep: bad input event", &ErrBadInput},
      {"truncated text body", BytesOf({0x06, 0x06, 0x05, 0x03, 0x00, 0x61}),
       "decode ke.input: truncated event 0x05 at offset 2: need 6 bytes, have 4: kep: bad input "
       "event",
       &ErrBadInput},
      {"text length 513", text513,
       "decode ke.input: Text.len 513 above 512 at offset 0: kep: bad input event", &ErrBadInput},
      {"text not utf-8", bad_utf8,
       "decode ke.input: offset 1: text is not valid UTF-8: kep: bad input event", &ErrBadInput},
      {"system action 0", BytesOf({0x08, 0x00}),
       "decode ke.input: offset 0: system action 0 outside [1, 7]: kep: bad input event",
       &ErrBadInput},
      {"system action 8", BytesOf({0x08, 0x08}),
       "decode ke.input: offset 0: system action 8 outside [1, 7]: kep: bad input event",
       &ErrBadInput},
      {"touch pointer 10", BytesOf({0x07, 0x00, 0x0A, 0, 0, 0, 0}),
       "decode ke.input: offset 0: touch pointer 10 above 9: kep: bad input event", &ErrBadInput},
      {"touch action 4", BytesOf({0x07, 0x04, 0x00, 0, 0, 0, 0}),
       "decode ke.input: offset 0: touch action 4 above 3: kep: bad input event", &ErrBadInput},
      {"touch action checked before pointer", BytesOf({0x07, 0x04, 0x0A, 0, 0, 0, 0}),
       "decode ke.input: offset 0: touch action 4 above 3: kep: bad input event", &ErrBadInput},
      {"valid then faulty", BytesOf({0x01, 0, 0, 0, 0, 0, 0x06, 0x08, 0x09}),
       "decode ke.input: offset 7: system action 9 outside [1, 7]: kep: bad input event",
       &ErrBadInput},
  };
  const base::Error* all[] = {&ErrBadInput, &ErrUnknownInput, &ErrMessageTooLarge};
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeInput(c.msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    // Exactly one of the three sentinels is in the chain.
    for (const base::Error* s : all) EXPECT_EQ(base::Is(got.error(), *s), s == c.sentinel);
    EXPECT_EQ(ErrorCode(got.error()), CodeBadRequest);
  }
}

TEST(DecodeInput, OversizedMessageRefusedWhateverItHolds) {
  std::vector<uint8_t> msg(1025, 0x06);
  auto got = DecodeInput(msg);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "decode ke.input: 1025 bytes, limit 1024: kep: message too large");
  EXPECT_THAT(got.error(), testing::IsError(ErrMessageTooLarge));
  EXPECT_FALSE(base::Is(got.error(), ErrBadInput));
  EXPECT_EQ(ErrorCode(got.error()), CodeTooLarge);

  std::vector<uint8_t> garbage(2000, 0x00);
  auto got2 = DecodeInput(garbage);
  ASSERT_FALSE(got2.has_value());
  EXPECT_THAT(got2.error(), testing::IsError(ErrMessageTooLarge));
}

TEST(DecodeInput, BoundaryValuesPass) {
  const std::vector<std::vector<uint8_t>> ok = {
      BytesOf({0x04, 0x04, 0x00, 0x03}),        // down with repeat
      BytesOf({0x04, 0x04, 0x00, 0x02}),        // repeat without down: accepted, ignored later
      BytesOf({0x08, 0x01}),                    // lowest system action
      BytesOf({0x07, 0x03, 0x09, 0, 0, 0, 0}),  // touch cancel, last pointer
      BytesOf({0x02, 0x04, 0x00}),              // second extra button up
      BytesOf({0x03, 0x00, 0x80, 0xFF, 0x7F}),  // wheel extremes
  };
  for (const auto& m : ok) {
    auto got = DecodeInput(m);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
  }
  auto wheel = DecodeInput(ok[5]);
  ASSERT_TRUE(wheel.has_value());
  EXPECT_EQ((*wheel)[0].dx, -32768);
  EXPECT_EQ((*wheel)[0].dy, 32767);
}

TEST(InputEventValidate, RefusesHandBuiltEvents) {
  InputEvent unknown;  // type 0
  base::Error err = unknown.validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "event type 0x00: kep: unknown input event type");
  EXPECT_THAT(err, testing::IsError(ErrUnknownInput));

  InputEvent text = Ev(InputType::Text);
  text.text = std::string(513, 'x');
  err = text.validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "text is 513 bytes, limit 512: kep: bad input event");

  text.text = "\xED\xA0\x80";  // an encoded surrogate is not UTF-8
  err = text.validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "text is not valid UTF-8: kep: bad input event");
}

}  // namespace
}  // namespace kestrova::kep
