#include "kep/jcs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/codes.h"
#include "kep/jcs_internal.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

std::string Canon(const jsonValue& v) {
  std::string out;
  v.appendCanonical(out);
  return out;
}

std::string Nested(int levels, char open, char close, std::string_view inner = "") {
  return std::string(levels, open) + std::string(inner) + std::string(levels, close);
}

struct ReadFault {
  std::string in;
  bool floatMode;
  std::string want;  // the full error text
};

TEST(JcsTest, ReaderFaultsWithTheirOffsets) {
  auto e = [](int off, std::string_view msg) {
    return base::Sprintf("json at offset %d: %s: kep: invalid JSON", off, msg);
  };
  const ReadFault cases[] = {
      {"", false, e(0, "unexpected end of input")},
      {"  \n", false, e(3, "unexpected end of input")},
      {"[1,]", false, e(3, "unexpected character ']'")},
      {"[1 2]", false, e(3, "expected ',' or ']'")},
      {"[1", false, e(2, "unterminated array")},
      {"[", false, e(1, "unexpected end of input")},
      {"tru", false, e(0, "invalid literal")},
      {"[nulx]", false, e(1, "invalid literal")},
      {"truex", false, e(4, "trailing data")},
      {"[falsey]", false, e(6, "expected ',' or ']'")},
      {"+1", true, e(0, "unexpected character '+'")},
      {".5", true, e(0, "unexpected character '.'")},
      {"'a'", false, e(0, "unexpected character '\\''")},
      {"\xC2\xA0"
       "1",
       false, e(0, "unexpected character '\\xc2'")},
      {"-", false, e(1, "invalid number")},
      {"-a", true, e(1, "invalid number")},
      {"01", false, e(2, "number with leading zero")},
      {"-01.5", true, e(3, "number with leading zero")},
      {"-0", false, e(2, "negative zero")},
      {"-0", true, e(2, "negative zero")},
      {"-0.5", false, e(2, "negative zero")},
      {"-0e1", false, e(2, "negative zero")},
      {"-0e1", true, e(4, "negative zero")},
      {"-0.0", true, e(4, "negative zero")},
      {"-0.000E5", true, e(8, "negative zero")},
      {"1.0", false, e(1, "non-integer number")},
      {"1e2", false, e(1, "non-integer number")},
      {"[10E2]", false, e(3, "non-integer number")},
      {"9007199254740992", false, e(16, "integer outside ±(2^53-1)")},
      {"-9007199254740992", true, e(17, "integer outside ±(2^53-1)")},
      {"123456789012345678901234567890", false, e(30, "integer outside ±(2^53-1)")},
      {"1.", true, e(2, "invalid number: no digits after '.'")},
      {"1.e5", true, e(2, "invalid number: no digits after '.'")},
      {"1e", true, e(2, "invalid number: no digits in exponent")},
      {"1e+", true, e(3, "invalid number: no digits in exponent")},
      {"[1E-x]", true, e(4, "invalid number: no digits in exponent")},
      {"1e400", true, e(5, "number is not a finite float64")},
      {"-1.5e308999999999999999", true, e(23, "number is not a finite float64")},
      {"\"abc", false, e(4, "unterminated string")},
      {"\"a\tb\"", false, e(2, "control character in string")},
      {"\"a\x01\"", false, e(2, "control character in string")},
      {"\"a\xED\xA0\x80\"", false, e(2, "invalid UTF-8")},
      {"\"\xC0\x80\"", false, e(1, "invalid UTF-8")},
      {"\"\xE0\x80\xAF\"", false, e(1, "invalid UTF-8")},
      {"\"\xF4\x90\x80\x80\"", false, e(1, "invalid UTF-8")},
      {"\"\xC3\"", false, e(1, "invalid UTF-8")},
      {"\"\xFF\"", false, e(1, "invalid UTF-8")},
      {"\"\\", false, e(2, "unterminated escape")},
      {"\"\\x\"", false, e(3, "invalid escape 'x'")},
      {"\"\\U0041\"", false, e(3, "invalid escape 'U'")},
      {"\"\\u12\"", false, e(3, "short unicode escape")},
      {"\"\\u12G4\"", false, e(6, "invalid unicode escape")},
      {"\"\\uDC00\"", false, e(7, "lone low surrogate")},
      {"\"\\uD83Dx\"", false, e(7, "lone high surrogate")},
      {"\"\\uD83D\"", false, e(7, "lone high surrogate")},
      {"\"\\uD83D\\u0041\"", false, e(13, "lone high surrogate")},
      {"\"\\uD83D\\uD83D\"", false, e(13, "lone high surrogate")},
      {"\"\\uD83D\\u12\"", false, e(9, "short unicode escape")},
      {"\"\\uD83D\\n\"", false, e(7, "lone high surrogate")},
      {"{", false, e(1, "expected object key")},
      {"{1:2}", false, e(1, "expected object key")},
      {"{\"a\" 1}", false, e(5, "expected ':'")},
      {"{\"a\"", false, e(4, "expected ':'")},
      {"{\"a\":", false, e(5, "unexpected end of input")},
      {"{\"a\":1", false, e(6, "unterminated object")},
      {"{\"a\":1 \"b\":2}", false, e(7, "expected ',' or '}'")},
      {"{\"a\":1,}", false, e(7, "expected object key")},
      {"{\"a\":1,\"a\":2}", false, e(13, "duplicate key \"a\"")},
      {"{\"a\":1,\"\\u0061\":2}", false, e(18, "duplicate key \"a\"")},
      {"[{\"b\":{},\"b\":[]}]", false, e(16, "duplicate key \"b\"")},
      {"1 2", false, e(2, "trailing data")},
      {"[1]x", false, e(3, "trailing data")},
      {"[1,\f2]", false, e(3, "unexpected character '\\f'")},
      {"\f1", false, e(0, "unexpected character '\\f'")},
      {"1\f", false, e(1, "trailing data")},
      {"[1,\v2]", false, e(3, "unexpected character '\\v'")},
      {Nested(65, '[', ']'), false, e(64, "more than 64 nested arrays/objects")},
      {Nested(64, '[', ']', "{}"), false, e(64, "more than 64 nested arrays/objects")},
  };
  for (const auto& c : cases) {
    auto got = parseJSONMode(c.in, c.floatMode);
    ASSERT_FALSE(got.has_value()) << base::Quote(c.in);
    EXPECT_EQ(got.error().Text(), c.want) << base::Quote(c.in) << " float=" << c.floatMode;
    EXPECT_THAT(got.error(), testing::IsError(ErrInvalidJSON));
    EXPECT_EQ(ErrorCode(got.error()), "bad_request");
  }
}

