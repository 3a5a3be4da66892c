#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/error_matchers.h"
#include "update/errors.h"

namespace kestrova::update {
namespace {

using testing::IsError;

const std::string kDigest(64, 'a');

std::string FileJSON(std::string name = "kestrova", std::string os = "linux",
                     std::string arch = "amd64", std::string path = "", std::string size = "1234",
                     std::string digest = kDigest, std::string extra = "") {
  if (path.empty()) path = "1.2.0/" + name;
  return "{\"name\":\"" + name + "\",\"os\":\"" + os + "\",\"arch\":\"" + arch + "\",\"path\":\"" +
         path + "\",\"size\":" + size + ",\"sha256\":\"" + digest + "\"" + extra + "}";
}

// The members of a manifest as raw JSON texts; Text() puts them together.
struct Raw {
  std::string schema = "1";
  std::string product = "\"kestrova\"";
  std::string channel = "\"stable\"";
  std::string version = "\"1.2.0\"";
  std::string published = "\"2026-01-02T15:04:05Z\"";
  std::string min_supported = "\"1.0.0\"";
  std::string notes_url = "\"https://example.com/notes/1.2.0\"";
  std::string files = "[" + FileJSON() + "]";
  std::string extra;

  std::string Text() const {
    return "{\"schema\":" + schema + ",\"product\":" + product + ",\"channel\":" + channel +
           ",\"version\":" + version + ",\"published\":" + published +
           ",\"min_supported\":" + min_supported + ",\"notes_url\":" + notes_url +
           ",\"files\":" + files + extra + "}";
  }
};

std::string ErrText(std::string_view json) {
  auto m = Parse(json);
  if (m) return "<ok>";
  EXPECT_THAT(m.error(), IsError(ErrInvalidManifest));
  return m.error().Text();
}

TEST(ManifestTest, ParsesAValidManifest) {
  auto m = Parse(Raw().Text());
  ASSERT_OK(m);
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Product, "kestrova");
  EXPECT_EQ(m->Channel, "stable");
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->ParsedVersion().String(), "1.2.0");
  EXPECT_EQ(m->ParsedMinSupported().String(), "1.0.0");
  EXPECT_EQ(m->PublishedAt(), base::FromUnixSeconds(1767366245));
  EXPECT_EQ(m->NotesURL, "https://example.com/notes/1.2.0");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0], (File{"kestrova", "linux", "amd64", "1.2.0/kestrova", 1234, kDigest}));
}

TEST(ManifestTest, SizeCapComesBeforeDecoding) {
  std::string exact = Raw().Text();
  exact.append(kMaxManifestBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_OK(Parse(exact));
  EXPECT_EQ(ErrText(exact + " "), "update: invalid manifest: 65537 bytes");
  // Even bytes that are not JSON at all are refused by their size alone.
  EXPECT_EQ(ErrText(std::string(65537, '\xff')), "update: invalid manifest: 65537 bytes");
}

TEST(ManifestTest, DecodingRules) {
  Raw upper;  // names match without regard to case when no exact match exists
  upper.extra = ",\"Schema\":1,\"PRODUCT\":\"kestrova\"";
  EXPECT_OK(Parse(upper.Text()));

  Raw last;  // the last of two occurrences counts
  last.extra = ",\"channel\":\"alpha\",\"Channel\":\"android\"";
  auto m = Parse(last.Text());
  ASSERT_OK(m);
  EXPECT_EQ(m->Channel, "android");

  // Trailing white space is accepted.
  EXPECT_OK(Parse(Raw().Text() + " \r\n\t\n"));

  Raw nullNotes;  // null leaves a member empty; an empty notes_url is valid
  nullNotes.notes_url = "null";
  EXPECT_OK(Parse(nullNotes.Text()));
}

TEST(ManifestTest, DecodingFailures) {
  struct Case {
    std::string json;
    std::string prefix;  // the error text begins with this
  };
  Raw comment;
  comment.extra = ",\"comment\":\"x\"";
  Raw fileComment;
  fileComment.files =
      "[" + FileJSON("kestrova", "linux", "amd64", "", "1", kDigest, ",\"comment\":\"x\"") + "]";
  Raw schemaText;
  schemaText.schema = "\"1\"";
  Raw schemaFraction;
  schemaFraction.schema = "1.0";
  Raw sizeHuge;
  sizeHuge.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "9223372036854775808") + "]";
  Raw filesObject;
  filesObject.files = "{}";
  const std::vector<Case> cases = {
      {comment.Text(), "update: invalid manifest: json: unknown field \"comment\""},
      {fileComment.Text(), "update: invalid manifest: json: unknown field \"comment\""},
      {schemaText.Text(), "update: invalid manifest: json: cannot read string into integer"},
      {schemaFraction.Text(), "update: invalid manifest: json: cannot read number 1.0"},
      {sizeHuge.Text(), "update: invalid manifest: json: cannot read number 9223372036854775808"},
      {filesObject.Text(), "update: invalid manifest: json: cannot read object into array"},
      {"[]", "update: invalid manifest: json: cannot read array into object"},
      {"{\"schema\":", "update: invalid manifest: json at offset"},
      {"", "update: invalid manifest: json at offset"},
      {Raw().Text() + Raw().Text(), "update: invalid manifest: trailing data"},
      {Raw().Text() + " x", "update: invalid manifest: trailing data"},
      {Raw().Text() + "}", "update: invalid manifest: trailing data"},
  };
  for (const Case& c : cases) {
    const std::string got = ErrText(c.json);
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.json << "\n  got: " << got;
  }
  // A trailing-data failure is exactly that text.
  EXPECT_EQ(ErrText(Raw().Text() + "{}"), "update: invalid manifest: trailing data");
  // A top-level null leaves everything empty and fails the first check.
  EXPECT_EQ(ErrText("null"), "update: invalid manifest: schema 0");
  EXPECT_EQ(ErrText(" null \n"), "update: invalid manifest: schema 0");
}

