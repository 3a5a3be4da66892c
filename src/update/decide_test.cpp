#include "update/decide.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "update/errors.h"
#include "update/update_test_util.h"

namespace kestrova::update {
namespace {

using testing::IsError;

// 2026-01-02T15:04:05Z
const base::Time kPublished = base::FromUnixSeconds(1767366245);

Manifest Make(std::string_view version, std::string_view channel = "stable",
              std::string_view arch = "amd64", std::string_view published = "2026-01-02T15:04:05Z",
              std::string_view min_supported = "1.0.0") {
  auto m =
      Parse(testutil::ManifestText(version, "program", channel, arch, published, min_supported));
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : Manifest{};
}

DecideInput Input(std::string_view current, std::string_view channel = "stable") {
  DecideInput in;
  in.Current = *ParseVersion(current);
  in.Channel = std::string(channel);
  in.Now = kPublished;
  in.OS = "linux";
  in.Arch = "amd64";
  return in;
}

TEST(DecideTest, OffersANewerRelease) {
  auto got = Decide(Make("1.2.0"), Input("1.1.0"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const Offer& o = **got;
  EXPECT_EQ(o.Version, "1.2.0");
  EXPECT_EQ(o.NotesURL, "");
  EXPECT_FALSE(o.Required);
  EXPECT_FALSE(o.Stale);
  EXPECT_EQ(o.File.Name, "kestrova");
  EXPECT_EQ(o.File.Path, "1.2.0/kestrova");
}

TEST(DecideTest, ChecksInOrder) {
  // Another channel is refused even when older than the running version.
  auto other = Decide(Make("1.0.0", "alpha"), Input("1.1.0"));
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error(), IsError(ErrOtherChannel));
  EXPECT_EQ(other.error().Text(),
            "update: manifest of another channel: \"alpha\", want \"stable\"");

  DecideInput seen = Input("1.0.0");
  seen.Seen = "1.2.0";
  auto older = Decide(Make("1.1.9"), seen);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Text(), "update: manifest older than one already seen: 1.1.9 < 1.2.0");
  EXPECT_OK(Decide(Make("1.2.0"), seen));
  seen.Seen = "v1.0";  // a seen version that does not parse is ignored
  EXPECT_OK(Decide(Make("1.1.9"), seen));

  DecideInput now = Input("1.0.0");
  now.Now = kPublished - base::hours(24);
  EXPECT_OK(Decide(Make("1.2.0"), now));
  now.Now -= base::seconds(1);
  auto future = Decide(Make("1.2.0"), now);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().Text(),
            "update: manifest published in the future: 2026-01-02T15:04:05Z");
  // The text as written, whatever its zone.
  auto zoned = Decide(Make("1.2.0", "stable", "amd64", "2026-01-02T16:04:05+01:00"), now);
  ASSERT_FALSE(zoned);
  EXPECT_EQ(zoned.error().Text(),
            "update: manifest published in the future: 2026-01-02T16:04:05+01:00");

  // Not newer: up to date even without a file for this platform.
  auto upToDate = Decide(Make("1.2.0", "stable", "arm64"), Input("1.2.0"));
  ASSERT_OK(upToDate);
  EXPECT_FALSE(upToDate->has_value());
  auto noFile = Decide(Make("1.2.0", "stable", "arm64"), Input("1.1.0"));
  ASSERT_FALSE(noFile);
  EXPECT_THAT(noFile.error(), IsError(ErrNoPlatformFile));
  EXPECT_EQ(noFile.error().Text(),
            "update: the release has no file for this platform: linux/amd64");
}

TEST(DecideTest, PreReleasesRequiredAndStale) {
  const Manifest m = Make("1.1.0", "alpha", "amd64", "2026-01-02T15:04:05Z", "1.1.0");
  auto rc = Decide(m, Input("1.1.0-rc.3", "alpha"));
  ASSERT_OK(rc);
  ASSERT_TRUE(rc->has_value());
  EXPECT_TRUE((*rc)->Required);
  auto same = Decide(m, Input("1.1.0", "alpha"));
  ASSERT_OK(same);
  EXPECT_FALSE(same->has_value());

  DecideInput in = Input("1.0.0");
  in.Now = kPublished + base::hours(24 * 30);
  EXPECT_FALSE((*Decide(Make("1.2.0"), in))->Stale);
  in.Now += base::seconds(1);
  EXPECT_TRUE((*Decide(Make("1.2.0"), in))->Stale);
}

TEST(DecideTest, FileChoice) {
  // An empty name means the program's own executable; another name is taken as given.
  DecideInput in = Input("1.0.0");
  EXPECT_OK(Decide(Make("1.2.0"), in));
  in.Name = "other";
  EXPECT_THAT(Decide(Make("1.2.0"), in), IsError(ErrNoPlatformFile));
  in.Name = "kestrova";
  in.Arch = "arm64";
  auto arm = Decide(Make("1.2.0"), in);
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().Text(), "update: the release has no file for this platform: linux/arm64");
}