TEST(JcsTest, AcceptedInputsAndTheirCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {" [ 1 , 2 ] ", "[1,2]"},
      {"\t\r\n0\n", "0"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"-7", "-7"},
      {"[]", "[]"},
      {"{ }", "{}"},
      {"[[] ,{}]", "[[],{}]"},
      {"\"\"", "\"\""},
      {"[true,false,null]", "[true,false,null]"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"{\"b\":{\"d\":1,\"c\":[{\"z\":0,\"y\":0}]},\"a\":2}",
       "{\"a\":2,\"b\":{\"c\":[{\"y\":0,\"z\":0}],\"d\":1}}"},
      // Escapes come back in canonical form.
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\u001F\"", "\"\\u001f\""},
      {"\"\\/\"", "\"/\""},
      {"\"\\u0041\"", "\"A\""},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\u0008\\u000c\\u007f\\u0080\"", "\"\\b\\f\x7F\xC2\x80\""},
      {"\"\x7F\"", "\"\x7F\""},
      {"\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
      {"\"\\u2028\"", "\"\xE2\x80\xA8\""},
      {"\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},
      {"[\"tab\\tkey\"]", "[\"tab\\tkey\"]"},
      {Nested(64, '[', ']'), Nested(64, '[', ']')},
      {Nested(62, '[', ']', "{\"a\":{}}"), Nested(62, '[', ']', "{\"a\":{}}")},
  };
  for (const auto& [in, want] : cases) {
    auto got = CanonicalJSON(in);
    ASSERT_TRUE(got.has_value()) << base::Quote(in) << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << base::Quote(in);
  }
}

TEST(JcsTest, IntegerAndFloatModes) {
  // Integers read in float mode stay integers.
  auto v = parseJSONMode("[5, 0.5, -0.5, 1.0, 1e2, -0.25e-3, 5E+1]", true);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const auto& a = v->arr;
  ASSERT_EQ(a.size(), 7u);
  EXPECT_FALSE(a[0].isFloat);
  EXPECT_EQ(a[0].n, 5);
  EXPECT_TRUE(a[1].isFloat);
  EXPECT_EQ(a[1].f, 0.5);
  EXPECT_EQ(a[2].f, -0.5);
  EXPECT_TRUE(a[3].isFloat);
  EXPECT_EQ(a[3].f, 1.0);
  EXPECT_EQ(a[4].f, 100.0);
  EXPECT_EQ(a[5].f, -0.00025);
  EXPECT_EQ(a[6].f, 50.0);
  for (const char* in : {"0.5", "1.0", "1e2", "-0.25e-3"}) {
    EXPECT_FALSE(parseJSON(in).has_value()) << in;
  }
  // CanonicalJSON reads in integer mode.
  EXPECT_EQ(CanonicalJSON("[1.5]").error().Text(),
            "json at offset 2: non-integer number: kep: invalid JSON");
}

