#include "desktop/install/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace kestrova::install {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Env fullEnv() {
  Env e;
  e.ProgramFiles = "/opt";
  e.LocalAppData = "/home/u/.local/share";
  e.RoamingAppData = "/home/u/.config";
  e.CommonPrograms = "/usr/local/share/applications";
  e.UserPrograms = "/home/u/.local/share/applications";
  e.PublicDesktop = "";
  e.UserDesktop = "/home/u/Desktop";
  return e;
}

TEST(LayoutForTest, BuildsBothScopes) {
  auto user = LayoutFor("user", fullEnv());
  ASSERT_OK(user);
  EXPECT_EQ(*user, (Layout{"user", "/home/u/.local/share/kestrova/program",
                           "/home/u/.local/share/kestrova/program/kestrova",
                           "/home/u/.local/share/applications/kestrova.desktop",
                           "/home/u/Desktop/kestrova.desktop", HiveUser, false}));
  auto machine = LayoutFor("machine", fullEnv());
  ASSERT_OK(machine);
  EXPECT_EQ(*machine,
            (Layout{"machine", "/opt/kestrova", "/opt/kestrova/kestrova",
                    "/usr/local/share/applications/kestrova.desktop", "", HiveMachine, true}));
}

TEST(LayoutForTest, CleansFolders) {
  Env e = fullEnv();
  e.ProgramFiles = "//opt/./x/../";
  auto machine = LayoutFor("machine", e);
  ASSERT_OK(machine);
  EXPECT_EQ(machine->Exe, "/opt/kestrova/kestrova");
}

TEST(LayoutForTest, RefusesMissingFoldersInOrder) {
  struct Case {
    const char* scope;
    std::string Env::*field;
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {"user", &Env::UserDesktop, "", "install: known folder missing: UserDesktop \"\""},
      {"user", &Env::LocalAppData, "rel/x",
       "install: known folder missing: LocalAppData \"rel/x\""},
      {"user", &Env::UserPrograms, "", "install: known folder missing: UserPrograms \"\""},
      {"machine", &Env::ProgramFiles, "Apps",
       "install: known folder missing: ProgramFiles \"Apps\""},
      {"machine", &Env::CommonPrograms, "", "install: known folder missing: CommonPrograms \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Env e = fullEnv();
    e.*c.field = c.value;
    auto l = LayoutFor(c.scope, e);
    ASSERT_FALSE(l.has_value());
    EXPECT_THAT(l.error(), IsError(ErrKnownFolderMissing));
    EXPECT_EQ(l.error().Text(), c.text);
  }
  // The first missing folder is the one named.
  Env e = fullEnv();
  e.LocalAppData = "";
  e.UserDesktop = "";
  EXPECT_EQ(LayoutFor("user", e).error().Text(),
            "install: known folder missing: LocalAppData \"\"");
  // The machine scope has no desktop entry and does not need a shared desktop.
  e = fullEnv();
  e.PublicDesktop = "";
  e.UserDesktop = "";
  EXPECT_OK(LayoutFor("machine", e));
}

TEST(LayoutForTest, RefusesUnknownScopes) {
  for (const char* scope : {"portable", "", "Machine", "USER"}) {
    auto l = LayoutFor(scope, fullEnv());
    ASSERT_FALSE(l.has_value());
    EXPECT_FALSE(base::Is(l.error(), ErrKnownFolderMissing));
    EXPECT_EQ(l.error().Text(), "install: unknown scope \"" + std::string(scope) + "\"");
  }
}

TEST(SamePathTest, ComparesCleanedTextExactly) {
  EXPECT_TRUE(samePath("/opt/kestrova/kestrova", "/opt//kestrova/./x/../kestrova"));
  EXPECT_TRUE(samePath("/opt/kestrova/", "/opt/kestrova"));
  EXPECT_FALSE(samePath("/opt/kestrova/kestrova", "/OPT/kestrova/kestrova"));
  EXPECT_FALSE(samePath("", ""));
  EXPECT_FALSE(samePath("/a", ""));
  EXPECT_FALSE(samePath("", "/a"));
}

TEST(DetectTest, FindsTheInstalledScope) {
  Env e = fullEnv();
  auto m = Detect("/opt/kestrova/kestrova", e);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Scope, "machine");
  auto u = Detect("/home/u/.local/share/kestrova/program/./kestrova", e);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Scope, "user");
  EXPECT_EQ(*u, *LayoutFor("user", e));

  for (const char* self :
       {"", "/opt/kestrova/kestrova.new", "/OPT/KESTROVA/KESTROVA", "/home/u/Downloads/kestrova",
        "/opt/kestrova", "opt/kestrova/kestrova"}) {
    EXPECT_FALSE(Detect(self, e).has_value()) << self;
  }
}

TEST(DetectTest, SkipsScopesWithMissingFoldersAndPrefersMachine) {
  Env e = fullEnv();
  e.CommonPrograms = "";
  EXPECT_FALSE(Detect("/opt/kestrova/kestrova", e).has_value());
  EXPECT_EQ(Detect("/home/u/.local/share/kestrova/program/kestrova", e)->Scope, "user");

  // One folder serving as both bases still gives each scope its own executable (the user
  // scope's lies in a folder of its own), so neither hides the other.
  e = fullEnv();
  e.ProgramFiles = e.LocalAppData;
  EXPECT_NE(LayoutFor("machine", e)->Exe, LayoutFor("user", e)->Exe);
  EXPECT_EQ(Detect("/home/u/.local/share/kestrova/kestrova", e)->Scope, "machine");
  EXPECT_EQ(Detect("/home/u/.local/share/kestrova/program/kestrova", e)->Scope, "user");
}

TEST(DataDirsTest, ListsConfigThenData) {
  EXPECT_THAT(DataDirs(fullEnv()),
              ElementsAre("/home/u/.config/kestrova", "/home/u/.local/share/kestrova"));
  Env e = fullEnv();
  e.RoamingAppData = "relative";
  e.LocalAppData = "/home/u/.local/share/";
  EXPECT_THAT(DataDirs(e), ElementsAre("/home/u/.local/share/kestrova"));
  e.LocalAppData = "";
  EXPECT_THAT(DataDirs(e), IsEmpty());
  EXPECT_THAT(DataDirs(Env{}), IsEmpty());
}

}  // namespace
}  // namespace kestrova::install
