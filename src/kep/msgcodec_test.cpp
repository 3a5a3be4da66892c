#include "kep/msgcodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kep/b64u.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

jsonValue Obj(std::string_view text, bool floatMode = false) {
  auto v = parseObjectMode(text, kMaxMessageSize, "test", floatMode);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
  return v ? *v : jsonValue{};
}

TEST(MsgcodecTest, ParseObjectLimitsAndShape) {
  // Exactly the limit passes; one byte more fails before any parsing.
  std::string exact = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(parseObject(exact, 65536, "signaling message").has_value());
  std::string over = exact + "!";  // not even valid JSON: the size check comes first
  auto r = parseObject(over, 65536, "signaling message");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "signaling message: 65537 bytes, limit 65536: kep: message too large");
  EXPECT_THAT(r.error(), testing::IsError(ErrMessageTooLarge));
  EXPECT_EQ(ErrorCode(r.error()), "too_large");

  r = parseObject("[1]", 16384, "tree head");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "tree head: not a JSON object: kep: bad message");
  EXPECT_THAT(r.error(), testing::IsError(ErrBadMessage));

  r = parseObject("{\"a\":", 65536, "session body");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "session body: kep: bad message: json at offset 5: unexpected end of input: kep: "
            "invalid JSON");
  EXPECT_THAT(r.error(), testing::IsError(ErrBadMessage));
  EXPECT_THAT(r.error(), testing::IsError(ErrInvalidJSON));

  // An integer member sent as 5.0: float mode reads it and the decoder refuses it; integer
  // mode refuses it in the reader.
  jsonValue ctl = Obj("{\"t\":\"ping\",\"n\":5.0}", true);
  fieldDecoder d("ping");
  d.integer(ctl, "n", 0, 10);
  EXPECT_EQ(d.err().Text(), "ping: field \"n\": must be an integer: kep: bad message");
  r = parseObject("{\"t\":\"ping\",\"n\":5.0}", 65536, "signaling message");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("non-integer number"), std::string::npos);

  EXPECT_EQ(member(ctl, "t")->s, "ping");
  EXPECT_EQ(member(ctl, "T"), nullptr);
}