TEST(JcsTest, FloatConversionRoundsToNearestEvenAndUnderflowsQuietly) {
  const double minSub = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* in;
    double want;
  };
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9e-324", minSub},
      {"2.4703282292062328e-324", minSub},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},     // just below half
      {"1e-320", 9.99988867182683e-321},
      {"0.0", 0.0},
      {"0e999999999999", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"9007199254740993.0", 9007199254740992.0},  // a tie: the even neighbour wins
      {"9007199254740995.0", 9007199254740996.0},
      {"0.1", 0.1},
      {"123456789012345678901234567890.5", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto v = parseJSONMode(c.in, true);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_TRUE(v->isFloat) << c.in;
    EXPECT_EQ(std::bit_cast<uint64_t>(v->f), std::bit_cast<uint64_t>(c.want)) << c.in;
    EXPECT_EQ(v->f, std::strtod(c.in, nullptr)) << c.in;
  }
  // Long mantissas around the subnormal range agree with the C library.
  for (const char* in :
       {"4.94065645841246544176568792868221372365059802614324764425585682500675507270208751865"
        "299836361635992379796564695445717730926656710355939796398774796010781878126300713190"
        "311404527845817167848982103688718636056998730723050006387409153564984387312473397273"
        "169615140031715385398074126238565591171026658556686768187039560310624931945271591492"
        "455329305456544401127480129709999541931989409080416563324524757147869014726780159355"
        "238611550134803526493472019379026810710749170333222684475333572083243193609238289345"
        "836806010601150616980975307834227731832924790498252473077637592724787465608477820373"
        "446969953364701797267771758512566055119913150489110145103786273816725095583738973359"
        "899366480994116420570263709027924276754456522908753868250641971826553344726562e-324",
        "2.2250738585072011e-308", "2.2250738585072012e-308", "3e-324", "7.4e-324"}) {
    auto v = parseJSONMode(in, true);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(v->f, std::strtod(in, nullptr)) << in;
  }
}

TEST(JcsTest, UTF16MemberOrder) {
  // U+1F600 (surrogates D83D DE00) sorts before U+FF61 in UTF-16, after it in code points.
  auto v = parseJSON("{\"\xEF\xBD\xA1\":1,\"\xF0\x9F\x98\x80\":2}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->obj[0].key, "\xF0\x9F\x98\x80");
  EXPECT_EQ(v->obj[1].key, "\xEF\xBD\xA1");

  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"a", "a", 0},
      {"", "a", -1},
      {"a", "ab", -1},
      {"b", "a", 1},
      {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", -1},  // U+1F600 < U+FF61
      {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", 1},
      {"\xED\x9F\xBF", "\xF0\x9F\x98\x80", -1},  // U+D7FF < U+1F600
      {"\xEE\x80\x80", "\xF0\x90\x80\x80", 1},   // U+E000 > U+10000
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
      {"\xC3\xB6", "\xE2\x82\xAC", -1},  // U+00F6 < U+20AC
      {"x\xF0\x9F\x98\x80y", "x\xEF\xBF\xBF", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareUTF16(c.a, c.b), c.want) << base::Quote(c.a) << " vs " << base::Quote(c.b);
  }
}

TEST(JcsTest, SortMembersIsStableAndRefusesDuplicatesUnwrapped) {
  std::vector<jsonMember> ms;
  const char* keys[] = {"d", "b", "c", "a", "e"};
  for (const char* k : keys) ms.push_back({k, jsonValue{}});
  EXPECT_FALSE(sortMembers(ms));
  std::string order;
  for (const auto& m : ms) order += m.key;
  EXPECT_EQ(order, "abcde");

  // Many members take the other sorting path; the order must be the same.
  std::vector<jsonMember> many;
  for (int i = 99; i >= 0; --i) many.push_back({base::Sprintf("k%03d", i), jsonValue{}});
  EXPECT_FALSE(sortMembers(many));
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i].key, base::Sprintf("k%03d", i));

  std::vector<jsonMember> dup = {{"z", {}}, {"y", {}}, {"z", {}}};
  base::Error err = sortMembers(dup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate key \"z\"");
  EXPECT_FALSE(base::Is(err, ErrInvalidJSON));
}

