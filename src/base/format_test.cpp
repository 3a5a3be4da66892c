#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

// Every expected text below is what Go's fmt.Sprintf prints for the same format and value.
TEST(FormatTest, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"'", R"("'")"},
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen: a format character
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe4\xb8\x96", "\"\xe4\xb8\x96\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 is printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD stays
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
}

TEST(FormatTest, DurationsLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {720h + 5min, "720h5m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {20ms, "20ms"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {100ns, "100ns"},
      {0s, "0s"},
      {-1500ms, "-1.5s"},
      {1h, "1h0m0s"},
      {2min + 3s, "2m3s"},
      {1s + 1ns, "1.000000001s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
    EXPECT_EQ(Sprintf("%s", c.d), c.want);
  }
  EXPECT_EQ(Sprintf("%d", 1500ms), "1500000000");
  EXPECT_EQ(Sprintf("after %v", std::chrono::seconds(90)), "after 1m30s");
}

TEST(FormatTest, VerbsLikeGo) {
  struct Case {
    std::string got, want;
  };
  const std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  const Case cases[] = {
      // Floats with %v: the shortest form, exponent from 1e+06 and below 1e-04.
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1.5e-7), "1.5e-07"},
      {Sprintf("%v", 2.0), "2"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", -2.5), "-2.5"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%6.2f|", 3.14159), "  3.14|"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      // Integers.
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%d", int64_t{INT64_MIN}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{UINT64_MAX}), "18446744073709551615"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#02x", 5), "0x05"},
      {Sprintf("%#04x", 5), "0x0005"},
      {Sprintf("%#x", 0), "0x0"},
      {Sprintf("%08X", 0xBEEF), "0000BEEF"},
      {Sprintf("%08X", uint32_t{0xDEADBEEF}), "DEADBEEF"},
      {Sprintf("%02x", uint8_t{7}), "07"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%t", false), "false"},
      // Runes.
      {Sprintf("%q", 'a'), "'a'"},
      {Sprintf("%q", 0x263A), "'\xe2\x98\xba'"},
      {Sprintf("%q", 10), R"('\n')"},
      {Sprintf("%q", 0x7f), R"('\x7f')"},
      {Sprintf("%q", '\''), R"('\'')"},
      {Sprintf("%q", 0xad), R"('\u00ad')"},
      {Sprintf("%q", 0x110000), "'\xef\xbf\xbd'"},
      {Sprintf("%c", 0x1F600), "\xf0\x9f\x98\x80"},
      // Strings and bytes.
      {Sprintf("%s|%v", "a", std::string("b")), "a|b"},
      {Sprintf("%5s|%-5s|", "ab", "\xc3\xa9"), "   ab|\xc3\xa9    |"},
      {Sprintf("%.2s", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9t"},
      {Sprintf("%x", "hello"), "68656c6c6f"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("%x", bytes), "dead01"},
      {Sprintf("%X", std::span<const uint8_t>(bytes)), "DEAD01"},
      {Sprintf("%s", std::span<const uint8_t>(bytes).first(0)), ""},
      {Sprintf("%q", "tab\there"), R"("tab\there")"},
      // Errors.
      {Sprintf("%v|%s|%q", Error::New("e1"), Error::New("e2"), Error::New("e\n")),
       R"(e1|e2|"e\n")"},
      {Sprintf("%v", Error()), "<nil>"},
      // %T.
      {Sprintf("%T", TypeName{"*kep.ControlError"}), "*kep.ControlError"},
      {Sprintf("%T %T %T", "s", true, 1.5), "string bool float64"},
      {Sprintf("%T", 1500ms), "time.Duration"},
      // Literal percent, bad verbs, missing and extra arguments.
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", int64_t{1}), "1 %!d(MISSING)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d", int64_t{1}, int64_t{2}), "1%!(EXTRA int64=2)"},
      {Sprintf("hi", "x", true), "hi%!(EXTRA string=x, bool=true)"},
      {Sprintf("%s", int64_t{5}), "%!s(int64=5)"},
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%t", "hi"), "%!t(string=hi)"},
      {Sprintf("%z", true), "%!z(bool=true)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfWrapsWithW) {
  const Error sentinel = Error::New("not found");
  Error err = Errorf("load %q: %w", "a.json", sentinel);
  EXPECT_EQ(err.Text(), R"(load "a.json": not found)");
  EXPECT_TRUE(Is(err, sentinel));
  // %v prints the text but does not wrap.
  Error flat = Errorf("load: %v", sentinel);
  EXPECT_EQ(flat.Text(), "load: not found");
  EXPECT_FALSE(Is(flat, sentinel));
  // %w of something that is not an error, or of a null error.
  EXPECT_EQ(Errorf("x %w", "str").Text(), "x %!w(string=str)");
  EXPECT_EQ(Errorf("x %w", Error()).Text(), "x %!w(<nil>)");
  // Without arguments, the text is the format itself (and %% still collapses).
  EXPECT_EQ(Errorf("50%% done").Text(), "50% done");
}

TEST(TimeFormatTest, RFC3339) {
  struct Case {
    Time t;
    std::string secs, millis;
  };
  const Case cases[] = {
      {FromUnixMilli(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {FromUnixMilli(1'700'000'000'123), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123Z"},
      {FromUnixMilli(951'782'400'007), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.007Z"},
      {FromUnixMilli(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {Time(nanoseconds(1'999'999'999)), "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.millis);
  }
  EXPECT_EQ(UnixMilli(FromUnixMilli(1'700'000'000'123)), 1'700'000'000'123);
}

}  // namespace
}  // namespace kestrova::base
