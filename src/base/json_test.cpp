#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/error_matchers.h"

namespace kestrova::base {
namespace {

TEST(JSONTest, ReadsValuesWithTheirSourceText) {
  const std::string text = R"( {"a": [1, -2.5e3, true, null], "b" : {"c":"x\u0041\n"}} )";
  auto v = ParseJSON(text);
  ASSERT_OK(v);
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->members.size(), 2u);
  const JSONValue* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->raw, "[1, -2.5e3, true, null]");
  ASSERT_EQ(a->items.size(), 4u);
  EXPECT_EQ(a->items[0].Int(), 1);
  EXPECT_EQ(a->items[1].text, "-2.5e3");
  EXPECT_EQ(a->items[1].Int(), std::nullopt);
  EXPECT_TRUE(a->items[2].boolean);
  EXPECT_EQ(a->items[3].kind, JSONKind::kNull);
  const JSONValue* b = v->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->raw, R"({"c":"x\u0041\n"})");
  EXPECT_EQ(b->Find("c")->text, "xA\n");
}

TEST(JSONTest, MemberNamesMatchWithoutCaseAndTheLastDuplicateWins) {
  auto v = ParseJSON(R"({"Version":1,"name":"a","VERSION":2,"Name":"b","\u212Aey":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("version")->Int(), 2);
  EXPECT_EQ(v->Find("NAME")->text, "b");
  EXPECT_EQ(v->FindExact("name")->text, "a");
  EXPECT_EQ(v->FindExact("version"), nullptr);
  EXPECT_EQ(v->Find("key")->Int(), 3);  // the Kelvin sign folds to k
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(JSONTest, IntegerConversions) {
  struct Case {
    std::string lit;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  };
  const Case cases[] = {
      {"0", 0, 0u},
      {"-0", 0, std::nullopt},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.lit);
    ASSERT_TRUE(v) << c.lit;
    EXPECT_EQ(v->Int(), c.i) << c.lit;
    EXPECT_EQ(v->Uint(), c.u) << c.lit;
  }
  EXPECT_EQ(ParseJSON("\"1\"")->Int(), std::nullopt);
}

TEST(JSONTest, LenientStringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\/")", "/"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->text, c.want) << c.in;
  }
}

TEST(JSONTest, RefusesMalformedText) {
  const std::string bad[] = {
      "",      "{",     "{\"a\" 1}", "{\"a\":1,}", "[1,]",     "01",      "1.",
      "-",     "1e",    "tru",       "nul",        "\"a\tb\"", "\"\\x\"", "\"\\u12\"",
      "{} {}", "{a:1}", "'a'",       "[1 2]",      "\"abc",
  };
  for (const auto& b : bad) {
    auto v = ParseJSON(b);
    ASSERT_FALSE(v) << b;
    EXPECT_TRUE(Is(v.error(), ErrBadJSON)) << b;
  }
  EXPECT_EQ(ParseJSON("{\"a\" 1}").error().Text(),
            "json at offset 5: expected ':' after a member name: json: invalid JSON");
  std::string deep(kMaxJSONNesting + 1, '[');
  deep += std::string(kMaxJSONNesting + 1, ']');
  EXPECT_FALSE(ParseJSON(deep));
  std::string ok(kMaxJSONNesting, '[');
  ok += std::string(kMaxJSONNesting, ']');
  EXPECT_TRUE(ParseJSON(ok));
}

TEST(JSONTest, WriterEscapesAsTheFilesExpect) {
  JSONWriter w;
  w.BeginObject()
      .Key("s")
      .String("<a & b>\"\\\b\f\n\r\t\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9")
      .Key("n")
      .Int(-5)
      .Key("u")
      .Uint(UINT64_MAX)
      .Key("l")
      .BeginArray()
      .Bool(true)
      .Null()
      .EndArray()
      .Key("e")
      .BeginArray()
      .EndArray()
      .Key("r")
      .Raw("{\"x\":1}")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"s":"\u003ca \u0026 b\u003e\"\\\b\f\n\r\t\u0001)"
                     "\x7f"
                     R"(\u2028\u2029\ufffd)"
                     "\xc3\xa9"
                     R"(","n":-5,"u":18446744073709551615,"l":[true,null],"e":[],"r":{"x":1}})");
  auto back = ParseJSON(w.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Find("s")->text,
            "<a & b>\"\\\b\f\n\r\t\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xEF\xBF\xBD\xc3\xa9");
}

TEST(JSONTest, IndentAndCompactAreInverse) {
  const std::string compact = R"({"a":1,"b":{"c":[],"d":{},"e":["x, y: {z}",2]},"f":"q\"}"})";
  const std::string indented = IndentJSON(compact, "  ");
  EXPECT_EQ(indented,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": {\n"
            "    \"c\": [],\n"
            "    \"d\": {},\n"
            "    \"e\": [\n"
            "      \"x, y: {z}\",\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"f\": \"q\\\"}\"\n"
            "}");
  auto back = CompactJSON(indented);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, compact);
  // Compacting keeps escapes and number spellings as they are.
  EXPECT_EQ(*CompactJSON("{ \"a\" :\t1.50 ,\r\n \"b\": \"\\u0041 \" }"),
            "{\"a\":1.50,\"b\":\"\\u0041 \"}");
  EXPECT_FALSE(CompactJSON("{\"a\":}"));
}

}  // namespace
}  // namespace kestrova::base
