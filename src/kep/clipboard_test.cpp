#include "kep/clipboard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

size_t Escaped(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = base::DecodeRune(s.substr(i));
    n += static_cast<size_t>(escapedLen(r));
    i += w;
  }
  return n;
}

ClipboardText Part(int64_t seq, int64_t part, int64_t parts, std::string text = "x") {
  return ClipboardText{seq, part, parts, std::move(text)};
}

// A text of exactly `bytes` bytes mixing 1-, 2-, 3- and 4-byte characters with characters
// that escape to two and to six bytes, in a seeded random order.
std::string MixedText(size_t bytes, uint32_t seed) {
  // clang-format off
  const std::vector<std::string> pool = {
      "a", "Z", " ", "\"", "\\", "\n", "\t", std::string(1, '\x01'), std::string(1, '\x1f'),
      "\x7f", "\xC3\xA9", "\xD0\xB6", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xEF\xBF\xBD",
      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  // clang-format on
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) {
    const std::string& c = pool[pick(rng)];
    if (out.size() + c.size() > bytes) {
      out.append(bytes - out.size(), 'q');
      break;
    }
    out += c;
  }
  return out;
}

TEST(EscapedLen, MatchesTheJSONWriter) {
  const char32_t samples[] = {0x00, 0x01,  0x07,  0x08,   0x09,   0x0A,   0x0B,    0x0C,
                              0x0D, 0x1F,  0x20,  '"',    '/',    '\\',   0x7E,    0x7F,
                              0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t r : samples) {
    std::string s;
    base::AppendRune(s, r);
    std::string lit;
    appendJSONString(lit, s);
    EXPECT_EQ(static_cast<size_t>(escapedLen(r)), lit.size() - 2) << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(escapedLen(0xD800), -1);
  EXPECT_EQ(escapedLen(0xDFFF), -1);
  EXPECT_EQ(escapedLen(0x110000), -1);
}

TEST(SplitClipboardText, Boundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> part_bytes;
  };
  std::string u1(10241, '\x01');
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"empty", "", {0}},
      {"one full part", std::string(61440, 'a'), {61440}},
      {"one letter more", std::string(61441, 'a'), {61440, 1}},
      {"six-byte escapes", u1, {10240, 1}},
      {"4-byte char that fits exactly", std::string(61436, 'a') + emoji, {61440}},
      {"4-byte char not cut", std::string(61438, 'a') + emoji, {61438, 4}},
      {"2-byte escape not cut", std::string(61439, 'a') + "\"", {61439, 1}},
      {"3-byte char after 61438", std::string(61438, 'a') + "\xE2\x82\xAC" + "b", {61438, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = SplitClipboardText(7, c.text);
    ASSERT_TRUE(parts.has_value()) << parts.error().Text();
    ASSERT_EQ(parts->size(), c.part_bytes.size());
    for (size_t i = 0; i < parts->size(); ++i) {
      const ClipboardText& p = (*parts)[i];
      EXPECT_EQ(p.seq, 7);
      EXPECT_EQ(p.part, static_cast<int64_t>(i));
      EXPECT_EQ(p.parts, static_cast<int64_t>(c.part_bytes.size()));
      EXPECT_EQ(p.text.size(), c.part_bytes[i]);
    }
  }
}