TEST(MsgcodecTest, FieldDecoderMessages) {
  const jsonValue obj = Obj(R"({"s":"x","n":7,"neg":-3,"b":true,"o":{},"a":[1,{"k":1}],
      "ss":["a","b",3],"big":[1,2,3,4,5],"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
      "bad":"AA==","c0":[],"c5":["AQ","AQ","AQ","AQ","AQ"],"cbad":["AQ","A+"],"cempty":[""],
      "r":2.5,"ri":5000,"rs":"1"})",
                            true);
  struct Case {
    std::string name;
    std::function<void(fieldDecoder&)> op;
    std::string want;  // the message part of the error; empty for none
  };
  const Case cases[] = {
      {"str missing", [&](fieldDecoder& d) { d.str(obj, "zz"); }, "field \"zz\": missing"},
      {"str kind", [&](fieldDecoder& d) { d.str(obj, "n"); }, "field \"n\": must be a string"},
      {"optStr absent", [&](fieldDecoder& d) { EXPECT_EQ(d.optStr(obj, "zz"), ""); }, ""},
      {"optStr kind", [&](fieldDecoder& d) { d.optStr(obj, "b"); },
       "field \"b\": must be a string"},
      {"integer range", [&](fieldDecoder& d) { d.integer(obj, "n", 0, 6); },
       "field \"n\": 7 outside [0, 6]"},
      {"integer negative range", [&](fieldDecoder& d) { d.integer(obj, "neg", -2, 2); },
       "field \"neg\": -3 outside [-2, 2]"},
      {"integer ok", [&](fieldDecoder& d) { EXPECT_EQ(d.integer(obj, "n", 7, 7), 7); }, ""},
      {"optInteger absent",
       [&](fieldDecoder& d) { EXPECT_EQ(d.optInteger(obj, "zz", 0, 1), std::nullopt); }, ""},
      {"optInteger string", [&](fieldDecoder& d) { d.optInteger(obj, "s", 0, 1); },
       "field \"s\": must be an integer"},
      {"integer float", [&](fieldDecoder& d) { d.integer(obj, "r", 0, 10); },
       "field \"r\": must be an integer"},
      {"boolean", [&](fieldDecoder& d) { d.boolean(obj, "s", false); },
       "field \"s\": must be a boolean"},
      {"boolean absent optional",
       [&](fieldDecoder& d) { EXPECT_FALSE(d.boolean(obj, "zz", false)); }, ""},
      {"boolean absent required", [&](fieldDecoder& d) { d.boolean(obj, "zz", true); },
       "field \"zz\": missing"},
      {"optBoolean", [&](fieldDecoder& d) { EXPECT_EQ(d.optBoolean(obj, "b"), true); }, ""},
      {"object", [&](fieldDecoder& d) { d.object(obj, "a", true); },
       "field \"a\": must be an object"},
      {"array kind", [&](fieldDecoder& d) { d.array(obj, "o", 4); },
       "field \"o\": must be an array"},
      {"array limit", [&](fieldDecoder& d) { d.array(obj, "big", 4); },
       "field \"big\": 5 items, limit 4"},
      {"element",
       [&](fieldDecoder& d) {
         auto* a = d.array(obj, "a", 4);
         ASSERT_NE(a, nullptr);
         EXPECT_NE(d.element(*a, "a", 1), nullptr);
         d.element(*a, "a", 0);
       },
       "field \"a\": item 0 must be an object"},
      {"strings item", [&](fieldDecoder& d) { d.strings(obj, "ss", true, 8); },
       "field \"ss\": item 2 must be a string"},
      {"strings limit", [&](fieldDecoder& d) { d.strings(obj, "ss", true, 2); },
       "field \"ss\": 3 items, limit 2"},
      {"strings optional absent",
       [&](fieldDecoder& d) { EXPECT_TRUE(d.strings(obj, "zz", false, 2).empty()); }, ""},
      {"b64u ok", [&](fieldDecoder& d) { EXPECT_EQ(d.b64u(obj, "key", 32).size(), 32u); }, ""},
      {"b64u size", [&](fieldDecoder& d) { d.b64u(obj, "key", 31); },
       "field \"key\": decode base64url: got 32 bytes, want 31: kep: invalid base64url"},
      {"b64u padding", [&](fieldDecoder& d) { d.b64u(obj, "bad", 1); },
       "field \"bad\": decode base64url: invalid character at offset 2: kep: invalid base64url"},
      {"chain empty refused", [&](fieldDecoder& d) { d.chain(obj, "c0", false); },
       "field \"c0\": must not be empty"},
      {"chain empty allowed",
       [&](fieldDecoder& d) { EXPECT_TRUE(d.chain(obj, "c0", true).empty()); }, ""},
      {"chain five", [&](fieldDecoder& d) { d.chain(obj, "c5", true); },
       "field \"c5\": 5 items, limit 4"},
      {"chain decode", [&](fieldDecoder& d) { d.chain(obj, "cbad", true); },
       "field \"cbad\": item 1: decode base64url: invalid character at offset 1: kep: invalid "
       "base64url"},
      {"chain empty item", [&](fieldDecoder& d) { d.chain(obj, "cempty", true); },
       "field \"cempty\": item 0 is 0 bytes, want 1..8192"},
      {"real ok", [&](fieldDecoder& d) { EXPECT_EQ(d.real(obj, "r", 0.01, 1000), 2.5); }, ""},
      {"real integer", [&](fieldDecoder& d) { EXPECT_EQ(d.real(obj, "ri", 0.01, 5000), 5000); },
       ""},
      {"real range", [&](fieldDecoder& d) { d.real(obj, "ri", 0.01, 1000); },
       "field \"ri\": 5000 outside [0.01, 1000]"},
      {"real kind", [&](fieldDecoder& d) { d.real(obj, "rs", 0.01, 1000); },
       "field \"rs\": must be a number"},
  };
  for (const auto& c : cases) {
    fieldDecoder d("screen.info");
    c.op(d);
    if (c.want.empty()) {
      EXPECT_FALSE(d.err()) << c.name << ": " << d.err().Text();
    } else {
      ASSERT_TRUE(d.err()) << c.name;
      EXPECT_EQ(d.err().Text(), "screen.info: " + c.want + ": kep: bad message") << c.name;
      EXPECT_THAT(d.err(), testing::IsError(ErrBadMessage)) << c.name;
      EXPECT_FALSE(base::Is(d.err(), ErrInvalidB64u)) << c.name;  // only as text
    }
  }
}

