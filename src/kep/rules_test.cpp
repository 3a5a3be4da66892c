#include "kep/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "kep/codes.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

TEST(CheckRID, Range) {
  EXPECT_FALSE(checkRID("lookup", 0));
  EXPECT_FALSE(checkRID("lookup", 9007199254740991));
  for (int64_t rid : {int64_t{-1}, int64_t{9007199254740992}, INT64_MIN}) {
    base::Error err = checkRID("lookup", rid);
    ASSERT_TRUE(err) << rid;
    EXPECT_THAT(err, testing::IsError(ErrBadMessage));
    EXPECT_EQ(err.Text(),
              "lookup: rid " + std::to_string(rid) + " outside [0, 2^53-1]: kep: bad message");
  }
}

TEST(AppInfo, Validate) {
  struct Case {
    AppInfo app;
    const char* text;  // empty: valid
  };
  const std::string n64(64, 'n');
  const Case cases[] = {
      {{"Kestrova", "1.0.0-rc.1+g1a2b", "linux"}, ""},
      {{n64, n64, "win_64.x-y"}, ""},
      {{"", "1", "linux"}, "hello: app name \"\": kep: bad message"},
      {{n64 + "n", "1", "linux"},
       "hello: app name \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\": "
       "kep: "
       "bad message"},
      {{"Kes trova", "1", "linux"}, "hello: app name \"Kes trova\": kep: bad message"},
      {{"K\xC3\xA9", "1", "linux"}, "hello: app name \"Ké\": kep: bad message"},
      {{"Kestrova", "", "linux"}, "hello: app version \"\": kep: bad message"},
      {{"Kestrova", "1\t2", "linux"}, "hello: app version \"1\\t2\": kep: bad message"},
      // Name and version are checked before the platform.
      {{"", "", "Linux"}, "hello: app name \"\": kep: bad message"},
      {{"Kestrova", "1", "Linux"}, "hello: app platform \"Linux\": kep: bad message"},
      {{"Kestrova", "1", "-linux"}, "hello: app platform \"-linux\": kep: bad message"},
      {{"Kestrova", "1", ""}, "hello: app platform \"\": kep: bad message"},
  };
  for (const Case& c : cases) {
    base::Error err = c.app.validate("hello");
    if (c.text[0] == '\0') {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_THAT(err, testing::IsError(ErrBadMessage));
  }
}

TEST(AppInfo, DecodeAndAppend) {
  const AppInfo app{"Kestrova", "2.1", "linux"};
  jsonWriter w;
  w.begin();
  w.str("t", "x");
  app.append(w, "app");
  w.end();
  EXPECT_EQ(w.buf, R"({"t":"x","app":{"name":"Kestrova","version":"2.1","platform":"linux"}})");

  auto obj = parseObject(w.buf, 65536, "test");
  ASSERT_TRUE(obj.has_value());
  fieldDecoder d("hello");
  EXPECT_EQ(decodeAppInfo(d, *obj, "app"), app);
  EXPECT_FALSE(d.err());
}

TEST(AppInfo, DecodeFailures) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({})", "hello: field \"app\": missing: kep: bad message"},
      {R"({"app":"Kestrova"})", "hello: field \"app\": must be an object: kep: bad message"},
      {R"({"app":{"version":"1","platform":"linux"}})",
       "hello: field \"name\": missing: kep: bad message"},
      {R"({"app":{"name":"K","version":1,"platform":"linux"}})",
       "hello: field \"version\": must be a string: kep: bad message"},
      {R"({"app":{"name":"K","version":"1"}})",
       "hello: field \"platform\": missing: kep: bad message"},
  };
  for (const Case& c : cases) {
    auto obj = parseObject(c.json, 65536, "test");
    ASSERT_TRUE(obj.has_value()) << c.json;
    fieldDecoder d("hello");
    const AppInfo got = decodeAppInfo(d, *obj, "app");
    ASSERT_TRUE(d.err()) << c.json;
    EXPECT_EQ(d.err().Text(), c.text);
    if (std::string_view(c.json).find("\"app\":{") == std::string_view::npos) {
      EXPECT_EQ(got, AppInfo{});
    }
  }
}

}  // namespace
}  // namespace kestrova::kep