TEST(SplitClipboardText, Refusals) {
  auto big = SplitClipboardText(1, std::string(1048577, 'a'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(),
            "split clipboard text: 1048577 bytes, limit 1048576: kep: message too large");
  EXPECT_THAT(big.error(), testing::IsError(ErrMessageTooLarge));

  auto bad = SplitClipboardText(1, "ok\xC3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "split clipboard text: not valid UTF-8: kep: bad message");
  EXPECT_THAT(bad.error(), testing::IsError(ErrBadMessage));

  for (int64_t seq : {int64_t{-1}, int64_t{9007199254740992}}) {
    auto s = SplitClipboardText(seq, "x");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(),
              base::Sprintf("split clipboard text: seq %d: kep: bad message", seq));
  }
  EXPECT_TRUE(SplitClipboardText(9007199254740991, "x").has_value());
  EXPECT_TRUE(SplitClipboardText(0, std::string(1048576, '\x01')).has_value());
}

// Splits a full-size text and checks every cut: on a character boundary, within the budget,
// and as late as the budget allows; then joins the parts back with the assembler.
TEST(SplitClipboardText, OneMebibyteRoundTrip) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const std::string text = MixedText(kClipboardMaxText, seed);
    ASSERT_EQ(text.size(), kClipboardMaxText);
    ASSERT_TRUE(base::ValidUTF8(text));

    auto parts = SplitClipboardText(42, text);
    ASSERT_TRUE(parts.has_value()) << parts.error().Text();
    ASSERT_GT(parts->size(), 20u);
    ASSERT_LE(parts->size(), 103u);

    ClipboardAssembler asm_;
    std::string joined;
    for (size_t i = 0; i < parts->size(); ++i) {
      const ClipboardText& p = (*parts)[i];
      ASSERT_TRUE(base::ValidUTF8(p.text)) << "part " << i << " cut inside a character";
      const size_t esc = Escaped(p.text);
      ASSERT_LE(esc, kClipboardPartBudget);
      if (i + 1 < parts->size()) {
        // The next part's first character did not fit.
        auto [r, w] = base::DecodeRune((*parts)[i + 1].text);
        ASSERT_GT(esc + static_cast<size_t>(escapedLen(r)), kClipboardPartBudget) << i;
      }
      joined += p.text;
      // Through the wire form, as the bridge sends and receives it.
      auto msg = MarshalClipboard(p);
      ASSERT_TRUE(msg.has_value()) << msg.error().Text();
      ASSERT_LE(msg->size(), kClipboardMaxMessage);
      auto parsed = ParseClipboard(*msg);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      ASSERT_TRUE(*parsed == p);
      auto got = asm_.Add(*parsed);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ASSERT_EQ(got->has_value(), i + 1 == parts->size());
      if (got->has_value()) {
        EXPECT_TRUE(**got == text);
      }
    }
    EXPECT_TRUE(joined == text);
  }

  // Every byte escaped as six: the worst case stays within 103 parts.
  auto worst = SplitClipboardText(1, std::string(kClipboardMaxText, '\x02'));
  ASSERT_TRUE(worst.has_value());
  EXPECT_EQ(worst->size(), 103u);
}

TEST(ClipboardText, Validate) {
  struct Case {
    ClipboardText p;
    const char* text;  // nullptr: valid
    bool too_large;
  };
  const std::vector<Case> cases = {
      {Part(0, 0, 1, ""), nullptr, false},
      {Part(9007199254740991, 65535, 65536), nullptr, false},
      {Part(-1, 0, 1), "clipboard.text: seq -1 outside [0, 2^53-1]: kep: bad message", false},
      {Part(9007199254740992, 0, 1),
       "clipboard.text: seq 9007199254740992 outside [0, 2^53-1]: kep: bad message", false},
      {Part(1, 0, 0), "clipboard.text: parts 0 outside [1, 65536]: kep: bad message", false},
      {Part(1, 0, 65537), "clipboard.text: parts 65537 outside [1, 65536]: kep: bad message",
       false},
      {Part(1, 3, 3), "clipboard.text: part 3 outside [0, 3): kep: bad message", false},
      {Part(1, -1, 3), "clipboard.text: part -1 outside [0, 3): kep: bad message", false},
      {Part(1, 0, 1, std::string(1048577, 'a')),
       "clipboard.text: text is 1048577 bytes, limit 1048576: kep: message too large", true},
      {Part(1, 0, 1, "\xFF"), "clipboard.text: text is not valid UTF-8: kep: bad message", false},
  };
  for (const Case& c : cases) {
    base::Error err = c.p.validate();
    if (!c.text) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(base::Is(err, ErrMessageTooLarge), c.too_large);
    EXPECT_EQ(base::Is(err, ErrBadMessage), !c.too_large);
  }
}

