#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/audit/record_internal.h"
#include "base/format.h"

namespace kestrova::audit::internal {
namespace {

const std::vector<uint8_t> kRecordKey(32, 7);

std::string encode(const Value& v) {
  auto got = encodeCanonical(v);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got.value_or("");
}

Object nest(int levels) {
  // levels containers inside the root object.
  Value inner = Object{};
  for (int i = 1; i < levels; ++i) inner = Array{inner};
  return Object{{"a", inner}};
}

TEST(Canonical, EncodesValuesAndOrder) {
  Object o{{"ts", "x"},       {"sid", "s"},     {"seq", uint64_t{1}}, {"prev", "p"},
           {"peer_key", "k"}, {"peer_id", "i"}, {"mac", "m"},         {"event", "e"}};
  EXPECT_EQ(
      encode(o),
      R"({"event":"e","mac":"m","peer_id":"i","peer_key":"k","prev":"p","seq":1,"sid":"s","ts":"x"})");
  // UTF-16 order: U+E000 (one unit 0xE000) sorts after U+10000 (0xD800 0xDC00).
  Object u{{"a\xee\x80\x80", 1}, {"a\xf0\x90\x80\x80", 2}};
  EXPECT_EQ(encode(u), "{\"a\xf0\x90\x80\x80\":2,\"a\xee\x80\x80\":1}");
  EXPECT_EQ(encode(Value("\x01\x7f\xc3\xa9\t\"\\")), "\"\\u0001\x7f\xc3\xa9\\t\\\"\\\\\"");
  EXPECT_EQ(encode(Array{nullptr, true, false, int64_t{-5}, Number{"12"}}),
            "[null,true,false,-5,12]");
}

TEST(Canonical, RefusesValuesWithoutForm) {
  struct Case {
    Value v;
    std::string text;
  };
  const std::string sentinel = ErrNoCanonicalForm.Text();
  std::vector<Case> cases = {
      {Value(int64_t{9007199254740992}), "integer 9007199254740992 out of range: " + sentinel},
      {Value(int64_t{-9007199254740992}), "integer -9007199254740992 out of range: " + sentinel},
      {Value(uint64_t{9007199254740992}), "integer 9007199254740992 out of range: " + sentinel},
      {Value(Number{"1.0"}), "number \"1.0\" is not an integer: " + sentinel},
      {Value(1.5), "unsupported type float64: " + sentinel},
      {Value(std::string("\xff")), "invalid UTF-8 in string: " + sentinel},
      {Value(nest(8)), "nesting deeper than 8: " + sentinel},
  };
  for (const auto& c : cases) {
    auto got = encodeCanonical(c.v);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(base::Is(got.error(), ErrNoCanonicalForm));
  }
  EXPECT_EQ(encode(int64_t{9007199254740991}), "9007199254740991");
  EXPECT_EQ(encode(int64_t{-9007199254740991}), "-9007199254740991");
  EXPECT_TRUE(encodeCanonical(Value(nest(7))).has_value());
}

// A sealed first record, as a line without its line feed.
std::string firstLine(Object rec = {{"event", "audit.probe"}, {"ts", "2025-03-01T00:00:00.000Z"}}) {
  sealer s(kRecordKey);
  auto got = s.seal(rec, 1, Mac{});
  EXPECT_TRUE(got.has_value());
  std::string line = got->first;
  line.pop_back();
  return line;
}

TEST(Seal, FirstRecordChainsFromZeroAndAuthenticates) {
  sealer s(kRecordKey);
  Object rec{{"event", "audit.probe"}, {"ts", "2025-03-01T00:00:00.000Z"}};
  auto got = s.seal(rec, 1, Mac{});
  ASSERT_TRUE(got.has_value());
  const std::string& line = got->first;
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find("\"prev\":\"" + std::string(43, 'A') + "\""), std::string::npos);
  auto r = parseRecord(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->seq, 1u);
  EXPECT_EQ(r->mac, got->second);
  EXPECT_TRUE(s.authentic(*r));
  // The MAC input is the zero MAC followed by the body (the line without its mac member).
  std::string body = line.substr(0, line.size() - 1);
  const size_t at = body.find(",\"mac\":");
  body.erase(at, 7 + 45);
  EXPECT_EQ(r->body, body);
  std::vector<uint8_t> input(32, 0);
  input.insert(input.end(), body.begin(), body.end());
  EXPECT_EQ(crypto::HmacSha256(kRecordKey, input), got->second);