TEST(JcsTest, Rfc8785Examples) {
  // The sorting example of RFC 8785 section 3.2.3.
  const char* sorting = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  auto got = CanonicalJSON(sorting);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got,
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");

  // The example of section 3.2.2 holds fractions, so it is read in float mode and written
  // with the canonical number form.
  const char* mixed = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  auto v = parseJSONMode(mixed, true);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(Canon(*v),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,"
            "0.000001],\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(JcsTest, CanonicalNumbersFollowTheEcmaScriptForm) {
  // Samples of RFC 8785 appendix B, given as IEEE 754 bit patterns.
  const std::pair<uint64_t, const char*> cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& [bits, want] : cases) {
    jsonValue v;
    v.kind = jsonKind::kNumber;
    v.isFloat = true;
    v.f = std::bit_cast<double>(bits);
    EXPECT_EQ(Canon(v), want) << std::hex << bits;
  }
}

TEST(JcsTest, CanonicalJSONAppendsToTheCallersBuffer) {
  std::string buf("LABEL\0", 6);
  EXPECT_FALSE(CanonicalJSON(R"({"b":[1, 2], "a":"x"})", buf));
  EXPECT_EQ(buf, std::string("LABEL\0{\"a\":\"x\",\"b\":[1,2]}", 25));
  base::Error err = CanonicalJSON("{\"a\":", buf);
  EXPECT_THAT(err, testing::IsError(ErrInvalidJSON));
  EXPECT_EQ(buf.size(), 25u);  // untouched on failure

  std::string lit = "x";
  appendJSONString(lit, std::string("q\"b\\s\x01\x1f\x7f/\xE2\x80\xA8", 12));
  EXPECT_EQ(lit, "x\"q\\\"b\\\\s\\u0001\\u001f\x7F/\xE2\x80\xA8\"");
}

// A random tree, written with random whitespace and escapes, must read back to the same tree
// and canonicalise to a fixed point.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  jsonValue Value(int depth) {
    jsonValue v;
    int pick = Int(0, depth >= 6 ? 4 : 6);
    switch (pick) {
      case 0:
        v.kind = jsonKind::kNull;
        break;
      case 1:
        v.kind = jsonKind::kBool;
        v.b = Int(0, 1) == 1;
        break;
      case 2:
      case 3: {
        v.kind = jsonKind::kNumber;
        const int64_t edges[] = {0, 1, -1, kMaxJSONInt, -kMaxJSONInt, 10, 1000000};
        v.n = Int(0, 1) ? edges[Int(0, 6)]
                        : std::uniform_int_distribution<int64_t>(-kMaxJSONInt, kMaxJSONInt)(rng_);
        break;
      }
      case 4:
        v.kind = jsonKind::kString;
        v.s = Text();
        break;
      case 5: {
        v.kind = jsonKind::kArray;
        for (int i = Int(0, 4); i > 0; --i) v.arr.push_back(Value(depth + 1));
        break;
      }
      default: {
        v.kind = jsonKind::kObject;
        for (int i = Int(0, 5); i > 0; --i) {
          std::string k = Text();
          bool dup = false;
          for (const auto& m : v.obj) dup = dup || m.key == k;
          if (!dup) v.obj.push_back({k, Value(depth + 1)});
        }
        EXPECT_OK(sortMembers(v.obj));
      }
    }
    return v;
  }

  // Writes v as valid but non-canonical JSON.
  void Write(const jsonValue& v, std::string& out) {
    Space(out);
    switch (v.kind) {
      case jsonKind::kNull:
        out += "null";
        break;
      case jsonKind::kBool:
        out += v.b ? "true" : "false";
        break;
      case jsonKind::kNumber:
        out += std::to_string(v.n);
        break;
      case jsonKind::kString:
        Str(v.s, out);
        break;
      case jsonKind::kArray:
        out += '[';
        for (size_t i = 0; i < v.arr.size(); ++i) {
          if (i) out += ',';
          Write(v.arr[i], out);
        }
        Space(out);
        out += ']';
        break;
      case jsonKind::kObject: {
        out += '{';
        // Members in a shuffled order.
        std::vector<size_t> idx(v.obj.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng_);
        for (size_t i = 0; i < idx.size(); ++i) {
          if (i) out += ',';
          Space(out);
          Str(v.obj[idx[i]].key, out);
          Space(out);
          out += ':';
          Write(v.obj[idx[i]].value, out);
        }
        Space(out);
        out += '}';
      }
    }
    Space(out);
  }

 private:
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Text() {
    static const char32_t kRunes[] = {'a',    'b',     'Z',     '0',      ' ',    '"',
                                      '\\',   '/',     0x00,    0x08,     0x0C,   0x1F,
                                      0x7F,   0xE9,    0x20AC,  0x2028,   0xFB33, 0xFF61,
                                      0xFFFD, 0x1F600, 0x10000, 0x10FFFF, 0xE000, 0xD7FF};
    std::string s;
    for (int i = Int(0, 6); i > 0; --i) base::AppendRune(s, kRunes[Int(0, 23)]);
    return s;
  }

  void Space(std::string& out) {
    static const char kWS[] = {' ', '\t', '\n', '\r'};
    for (int i = Int(0, 3) == 0 ? Int(1, 2) : 0; i > 0; --i) out += kWS[Int(0, 3)];
  }

  void Str(const std::string& s, std::string& out) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
      auto [r, w] = base::DecodeRune(std::string_view(s).substr(i));
      const bool mustEscape = r < 0x20 || r == '"' || r == '\\';
      if (mustEscape || Int(0, 3) == 0) {
        if (r == '"' || r == '\\' || r == '/') {
          out += '\\';
          out += static_cast<char>(r);
        } else if (r >= 0x10000) {
          const char32_t u = r - 0x10000;
          out += base::Sprintf("\\u%04X\\u%04x", 0xD800 + (u >> 10), 0xDC00 + (u & 0x3FF));
        } else {
          out += base::Sprintf(Int(0, 1) ? "\\u%04x" : "\\u%04X", static_cast<uint32_t>(r));
        }
      } else {
        out.append(s, i, w);
      }
      i += w;
    }
    out += '"';
  }

  std::mt19937 rng_;
};