TEST(MarshalClipboard, WritesTheWireForm) {
  auto msg = MarshalClipboard(Part(12, 1, 2, "a\"b\\c\x01\n\xC3\xA9/\xE2\x80\xA8"));
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(*msg,
            "{\"t\":\"clipboard.text\",\"seq\":12,\"part\":1,\"parts\":2,"
            "\"text\":\"a\\\"b\\\\c\\u0001\\n\xC3\xA9/\xE2\x80\xA8\"}");

  auto bad = MarshalClipboard(Part(1, 0, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "marshal ke.clipboard: clipboard.text: parts 0 outside [1, 65536]: kep: bad message");
  EXPECT_THAT(bad.error(), testing::IsError(ErrBadMessage));

  // A valid part whose message would not fit one channel message.
  const std::string head = R"({"t":"clipboard.text","seq":1,"part":0,"parts":1,"text":")";
  const size_t fits = kClipboardMaxMessage - head.size() - 2;
  auto exact = MarshalClipboard(Part(1, 0, 1, std::string(fits, 'a')));
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  EXPECT_EQ(exact->size(), kClipboardMaxMessage);
  auto big = MarshalClipboard(Part(1, 0, 1, std::string(fits + 1, 'a')));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(),
            "marshal ke.clipboard: 65537 bytes, limit 65536: kep: message too large");
  EXPECT_THAT(big.error(), testing::IsError(ErrMessageTooLarge));
}

TEST(ParseClipboard, ReadsAnyMemberOrder) {
  auto p = ParseClipboard(
      R"( {"text":"\u00e9\ud83d\ude00\n","x":[1.5,{"y":null}],"parts":3,"t":"clipboard.text",)"
      R"("part":2,"seq":0} )");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(*p, Part(0, 2, 3, "\xC3\xA9\xF0\x9F\x98\x80\n"));

  // Exactly 65536 bytes are read.
  auto msg = MarshalClipboard(Part(1, 0, 1, std::string(65536 - 59, 'a')));
  ASSERT_TRUE(msg.has_value());
  ASSERT_EQ(msg->size(), 65536u);
  EXPECT_TRUE(ParseClipboard(*msg).has_value());
}