TEST(ManifestTest, CheckFailuresInOrder) {
  struct Case {
    Raw raw;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](auto edit, std::string want) {
    Raw r;
    edit(r);
    cases.push_back({r, std::move(want)});
  };
  add([](Raw& r) { r.schema = "2"; }, "update: invalid manifest: schema 2");
  add([](Raw& r) { r.product = "\"Kestrova\""; }, "update: invalid manifest: product \"Kestrova\"");
  add([](Raw& r) { r.channel = "\"beta\""; }, "update: invalid manifest: channel \"beta\"");
  add([](Raw& r) { r.version = "\"1.2\""; },
      "update: invalid manifest: version: update: not a semantic version: \"1.2\"");
  add([](Raw& r) { r.version = "\"1.2.3+build\""; },
      "update: invalid manifest: version: update: not a semantic version: \"1.2.3+build\"");
  add([](Raw& r) { r.version = "\"0.0.0-rc.1\""; },
      "update: invalid manifest: version 0.0.0-rc.1 is a development version");
  add([](Raw& r) { r.min_supported = "\"\""; },
      "update: invalid manifest: min_supported: update: not a semantic version: \"\"");
  add([](Raw& r) { r.min_supported = "\"1.3.0\""; },
      "update: invalid manifest: min_supported 1.3.0 above version 1.2.0");
  add([](Raw& r) { r.min_supported = "\"1.2.0\""; }, "<ok>");
  add([](Raw& r) { r.published = "\"2026-01-02 15:04:05Z\""; },
      "update: invalid manifest: published: parsing time \"2026-01-02 15:04:05Z\": want the "
      "form 2006-01-02T15:04:05Z07:00");
  add([](Raw& r) { r.notes_url = "\"http://example.com/notes\""; },
      "update: invalid manifest: notes_url \"http://example.com/notes\"");
  add([](Raw& r) { r.notes_url = "\"HTTPS://example.com/notes\""; }, "<ok>");
  add([](Raw& r) { r.notes_url = "\"https://user@example.com/notes\""; },
      "update: invalid manifest: notes_url \"https://user@example.com/notes\"");
  add([](Raw& r) { r.notes_url = "\"https:///notes\""; },
      "update: invalid manifest: notes_url \"https:///notes\"");
  add([](Raw& r) { r.notes_url = "\"https://example.com/" + std::string(492, 'n') + "\""; },
      "<ok>");  // 512 bytes
  add([](Raw& r) { r.files = "[]"; }, "update: invalid manifest: 0 files");
  add([](Raw& r) { r.files = "null"; }, "update: invalid manifest: 0 files");
  add(
      [](Raw& r) {
        r.files = "[";
        for (int i = 0; i < 17; ++i) {
          r.files += (i ? "," : "") + FileJSON("f" + std::to_string(i));
        }
        r.files += "]";
      },
      "update: invalid manifest: 17 files");
  add([](Raw& r) { r.files = "[" + FileJSON("-kestrova") + "]"; },
      "update: invalid manifest: file 0: name \"-kestrova\", os \"linux\", arch \"amd64\"");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "Linux") + "]"; },
      "update: invalid manifest: file 0: name \"kestrova\", os \"Linux\", arch \"amd64\"");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64_v2") + "]"; },
      "update: invalid manifest: file 0: name \"kestrova\", os \"linux\", arch \"amd64_v2\"");
  add(
      [](Raw& r) {
        r.files = "[" + FileJSON("kestrova", "linux", "amd64", "v1.2.0/kestrova") + "]";
      },
      "update: invalid manifest: file 0: path \"v1.2.0/kestrova\" (want 1.2.0/kestrova)");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64", "1.2.0/other") + "]"; },
      "update: invalid manifest: file 0: path \"1.2.0/other\" (want 1.2.0/kestrova)");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "0") + "]"; },
      "update: invalid manifest: file 0: size 0");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "-5") + "]"; },
      "update: invalid manifest: file 0: size -5");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "536870913") + "]"; },
      "update: invalid manifest: file 0: size 536870913");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "1") + "]"; },
      "<ok>");
  add([](Raw& r) { r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "536870912") + "]"; },
      "<ok>");
  add(
      [](Raw& r) {
        r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "1", std::string(64, 'A')) + "]";
      },
      "update: invalid manifest: file 0: sha256 \"" + std::string(64, 'A') + "\"");
  add(
      [](Raw& r) {
        r.files = "[" + FileJSON("kestrova", "linux", "amd64", "", "1", std::string(63, 'a')) + "]";
      },
      "update: invalid manifest: file 0: sha256 \"" + std::string(63, 'a') + "\"");
  add([](Raw& r) { r.files = "[" + FileJSON() + "," + FileJSON() + "]"; },
      "update: invalid manifest: file 1: duplicate [kestrova linux amd64]");
  add(
      [](Raw& r) {
        r.files = "[" + FileJSON() + "," + FileJSON("kestrova", "linux", "arm64") + "]";
      },
      "<ok>");
  add([](Raw& r) { r.channel = "\"android\""; }, "<ok>");
  // The order of the checks: a bad schema is reported before everything else that is wrong.
  add(
      [](Raw& r) {
        r.schema = "3";
        r.channel = "\"beta\"";
        r.files = "[]";
      },
      "update: invalid manifest: schema 3");
  for (const Case& c : cases) EXPECT_EQ(ErrText(c.raw.Text()), c.want) << c.raw.Text();

  Raw longURL;  // 513 bytes
  longURL.notes_url = "\"https://example.com/" + std::string(493, 'n') + "\"";
  EXPECT_TRUE(ErrText(longURL.Text()).starts_with("update: invalid manifest: notes_url \""));
}

