#include "kep/msgwriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kep/msgcodec.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

TEST(MsgwriterTest, WritesMembersInOrder) {
  jsonWriter w;
  w.begin();
  w.str("t", "screen.info");
  w.integer("n", -42);
  w.boolean("ok", true);
  w.key("client");
  w.begin();
  w.str("name", "a\"b");
  w.end();
  w.array("screens", 2, [&](size_t i) {
    w.begin();
    w.integer("i", static_cast<int64_t>(i));
    w.real("scale", 1.25);
    w.end();
  });
  w.b64u("sid", std::vector<uint8_t>{0xfb, 0xff});
  w.strs("caps", std::vector<Cap>{CapScreenView, CapFsBrowse});
  w.strs("protos", std::vector<std::string>{"kep/1"});
  w.strs("none", std::vector<std::string>{});
  w.chain("chain", std::vector<crypto::Bytes>{{0x00}, {0x01, 0x02}});
  w.raw("env", "{\"x\":1}");
  w.str("q\"k", "\xE2\x80\xA8");
  w.end();
  EXPECT_EQ(w.buf,
            "{\"t\":\"screen.info\",\"n\":-42,\"ok\":true,\"client\":{\"name\":\"a\\\"b\"},"
            "\"screens\":[{\"i\":0,\"scale\":1.25},{\"i\":1,\"scale\":1.25}],\"sid\":\"-_8\","
            "\"caps\":[\"screen.view\",\"fs.browse\"],\"protos\":[\"kep/1\"],\"none\":[],"
            "\"chain\":[\"AA\",\"AQI\"],\"env\":{\"x\":1},\"q\\\"k\":\"\xE2\x80\xA8\"}");
  // What the writer produces, the strict reader takes.
  EXPECT_TRUE(parseObjectMode(w.buf, kMaxMessageSize, "test", true).has_value());
}

TEST(MsgwriterTest, RealIsShortestWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.25, "1.25"},
      {1, "1"},
      {2, "2"},
      {0.1, "0.1"},
      {0.01, "0.01"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {-0.0, "0"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::denorm_min(), nullptr},  // checked by reading back
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    jsonWriter::appendReal(out, v);
    if (want) {
      EXPECT_EQ(out, want) << v;
    }
    EXPECT_EQ(out.find_first_of("eE"), std::string::npos) << out;
    // Integral texts read back as integers, which the reader bounds at 2^53-1.
    if (std::abs(v) >= 9007199254740992.0) continue;
    auto back = parseJSONMode(out, true);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_EQ(back->isFloat ? back->f : static_cast<double>(back->n), v == 0 ? 0.0 : v) << out;
  }
  std::string nan;
  jsonWriter::appendReal(nan, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan, "null");
}

struct Body {
  std::string name;
  int64_t seq = 0;
  std::vector<std::string> list;
  void appendJSON(jsonWriter& w) const {
    w.begin();
    w.str("z_name", name);
    w.integer("seq", seq);
    w.strs("a_list", list);
    w.end();
  }
};

TEST(MsgwriterTest, EncodeJSONGivesCanonicalText) {
  auto out = encodeJSON(Body{"x/y", 3, {"b", "a"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"a_list\":[\"b\",\"a\"],\"seq\":3,\"z_name\":\"x/y\"}");
  // Text the strict reader refuses cannot be encoded (it could never be signed and checked).
  auto bad = encodeJSON(Body{"\xFF", 1, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("encode JSON: json at offset", 0), 0u);
  EXPECT_THAT(bad.error(), testing::IsError(ErrInvalidJSON));
}

}  // namespace
}  // namespace kestrova::kep