TEST(ParseClipboard, RefusalsAreControlErrors) {
  struct Case {
    const char* name;
    std::string msg;
    const char* type;
    const char* text;
    std::string_view code;
  };
  const std::string ok_tail = R"(,"part":0,"parts":1,"text":"x"})";
  const std::vector<Case> cases = {
      {"too large", std::string(65537, ' '), "",
       "ke.control \"\": ke.clipboard message: 65537 bytes, limit 65536: kep: message too large",
       "too_large"},
      {"not JSON", "{\"t\":", "",
       "ke.control \"\": ke.clipboard message: kep: bad message: json at offset 5: unexpected "
       "end of input: kep: invalid JSON",
       "bad_request"},
      {"not an object", "[1]", "",
       "ke.control \"\": ke.clipboard message: not a JSON object: kep: bad message", "bad_request"},
      {"t missing", R"({"seq":1})", "",
       "ke.control \"\": field \"t\" must be a string: kep: bad message", "bad_request"},
      {"t not a string", R"({"t":5,"rid":3})", "",
       "ke.control \"\": field \"t\" must be a string: kep: bad message", "bad_request"},
      {"other type", R"({"t":"clipboard.html","rid":7,"seq":1})", "clipboard.html",
       "ke.control \"clipboard.html\": unknown type: kep: unknown message type", "unsupported"},
      {"type compared by case", R"({"t":"Clipboard.text"})", "Clipboard.text",
       "ke.control \"Clipboard.text\": unknown type: kep: unknown message type", "unsupported"},
      {"fractional seq", R"({"t":"clipboard.text","seq":1.5)" + ok_tail, "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: field \"seq\": must be an integer: kep: "
       "bad message",
       "bad_request"},
      {"integral float seq", R"({"t":"clipboard.text","seq":1.0)" + ok_tail, "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: field \"seq\": must be an integer: kep: "
       "bad message",
       "bad_request"},
      {"negative seq", R"({"t":"clipboard.text","seq":-1)" + ok_tail, "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: seq -1 outside [0, 2^53-1]: kep: bad "
       "message",
       "bad_request"},
      {"parts 0", R"({"t":"clipboard.text","seq":1,"part":0,"parts":0,"text":""})",
       "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: parts 0 outside [1, 65536]: kep: bad "
       "message",
       "bad_request"},
      {"part equals parts", R"({"t":"clipboard.text","seq":1,"part":2,"parts":2,"text":""})",
       "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: part 2 outside [0, 2): kep: bad message",
       "bad_request"},
      {"missing text, wrong later member", R"({"t":"clipboard.text","seq":1,"part":"0","parts":1})",
       "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: field \"part\": must be an integer: kep: "
       "bad message",
       "bad_request"},
      {"missing text", R"({"t":"clipboard.text","seq":1,"part":0,"parts":1,"rid":4})",
       "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: field \"text\": missing: kep: bad "
       "message",
       "bad_request"},
      {"text not a string", R"({"t":"clipboard.text","seq":1,"part":0,"parts":1,"text":1})",
       "clipboard.text",
       "ke.control \"clipboard.text\": clipboard.text: field \"text\": must be a string: kep: "
       "bad message",
       "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseClipboard(c.msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    const ControlError* ce = base::As<ControlError>(got.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->type, c.type);
    EXPECT_FALSE(ce->rid.has_value());
    EXPECT_EQ(ce->Text(), c.text);
    EXPECT_EQ(ce->Code(), c.code);
    EXPECT_EQ(ErrorCode(got.error()), c.code);
  }
}

TEST(ControlError, TextWithRequestID) {
  ControlError ce{"fs.list", 42, base::Errorf("boom: %w", ErrBadMessage)};
  EXPECT_EQ(ce.Text(), "ke.control \"fs.list\" rid 42: boom: kep: bad message");
  base::Error err = NewControlError(ce);
  EXPECT_EQ(err.Text(), ce.Text());
  EXPECT_THAT(err, testing::IsError(ErrBadMessage));
  ASSERT_NE(base::As<ControlError>(err), nullptr);
  EXPECT_EQ(base::As<ControlError>(err)->rid, 42);
}

// Expects Add to fail with text and leave whatever state it leaves.
void ExpectRefused(ClipboardAssembler& a, const ClipboardText& p, const std::string& text) {
  auto got = a.Add(p);
  ASSERT_FALSE(got.has_value()) << "part " << p.seq << "/" << p.part << " accepted";
  EXPECT_EQ(got.error().Text(), text);
}

void ExpectPending(ClipboardAssembler& a, const ClipboardText& p) {
  auto got = a.Add(p);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->has_value());
}

void ExpectComplete(ClipboardAssembler& a, const ClipboardText& p, const std::string& want) {
  auto got = a.Add(p);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, want);
}

TEST(ClipboardAssembler, EmptyTextCompletesAtOnce) {
  ClipboardAssembler a;
  auto parts = SplitClipboardText(0, "");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  ExpectComplete(a, (*parts)[0], "");
}

TEST(ClipboardAssembler, HigherSeqDropsUnfinishedAndLowerIsStale) {
  ClipboardAssembler a;
  ExpectPending(a, Part(5, 0, 3, "a"));
  ExpectPending(a, Part(5, 1, 3, "b"));
  ExpectPending(a, Part(6, 0, 2, "c"));  // seq 5 dropped without an error
  ExpectRefused(a, Part(5, 2, 3, "z"), "clipboard: stale seq 5, current 6: kep: bad message");
  ExpectComplete(a, Part(6, 1, 2, "d"), "cd");
  // Stale also in the closed state, and a higher number starts again after completion.
  ExpectRefused(a, Part(4, 0, 1), "clipboard: stale seq 4, current 6: kep: bad message");
  ExpectComplete(a, Part(100, 0, 1, "e"), "e");
}

