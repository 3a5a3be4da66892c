#include "desktop/autostart/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "desktop/install/fake.h"
#include "desktop/install/layout.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::autostart {
namespace {

using ::kestrova::testing::HoldsValue;
using ::kestrova::testing::IsError;
namespace fs = std::filesystem;

const base::Error ErrPort = base::Error::New("port refused");

// A stored command text as it stands.
class TextBackend final : public Backend {
 public:
  std::optional<std::string> value;
  base::Result<std::pair<std::string, bool>> Read() override {
    return std::pair<std::string, bool>{value.value_or(""), value.has_value()};
  }
  base::Error Write(const std::string& exe) override {
    value = "\"" + exe + "\"";
    return {};
  }
  base::Error Remove() override {
    value.reset();
    return {};
  }
};

TEST(AutostartTest, NewRefusesAnEmptyPath) {
  for (const char* blank : {"", "   ", " \t\n"}) {
    auto s = New(blank);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error(), IsError(ErrNotAvailable));
    EXPECT_EQ(s.error().Text(),
              "autostart: empty executable path: autostart: not available for this copy");
  }
  EXPECT_OK(New("/opt/kestrova/kestrova"));
}

TEST(AutostartTest, StatusReportsWhatTheStoredCommandStarts) {
  const std::string self = "/home/u/Downloads/kestrova";
  struct Case {
    std::optional<std::string> stored;
    Status want;
  };
  const Case cases[] = {
      {std::nullopt, {false, self, true}},
      {"\"/apps/other/kestrova\" --minimized", {true, "/apps/other/kestrova", true}},
      {"/usr/bin/kestrova --minimized", {true, "/usr/bin/kestrova --minimized", true}},
      {"\"", {true, self, true}},
      {"", {true, self, true}},
      {"   ", {true, self, true}},
      {"  \"/a b/k\"  ", {true, "/a b/k", true}},
      {"\"/no end", {true, "/no end", true}},
  };
  for (const Case& c : cases) {
    auto be = std::make_shared<TextBackend>();
    be->value = c.stored;
    Store store(
        be, self, [](std::string_view) { return false; }, platformTarget);
    EXPECT_THAT(store.Status(), HoldsValue(c.want)) << c.stored.value_or("(none)");
    EXPECT_THAT(store.Enabled(), HoldsValue(c.want.Enabled));
  }
}

TEST(AutostartTest, SetWritesTheStoresOwnPathThroughTheEntry) {
  install::FakeSystem f;
  std::vector<std::string> asked;
  const std::string self = " /home/u/my apps/kestrova";  // kept as given
  Store store(
      runValue(f.run), self,
      [&](std::string_view p) {
        asked.emplace_back(p);
        return false;
      },
      platformTarget);
  ASSERT_OK(store.Set(false));  // nothing there is fine
  ASSERT_OK(store.Set(true));
  EXPECT_EQ(f.run->Get(), std::vector<std::string>{self});
  EXPECT_THAT(store.Status(), HoldsValue(Status{true, self, true}));
  EXPECT_THAT(asked, ::testing::ElementsAre(self));
  ASSERT_OK(store.Set(false));
  EXPECT_THAT(store.Status(), HoldsValue(Status{false, self, true}));
  EXPECT_THAT(f.log->Calls(), ::testing::ElementsAre("Run.Remove", "Run.Write " + self, "Run.Read",
                                                     "Run.Remove", "Run.Read"));

  Store installed(
      runValue(f.run), self, [](std::string_view) { return true; }, platformTarget);
  EXPECT_FALSE(installed.Status()->Portable);

  f.log->Fail("Run.Read", ErrPort);
  f.log->Fail("Run.Write", ErrPort);
  f.log->Fail("Run.Remove", ErrPort);
  EXPECT_EQ(store.Status().error().Text(), "autostart: read: read Run value: port refused");
  EXPECT_THAT(store.Enabled().error(), IsError(ErrPort));
  EXPECT_EQ(store.Set(true).Text(), "autostart: write: write Run value: port refused");
  EXPECT_EQ(store.Set(false).Text(), "autostart: remove: remove Run value: port refused");
}

TEST(AutostartTest, PlatformTargetTakesTheQuotedProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"/opt/kestrova/kestrova\"", "/opt/kestrova/kestrova"},
      {"  \"/a b/k\" --minimized", "/a b/k"},
      {"/usr/bin/k --minimized", "/usr/bin/k --minimized"},
      {"\"", ""},
      {"\"\"", ""},
      {"\"/open", "/open"},
      {"  ", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(platformTarget(text), want) << text;
}

// The system's store in a private home: the entry file, a switched-off entry, and which copy
// counts as installed.
TEST(AutostartTest, SystemStoreUsesTheUsersAutostartEntry) {
  testing::TempDir tmp;
  testing::ScopedEnv env({{"HOME", tmp.path().string()},
                          {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                          {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}});
  const std::string data = fs::weakly_canonical(tmp.path() / "data").string();
  const std::string installedExe = data + "/kestrova/program/kestrova";
  EXPECT_TRUE(platformInstalled(installedExe));
  EXPECT_FALSE(platformInstalled(installedExe + ".new"));
  EXPECT_FALSE(platformInstalled(""));

  const std::string portable = (tmp.path() / "Downloads" / "kestrova").string();
  auto store = New(portable);
  ASSERT_OK(store);
  EXPECT_THAT(store->Status(), HoldsValue(Status{false, portable, true}));
  ASSERT_OK(store->Set(true));
  EXPECT_THAT(store->Status(), HoldsValue(Status{true, portable, true}));
  const fs::path file = tmp.path() / "config" / "autostart" / "kestrova.desktop";
  ASSERT_TRUE(fs::exists(file));
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_THAT(store->Status(), HoldsValue(Status{false, portable, true}));
  std::ofstream(file, std::ios::trunc) << "[Desktop Entry]\nExec=\"/k\n";
  EXPECT_THAT(store->Status().error(), IsError(setup::ErrBadAutostartEntry));
  EXPECT_THAT(store->Status().error().Text(),
              ::testing::StartsWith("autostart: read: read Run value: "));
  ASSERT_OK(store->Set(false));
  EXPECT_FALSE(fs::exists(file));

  auto mine = New(installedExe);
  ASSERT_OK(mine);
  EXPECT_FALSE(mine->Status()->Portable);
}

}  // namespace
}  // namespace kestrova::autostart