TEST(JcsTest, RoundTripProperty) {
  std::vector<std::string> corpus = {
      R"({"t":"session.request","sid":"AAAAAAAAAAAAAAAAAAAAAA","caps":["screen.view"],"n":7})",
      R"([{"a":[[],[{}]],"":{"":null}}, "\u00e9\ud83d\ude00", -12, 0, true])",
      "\"\\u0000\\u001f\\u007f\\u2028\"",
  };
  Generator gen(20240601);
  for (int i = 0; i < 400; ++i) {
    const jsonValue want = gen.Value(0);
    std::string text;
    gen.Write(want, text);
    auto t = parseJSON(text);
    ASSERT_TRUE(t.has_value()) << base::Quote(text) << ": " << t.error().Text();
    ASSERT_EQ(*t, want) << base::Quote(text);
    corpus.push_back(std::move(text));
  }
  for (const std::string& in : corpus) {
    auto t1 = parseJSON(in);
    ASSERT_TRUE(t1.has_value()) << base::Quote(in);
    const std::string out1 = Canon(*t1);
    auto t2 = parseJSON(out1);
    ASSERT_TRUE(t2.has_value()) << base::Quote(out1);
    EXPECT_EQ(*t2, *t1) << base::Quote(in);
    EXPECT_EQ(Canon(*t2), out1);
    EXPECT_EQ(CanonicalJSON(in).value(), out1);
  }
}