  // Another key: parses, not authentic. A changed member: not authentic.
  sealer other(std::vector<uint8_t>(32, 8));
  EXPECT_FALSE(other.authentic(*r));
  std::string edited = line.substr(0, line.size() - 1);
  edited.replace(edited.find("audit.probe"), 11, "audit.probe");
  edited.replace(edited.find("00.000Z"), 7, "01.000Z");
  auto r2 = parseRecord(edited);
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(s.authentic(*r2));
}

TEST(Seal, EncoderFailureNamesTheSeq) {
  sealer s(kRecordKey);
  Object rec{{"event", "x"}, {"bad", 1.5}};
  auto got = s.seal(rec, 42, Mac{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "encode record 42: unsupported type float64: " + ErrNoCanonicalForm.Text());
}

TEST(ParseRecord, RefusesBadLines) {
  const std::string good = firstLine();
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  const std::string prev = "\"prev\":\"" + std::string(43, 'A') + "\"";
  struct Case {
    std::string line;
    std::string text;  // the error text after "malformed record: " (prefix match)
    bool incomplete;
  };
  std::vector<Case> cases = {
      {"", "json at offset 0", false},
      {"{", "incomplete record: json", true},
      {good.substr(0, 30), "incomplete record: json", true},
      {"{\"a\":tr", "incomplete record: json", true},
      {good + " ", "not in canonical form", false},
      {"{\"a\":1,\"a\":1}", "json", false},
      {"{\"b\":1,\"a\":1}", "not in canonical form", false},
      {"[1]", "not an object", false},
      {"{} {}", "json", false},
      {with("\"seq\":1", "\"seq\":1.0"), "json", false},
      {with("\"seq\":1", "\"seq\":0"), "seq must be positive", false},
      {with("\"seq\":1", "\"seq\":-1"), "bad seq", false},
      {with("\"seq\":1", "\"seq\":\"1\""), "missing seq", false},
      {with("\"seq\":1", "\"seq\":9007199254740992"), "json", false},
      {with(".000Z", ".00Z"), "bad ts", false},
      {with(".000Z", ".0000Z"), "bad ts", false},
      {with(".000Z", ".000"), "bad ts", false},
      {with(".000Z", ".000+01:00"), "bad ts", false},
      {with("03-01T", "02-30T"), "bad ts", false},
      {with("\"ts\"", "\"tz\""), "missing ts", false},
      {with("\"event\":\"audit.probe\"", "\"event\":\"\""), "missing event", false},
      {with(prev, "\"prev\":\"" + std::string(43, 'A') + "=\""), "bad prev", false},
      {with(prev, "\"prev\":\"" + std::string(44, 'A') + "\""), "bad prev", false},
      {with(prev, "\"prev\":\"" + std::string(42, 'A') + "+\""), "bad prev", false},
      {with(prev, "\"prev\":\"" + std::string(42, 'A') + "/\""), "bad prev", false},
      {with(prev, "\"prev\":\"" + std::string(42, 'A') + "B\""), "bad prev", false},
      {with(prev, "\"prev\":7"), "missing prev", false},
  };
  for (const auto& c : cases) {
    auto got = parseRecord(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_TRUE(base::Is(got.error(), errMalformed)) << c.line;
    EXPECT_EQ(base::Is(got.error(), errIncomplete), c.incomplete)
        << c.line << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().rfind("malformed record: " + c.text, 0), 0u)
        << c.line << ": " << got.error().Text();
  }
  // "seq" of 2^53 is refused when the line is read, not later.
  // Depth: the record plus seven levels parse as far as the record checks; a ninth fails.
  std::string deep7 = good;
  deep7.insert(1, "\"a\":[[[[[[{}]]]]]],");
  EXPECT_TRUE(parseRecord(deep7).has_value());
  std::string deep8 = good;
  deep8.insert(1, "\"a\":[[[[[[[{}]]]]]]],");
  auto d8 = parseRecord(deep8);
  ASSERT_FALSE(d8.has_value());
  EXPECT_EQ(d8.error().Text(),
            "malformed record: nesting deeper than 8: " + ErrNoCanonicalForm.Text());
}

TEST(ParseRecord, LineLengthLimit) {
  const std::string good = firstLine();
  auto padded = [&](size_t total) {
    std::string s = good;
    s.insert(1, "\"a\":\"" + std::string(total - good.size() - 7, 'x') + "\",");
    EXPECT_EQ(s.size(), total);
    return s;
  };
  EXPECT_TRUE(parseRecord(padded(16384)).has_value());
  auto got = parseRecord(padded(16385));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "malformed record: line longer than 16384 bytes");
}

TEST(TS, FormAndTruncation) {
  const base::Time t = base::FromUnixMilli(1740787200123) + std::chrono::microseconds(999);
  EXPECT_EQ(formatTS(truncMS(t)), "2025-03-01T00:00:00.123Z");
  EXPECT_EQ(truncMS(t), base::FromUnixMilli(1740787200123));
  EXPECT_EQ(formatTS(base::FromUnixMilli(0)), "1970-01-01T00:00:00.000Z");
  auto back = parseTS("2025-03-01T00:00:00.120Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, base::FromUnixMilli(1740787200120));
  EXPECT_FALSE(parseTS("2025-03-01T24:00:00.000Z").has_value());
  // Years the program's time cannot hold are refused instead of overflowing (a fuzz finding).
  for (const char* ts : {"8082-03-01T10:00:00.123Z", "9999-12-31T23:59:59.999Z",
                         "0001-01-01T00:00:00.000Z", "1677-12-31T23:59:59.999Z"}) {
    EXPECT_FALSE(parseTS(ts).has_value()) << ts;
  }
  EXPECT_TRUE(parseTS("2261-12-31T23:59:59.999Z").has_value());
}

}  // namespace
}  // namespace kestrova::audit::internal