TEST(DecideTest, DefaultChannel) {
  EXPECT_EQ(DefaultChannel("1.1.0-rc.3"), "alpha");
  EXPECT_EQ(DefaultChannel("1.1.0"), "stable");
  EXPECT_EQ(DefaultChannel("dev"), "stable");
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StateFileTest, ReadingRule) {
  struct Case {
    std::string file;
    State want;
  };
  const std::string padded = "{\"channel\":\"alpha\"}" + std::string(kMaxStateBytes - 19, ' ');
  ASSERT_EQ(padded.size(), kMaxStateBytes);
  const std::vector<Case> cases = {
      {R"({"channel":"alpha","seen":{"alpha":"1.1.0-rc.3","stable":"1.0.2"}})",
       {"alpha", {{"alpha", "1.1.0-rc.3"}, {"stable", "1.0.2"}}}},
      {padded, {"alpha", {}}},
      {padded + " ", {}},                               // 16385 bytes
      {R"({"channel":"alpha","seen":["1.0.0"]})", {}},  // wrong type: the whole file
      {R"({"channel":1,"seen":{"stable":"1.0.0"}})", {}},
      {R"({"channel":"alpha","seen":{"stable":1}})", {}},
      {R"([])", {}},
      {R"({"channel":"alpha"} x)", {}},
      {R"({"channel":"android","seen":{"android":"2.0.0"}})", {"", {{"android", "2.0.0"}}}},
      {R"({"channel":"stable","seen":{"beta":"1.0.0","stable":"v1.0","alpha":"1.0.0"}})",
       {"stable", {{"alpha", "1.0.0"}}}},
      {R"({"Channel":"alpha","other":{"x":1},"SEEN":{"stable":"1.0.0"}})",
       {"alpha", {{"stable", "1.0.0"}}}},
      {R"({"channel":null,"seen":null})", {}},
  };
  testing::TempDir dir;
  stateFile sf(dir / "update-state.json");
  for (const Case& c : cases) {
    WriteFile(sf.path(), c.file);
    EXPECT_EQ(sf.load(), c.want) << c.file;
  }
  std::filesystem::remove(sf.path());
  EXPECT_EQ(sf.load(), State{});
}

TEST(StateFileTest, UpdateWritesTheCleanedState) {
  testing::TempDir dir;
  stateFile sf(dir / "data" / "sub" / "update-state.json");
  ASSERT_OK(sf.update([](State& s) { s.seen["stable"] = "1.0.2"; }));
  EXPECT_EQ(ReadFile(sf.path()), R"({"channel":"","seen":{"stable":"1.0.2"}})");
  EXPECT_EQ(std::filesystem::status(sf.path()).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(sf.path().parent_path()).permissions(),
            std::filesystem::perms(0700));

  WriteFile(sf.path(),
            R"({"channel":"stable","seen":{"beta":"1.0.0","stable":"v1.0","alpha":"1.1.0-rc.3"}})");
  ASSERT_OK(sf.update([](State& s) { s.channel = "alpha"; }));
  EXPECT_EQ(ReadFile(sf.path()), R"({"channel":"alpha","seen":{"alpha":"1.1.0-rc.3"}})");

  // An ignored file is replaced by the defaults plus the change.
  WriteFile(sf.path(), "not json");
  ASSERT_OK(sf.update([](State& s) { s.seen["android"] = "2.0.0"; }));
  EXPECT_EQ(ReadFile(sf.path()), R"({"channel":"","seen":{"android":"2.0.0"}})");
  EXPECT_EQ(sf.load(), (State{"", {{"android", "2.0.0"}}}));

  // No temporary file stays behind.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(sf.path().parent_path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1u);
}

TEST(StateFileTest, WithoutDataDirectory) {
  stateFile sf("");
  bool ran = false;
  EXPECT_OK(sf.update([&](State& s) {
    ran = true;
    s.channel = "alpha";
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(sf.load(), State{});
}

// A write that cannot replace the file fails honestly and keeps what was there.
TEST(StateFileTest, FailedWriteReportsAndKeepsThePreviousState) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "update-state.json");
  stateFile onFolder(dir / "update-state.json");
  base::Error err = onFolder.update([](State& s) { s.channel = "alpha"; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("update: write the state: ")) << err.Text();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "update-state.json"));

  WriteFile(dir / "file", "x");
  stateFile underFile(dir / "file" / "update-state.json");
  base::Error mk = underFile.update([](State& s) { s.channel = "alpha"; });
  ASSERT_TRUE(mk);
  EXPECT_TRUE(mk.Text().starts_with("update: create the state directory: ")) << mk.Text();
}

TEST(StateFileTest, EncodingIsCompactAndSorted) {
  EXPECT_EQ(internal::encodeState(State{"alpha", {{"stable", "1.0.2"}, {"alpha", "1.1.0-rc.3"}}}),
            R"({"channel":"alpha","seen":{"alpha":"1.1.0-rc.3","stable":"1.0.2"}})");
  EXPECT_EQ(internal::encodeState(State{}), R"({"channel":"","seen":{}})");
}

}  // namespace
}  // namespace kestrova::update