// The direct writer must take exactly the texts the reader takes and write what the tree
// writes. Beside valid texts: every cut-short prefix and random damage of them, and the edges
// the direct path has of its own (keys compared by their resolved text, members moved into
// order inside objects that move themselves, strings crossing its 16-byte steps).
TEST(JcsTest, DirectWriterAgreesWithTheTree) {
  const std::string longRun(40, 'x');
  std::vector<std::string> corpus = {
      // Keys whose written form sorts otherwise than their text, or equals another key.
      R"({"\u0062":1,"a":2})",
      R"({"\"":1,"!":2,"\\":3,"[":4})",
      R"({"a":1,"\u0061":2})",
      R"({"a":1,"b":2,"a":3})",
      R"({"\ud83d\ude00":1,"\uE000":2,"\u00e9":3,"e":4})",
      "{\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":2}",
      // Unsorted objects inside unsorted objects, in arrays, and one of 40 members.
      R"({"z":{"y":{"x":[{"b":1,"a":{"d":0,"c":0}}],"w":0},"v":[]},"a":{"c":"s","b":null}})",
      R"([{"b":1,"a":2},{"d":[{"f":1,"e":2}],"c":3}])",
      // Numbers at the reader's limits.
      "[9007199254740991,-9007199254740991,0,-1,10]",
      "9007199254740992",
      "-9007199254740992",
      "12345678901234567",
      "00",
      "-0",
      "-",
      "1.0",
      "1e2",
      "1E2",
      "[0,01]",
      "-a",
      // Strings around the vector step: specials at every offset, text that ends within it.
      "\"\"",
      "\"" + longRun + "\"",
      "[\"" + longRun + "\\n\"]",
      "{\"" + longRun + "\":\"" + longRun + "\\u00e9\\\"" + longRun + "\"}",
      "\"" + longRun + "\xC3\xA9" + longRun + "\"",
      "\"" + longRun + "\xC3\"",
      "\"" + longRun + "\x1F\"",
      "\"" + longRun + "\\u001f\\/\\b\\f\\r\\t\\\\\"",
      "\"" + longRun,
      // Nesting at and beyond the limit.
      Nested(64, '[', ']'),
      Nested(65, '[', ']'),
      Nested(63, '[', ']', "{\"a\":1}"),
      Nested(64, '[', ']', "{\"a\":1}"),
  };
  for (size_t at = 0; at <= 17; ++at) {
    std::string s = longRun;
    s.insert(at, "\\u0022");
    corpus.push_back("{\"" + s + "\":[\"" + s + "\"],\"" + longRun + "\":0}");
  }
  {
    std::string many = "{";
    for (int i = 39; i >= 0; --i) many += base::Sprintf("%s\"k%d\":%d", i == 39 ? "" : ",", i, i);
    corpus.push_back(many + "}");
  }
  Generator gen(20261216);
  for (int i = 0; i < 150; ++i) {
    std::string text;
    gen.Write(gen.Value(0), text);
    corpus.push_back(std::move(text));
  }

  std::mt19937 rng(7);
  static const char kDamage[] = "\"\\{}[],:0-.eEtfnu \x01\x80\xC3\xED\xF4";
  std::vector<std::string> inputs;
  for (const std::string& text : corpus) {
    inputs.push_back(text);
    for (size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 40) {
      inputs.push_back(text.substr(0, cut));
    }
    for (int i = 0; i < 10 && !text.empty(); ++i) {
      std::string bad = text;
      bad[rng() % bad.size()] = kDamage[rng() % (sizeof kDamage - 1)];
      inputs.push_back(std::move(bad));
    }
  }

  int accepted = 0;
  for (const std::string& in : inputs) {
    auto tree = parseJSON(in);
    std::string direct = "LABEL";
    const bool wrote = internal::canonicalDirect(in, direct);
    ASSERT_EQ(wrote, tree.has_value()) << base::Quote(in);
    if (!wrote) {
      EXPECT_EQ(direct, "LABEL");
      auto viaAPI = CanonicalJSON(in);
      ASSERT_FALSE(viaAPI.has_value()) << base::Quote(in);
      EXPECT_EQ(viaAPI.error().Text(), tree.error().Text());
      continue;
    }
    ++accepted;
    EXPECT_EQ(direct, "LABEL" + Canon(*tree)) << base::Quote(in);
  }
  EXPECT_GT(accepted, 200);  // the comparison covered valid texts, not only refusals
}

TEST(JcsTest, PrefixReaderTellsACutShortTextFromDamage) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"{", true},
      {"{\"a\"", true},
      {"{\"a\":", true},
      {"{\"a\":tr", true},
      {"{\"a\":\"x", true},
      {"{\"a\":\"\\", true},
      {"[1,", true},
      {"{\"a\":-", true},
      {"{\"a\":1", true},
      {"{\"a\":tx", false},
      {"{\"a\" x", false},
      {"{} x", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":01", false},
  };
  for (const auto& [in, atEnd] : cases) {
    bool endOfInput = !atEnd;
    auto got = parseJSONPrefix(in, endOfInput);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_THAT(got.error(), testing::IsError(ErrInvalidJSON)) << in;
    EXPECT_EQ(endOfInput, atEnd) << in;
  }
  bool endOfInput = true;
  ASSERT_TRUE(parseJSONPrefix("{\"a\":true}", endOfInput).has_value());
  EXPECT_FALSE(endOfInput);
}

}  // namespace
}  // namespace kestrova::kep