TEST(ClipboardAssembler, OutOfOrderClosesTheSequence) {
  ClipboardAssembler a;
  ExpectRefused(a, Part(3, 1, 2),
                "clipboard: seq 3: got part 1 of 2, want part 0 of 2: kep: bad message");
  ExpectRefused(a, Part(3, 0, 2),
                "clipboard: seq 3 is already finished or failed: kep: bad message");
  // A changed part count is refused the same way.
  ExpectPending(a, Part(4, 0, 3));
  ExpectRefused(a, Part(4, 1, 4),
                "clipboard: seq 4: got part 1 of 4, want part 1 of 3: kep: bad message");
  ExpectRefused(a, Part(4, 1, 3),
                "clipboard: seq 4 is already finished or failed: kep: bad message");
  // A repeated part is out of order too.
  ExpectPending(a, Part(5, 0, 3, "a"));
  ExpectRefused(a, Part(5, 0, 3, "a"),
                "clipboard: seq 5: got part 0 of 3, want part 1 of 3: kep: bad message");
}

TEST(ClipboardAssembler, FinishedSequenceIsClosed) {
  ClipboardAssembler a;
  ExpectPending(a, Part(9, 0, 2, "x"));
  ExpectComplete(a, Part(9, 1, 2, "y"), "xy");
  for (int64_t i : {0, 1}) {
    ExpectRefused(a, Part(9, i, 2),
                  "clipboard: seq 9 is already finished or failed: kep: bad message");
  }
}

TEST(ClipboardAssembler, OverOneMebibyte) {
  ClipboardAssembler a;
  const std::string half(600000, 'h');
  ExpectPending(a, Part(2, 0, 3, half));
  auto got = a.Add(Part(2, 1, 3, half));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "clipboard: seq 2 exceeds 1048576 bytes: kep: message too large");
  EXPECT_THAT(got.error(), testing::IsError(ErrMessageTooLarge));
  ExpectRefused(a, Part(2, 2, 3),
                "clipboard: seq 2 is already finished or failed: kep: bad message");

  // Exactly 1 MiB in two parts is accepted.
  ExpectPending(a, Part(3, 0, 2, std::string(kClipboardMaxText - 1, 'a')));
  auto full = a.Add(Part(3, 1, 2, "b"));
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->size(), kClipboardMaxText);
}

TEST(ClipboardAssembler, InvalidPartClosesOnlyItsOwnSequence) {
  ClipboardAssembler a;
  ExpectPending(a, Part(5, 0, 2, "a"));
  // An invalid part of another sequence changes nothing.
  ExpectRefused(a, Part(8, 0, 0), "clipboard.text: parts 0 outside [1, 65536]: kep: bad message");
  ExpectComplete(a, Part(5, 1, 2, "b"), "ab");

  ExpectPending(a, Part(6, 0, 2, "a"));
  ExpectRefused(a, Part(6, 1, 2, "\xC0\x80"),
                "clipboard.text: text is not valid UTF-8: kep: bad message");
  ExpectRefused(a, Part(6, 1, 2, "b"),
                "clipboard: seq 6 is already finished or failed: kep: bad message");
}

TEST(ClipboardAssembler, ResetAcceptsAnySequence) {
  ClipboardAssembler a;
  ExpectComplete(a, Part(10, 0, 1, "t"), "t");
  ExpectRefused(a, Part(10, 0, 1),
                "clipboard: seq 10 is already finished or failed: kep: bad "
                "message");
  a.Reset();
  ExpectComplete(a, Part(10, 0, 1, "again"), "again");
  a.Reset();
  ExpectPending(a, Part(1, 0, 2, "l"));
  a.Reset();  // drops the unfinished text
  ExpectRefused(a, Part(1, 1, 2),
                "clipboard: seq 1: got part 1 of 2, want part 0 of 2: kep: bad message");
  a.Reset();
  ExpectComplete(a, Part(0, 0, 1, "zero"), "zero");
}

}  // namespace
}  // namespace kestrova::kep