TEST(ManifestTest, VersionErrorStaysRecognisableInside) {
  Raw r;
  r.version = "\"1.2\"";
  auto m = Parse(r.Text());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), IsError(ErrInvalidManifest));
  EXPECT_THAT(m.error(), IsError(ErrNotSemver));
}

TEST(ManifestTest, PublishedTimes) {
  struct Case {
    std::string text;
    int64_t unix_nanos;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"2026-01-02T15:04:05Z", 1767366245'000000000},
      {"2026-01-02T15:04:05.5Z", 1767366245'500000000},
      {"2026-01-02T15:04:05.123456789123Z", 1767366245'123456789},
      {"2026-01-02T16:04:05+01:00", 1767366245'000000000},
      {"2026-01-02T14:04:05-01:00", 1767366245'000000000},
      {"2024-02-29T00:00:00Z", 1709164800'000000000},
      {"2025-02-29T00:00:00Z", -1},
      {"2026-01-02T15:04:05", -1},
      {"2026-01-02T15:04:05z", -1},
      {"2026-01-02t15:04:05Z", -1},
      {"2026-01-02T24:00:00Z", -1},
      {"2026-01-02T23:60:00Z", -1},
      {"2026-01-02T23:59:60Z", -1},
      {"2026-13-02T15:04:05Z", -1},
      {"2026-01-02T15:04:05.Z", -1},
      {"2026-01-02T15:04:05+1:00", -1},
      {"2026-01-02T15:04:05+24:00", -1},
      {"2026-01-02T15:04:05+01:00x", -1},
      {"9999-12-31T23:59:59Z", -1},  // beyond what the program's time holds
      {"0001-01-01T00:00:00Z", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.unix_nanos < 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_OK(t) << c.text;
      EXPECT_EQ(t->time_since_epoch().count(), c.unix_nanos) << c.text;
    }
  }
}

TEST(ManifestTest, FileForTakesTheFirstExactMatch) {
  Raw r;
  r.files = "[" + FileJSON("kestrova", "linux", "arm64", "", "1") + "," +
            FileJSON("kestrova", "linux", "amd64", "", "2") + "," +
            FileJSON("Kestrova", "linux", "amd64", "", "3") + "]";
  auto m = Parse(r.Text());
  ASSERT_OK(m);
  auto f = m->FileFor("kestrova", "linux", "amd64");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size, 2);
  EXPECT_EQ(m->FileFor("Kestrova", "linux", "amd64")->Size, 3);
  EXPECT_FALSE(m->FileFor("kestrova", "Linux", "amd64"));
  EXPECT_FALSE(m->FileFor("kestrova", "windows", "amd64"));
}

}  // namespace
}  // namespace kestrova::update