TEST(MsgcodecTest, FirstFailureSticks) {
  const jsonValue obj = Obj(R"({"b":"not a bool","s":"x"})");
  fieldDecoder d("perm.request");
  EXPECT_EQ(d.str(obj, "missing_one"), "");
  EXPECT_FALSE(d.boolean(obj, "b", true));
  EXPECT_EQ(d.str(obj, "s"), "");  // valid, but a failure is already recorded
  EXPECT_EQ(d.value(obj, "s", true), nullptr);
  EXPECT_EQ(d.err().Text(), "perm.request: field \"missing_one\": missing: kep: bad message");
}

TEST(MsgcodecTest, TextRules) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji64, emoji65;
  for (int i = 0; i < 64; ++i) emoji64 += emoji;
  emoji65 = emoji64 + emoji;
  struct Case {
    bool got, want;
    const char* what;
  };
  const Case cases[] = {
      {isUnsafeRune(0x00), true, "NUL"},
      {isUnsafeRune(0x1F), true, "US"},
      {isUnsafeRune(0x20), false, "space"},
      {isUnsafeRune(0x7E), false, "tilde"},
      {isUnsafeRune(0x7F), true, "DEL"},
      {isUnsafeRune(0x9F), true, "last C1"},
      {isUnsafeRune(0xA0), false, "no-break space"},
      {isUnsafeRune(0x061C), true, "Arabic letter mark"},
      {isUnsafeRune(0x200D), false, "zero width joiner"},
      {isUnsafeRune(0x200E), true, "LRM"},
      {isUnsafeRune(0x200F), true, "RLM"},
      {isUnsafeRune(0x2027), false, "hyphenation point"},
      {isUnsafeRune(0x2028), true, "line separator"},
      {isUnsafeRune(0x202E), true, "RLO"},
      {isUnsafeRune(0x202F), false, "narrow no-break space"},
      {isUnsafeRune(0x2066), true, "LRI"},
      {isUnsafeRune(0x2069), true, "PDI"},
      {isUnsafeRune(0x206A), false, "after isolates"},
      {validDisplayName("Anna"), true, "plain name"},
      {validDisplayName(emoji64), true, "64 emoji"},
      {validDisplayName(emoji65), false, "65 emoji"},
      {validDisplayName(std::string(64, 'a')), true, "64 ascii"},
      {validDisplayName(""), false, "empty name"},
      {validDisplayName("ab\xE2\x80\xAE"
                        "cd"),
       false, "RLO in name"},
      {validDisplayName("a\xFF"), false, "bad UTF-8 name"},
      {validDisplayName("\xEF\xBF\xBD"), true, "real U+FFFD"},
      {validLogText(""), true, "empty log"},
      {validLogText(std::string(1024, 'x')), true, "1024 bytes"},
      {validLogText(std::string(1025, 'x')), false, "1025 bytes"},
      {validLogText("a\xE2\x80\xA8"
                    "b"),
       false, "line separator in log"},
      {validLogText("a\nb"), false, "newline in log"},
      {validToken("video.h264"), true, "video.h264"},
      {validToken("x-1"), true, "x-1"},
      {validToken("a_b.c-d"), true, "punctuation inside"},
      {validToken("-x"), false, "leading dash"},
      {validToken(".x"), false, "leading dot"},
      {validToken("Video"), false, "capital"},
      {validToken(std::string(64, 'a')), true, "64 bytes"},
      {validToken(std::string(65, 'a')), false, "65 bytes"},
      {validToken(""), false, "empty token"},
      {validToken("a b"), false, "space in token"},
      {validPrintable("!~azAZ09"), true, "printable"},
      {validPrintable(""), true, "empty printable"},
      {validPrintable("a b"), false, "space"},
      {validPrintable("a\x7F"), false, "DEL"},
      {validPrintable("\xC3\xA9"), false, "non-ASCII"},
      {validProto("kep/1"), true, "kep/1"},
      {validProto("kep/123456789"), true, "nine digits"},
      {validProto("kep/1234567890"), false, "ten digits"},
      {validProto("kep/0"), false, "kep/0"},
      {validProto("kep/01"), false, "kep/01"},
      {validProto("kep/"), false, "kep/ alone"},
      {validProto("KEP/1"), false, "capitals"},
      {validProto("kep/1a"), false, "letter"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MsgcodecTest, ListChecks) {
  auto text = [](const base::Error& e) { return e ? e.Text() : std::string("ok"); };
  const std::string tail = ": kep: bad message";

  EXPECT_EQ(text(checkProtos("hello", std::vector<std::string>{"kep/1", "kep/2"})), "ok");
  EXPECT_EQ(text(checkProtos("hello", std::vector<std::string>{})),
            "hello: protos has 0 items, want 1..32" + tail);
  EXPECT_EQ(text(checkProtos("hello", std::vector<std::string>(33, "kep/1"))),
            "hello: protos has 33 items, want 1..32" + tail);
  EXPECT_EQ(text(checkProtos("hello", std::vector<std::string>{"kep/1", "kep/01", "kep/1"})),
            "hello: protos: \"kep/01\" is not kep/N" + tail);
  EXPECT_EQ(text(checkProtos("hello", std::vector<std::string>{"kep/1", "kep/2", "kep/1"})),
            "hello: protos: duplicate \"kep/1\"" + tail);

  EXPECT_EQ(text(checkFeatures("hello", std::vector<Feature>{})), "ok");
  std::vector<Feature> many;
  for (int i = 0; i < 33; ++i) many.emplace_back(base::Sprintf("f%d", i));
  EXPECT_EQ(text(checkFeatures("hello", many)), "hello: features has 33 items, limit 32" + tail);
  many.pop_back();
  EXPECT_EQ(text(checkFeatures("hello", many)), "ok");
  EXPECT_EQ(text(checkFeatures("hello", toFeatures({"chat.v1", "Chat", "chat.v1"}))),
            "hello: features: invalid \"Chat\"" + tail);
  EXPECT_EQ(text(checkFeatures("hello", toFeatures({"chat.v1", "fs.v1", "chat.v1"}))),
            "hello: features: duplicate \"chat.v1\"" + tail);

  EXPECT_EQ(text(checkCaps("session.request", "caps", std::vector<Cap>{})), "ok");
  EXPECT_EQ(text(checkCaps("session.request", "caps",
                           std::vector<Cap>{CapScreenView, Cap("file.*"), CapScreenView})),
            "session.request: caps: unknown capability \"file.*\"" + tail);
  EXPECT_EQ(text(checkCaps("session.accept", "granted",
                           std::vector<Cap>{CapScreenView, CapFsBrowse, CapScreenView})),
            "session.accept: granted: duplicate \"screen.view\"" + tail);
  EXPECT_EQ(text(checkCaps("x", "caps", std::vector<Cap>(33, CapScreenView))),
            "x: caps has 33 items, limit 32" + tail);

  const crypto::Bytes one(1, 0), max(8192, 0), tooBig(8193, 0);
  EXPECT_EQ(text(checkChain("hello", std::vector<crypto::Bytes>{}, false)), "ok");
  EXPECT_EQ(text(checkChain("hello", std::vector<crypto::Bytes>{}, true)),
            "hello: chain has 0 items" + tail);
  EXPECT_EQ(text(checkChain("hello", std::vector<crypto::Bytes>(5, one), false)),
            "hello: chain has 5 items" + tail);
  EXPECT_EQ(text(checkChain("hello", std::vector<crypto::Bytes>{one, max, one, max}, true)), "ok");
  EXPECT_EQ(text(checkChain("hello", std::vector<crypto::Bytes>{one, tooBig}, true)),
            "hello: chain item 1 is 8193 bytes, want 1..8192" + tail);
  EXPECT_EQ(text(checkChain("hello", std::vector<crypto::Bytes>{crypto::Bytes{}}, true)),
            "hello: chain item 0 is 0 bytes, want 1..8192" + tail);
}

}  // namespace
}  // namespace kestrova::kep
