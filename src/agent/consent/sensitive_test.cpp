#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "agent/consent/consent_internal.h"
#include "agent/consent/engine.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::consent::internal {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

bool contains(const Strings& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(SensitiveRootsTest, WindowsTable) {
  const Strings raw = sensitiveRoots("windows", "C:\\Users\\bob", "", "", "", "");
  ASSERT_EQ(raw.size(), 27u);
  EXPECT_EQ(raw[0], "C:\\Users\\bob\\.ssh");
  EXPECT_EQ(raw[2], "C:\\Users\\bob\\.password-store");
  EXPECT_EQ(raw[3], "C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Credentials");
  EXPECT_EQ(raw[4], "C:\\Users\\bob\\AppData\\Local\\Microsoft\\Credentials");
  EXPECT_EQ(raw[26], "C:\\Users\\bob\\AppData\\Local\\Kestrova");
  EXPECT_EQ(canonicalRoots(raw, paths::WindowsStyle()), raw);

  // Roaming rows move with APPDATA; local rows still fall back to the home folder.
  const Strings moved = sensitiveRoots("windows", "C:\\Users\\bob", "D:\\Roam", "", "", "");
  EXPECT_EQ(std::count_if(moved.begin(), moved.end(),
                          [](const std::string& s) { return s.starts_with("D:\\Roam\\"); }),
            13);
  EXPECT_EQ(moved[4], "C:\\Users\\bob\\AppData\\Local\\Microsoft\\Credentials");

  // A roaming folder on a network share drops every roaming row.
  const Strings share = canonicalRoots(
      sensitiveRoots("windows", "C:\\Users\\bob", "\\\\srv\\profiles\\bob", "", "", ""),
      paths::WindowsStyle());
  EXPECT_EQ(share.size(), 27u - 13u);
  for (const std::string& s : share) EXPECT_TRUE(s.starts_with("C:\\Users\\bob\\")) << s;

  // One folder for both variables: the rows built on both appear once each.
  const Strings same =
      canonicalRoots(sensitiveRoots("windows", "C:\\Users\\bob", "C:\\AD", "C:\\AD", "", ""),
                     paths::WindowsStyle());
  EXPECT_EQ(same.size(), 27u - 5u);

  // Nothing known: nothing sensitive.
  EXPECT_TRUE(
      canonicalRoots(sensitiveRoots("windows", "", "", "", "", ""), paths::WindowsStyle()).empty());
}

TEST(SensitiveRootsTest, DarwinTable) {
  const Strings raw = sensitiveRoots("darwin", "/Users/bob", "", "", "", "");
  ASSERT_EQ(raw.size(), 21u);
  EXPECT_EQ(raw[3], "/Users/bob/Library/Keychains");
  EXPECT_EQ(raw[7], "/Users/bob/Library/Application Support/Google/Chrome");
  EXPECT_EQ(raw[18], "/Users/bob/Library/Group Containers/2BUA8C4S2C.com.1password");
  EXPECT_EQ(raw[20], "/Users/bob/Library/Application Support/Kestrova");
}

TEST(SensitiveRootsTest, XDGTable) {
  const Strings raw = sensitiveRoots("linux", "/home/bob", "", "", "", "");
  // 3 common, 3 dot folders, 3 data rows, 12 Flatpak, 7 Snap, 12 configuration rows.
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(raw[3], "/home/bob/.pki");
  EXPECT_EQ(raw[6], "/home/bob/.local/share/keyrings");
  EXPECT_EQ(raw[9], "/home/bob/.var/app/org.mozilla.firefox");
  EXPECT_EQ(raw[20], "/home/bob/.var/app/" + std::string(kFlatpakID));
  EXPECT_EQ(raw[21], "/home/bob/snap/firefox");
  EXPECT_EQ(raw[28], "/home/bob/.config/mozilla");
  EXPECT_EQ(raw[39], "/home/bob/.config/kestrova");

  // A configHome equal to the default adds nothing; a different one adds its twelve rows
  // after those of the default, and a dataHome its three data rows.
  EXPECT_EQ(
      sensitiveRoots("linux", "/home/bob", "", "", "/home/bob/.config", "/home/bob/.local/share"),
      raw);
  const Strings more = sensitiveRoots("linux", "/home/bob", "", "", "/cfg", "/data");
  ASSERT_EQ(more.size(), 40u + 12u + 3u);
  EXPECT_EQ(more[9], "/data/keyrings");
  EXPECT_EQ(more[11], "/data/kestrova");
  EXPECT_EQ(more[43], "/cfg/mozilla");
  EXPECT_EQ(more.back(), "/cfg/kestrova");

  // The Linux build judges these with its own rules, so none is dropped.
  const Strings canon = canonicalRoots(more, paths::PosixStyle());
  EXPECT_EQ(canon.size(), more.size());
  // Windows rules would drop every one of them.
  EXPECT_TRUE(canonicalRoots(more, paths::WindowsStyle()).empty());
}

TEST(CanonicalRootsTest, AddsLinkTargetsAndDeduplicates) {
  testing::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "store" / "keys");
  fs::create_directories(real / "home");
  fs::create_directory_symlink(real / "store" / "keys", real / "home" / ".ssh");
  fs::create_directory_symlink(real / "store", real / "linkdir");

  const std::string home = (real / "home").string();
  const Strings in = {
      home + "/.ssh",
      "",
      home + "/./.ssh/",                     // the same after cleaning
      (real / "linkdir" / "keys").string(),  // a link in the middle resolves to the same target
      home + "/.gnupg",                      // does not exist: kept as it is
      "relative/path",                       // not absolute: dropped
  };
  const Strings out = canonicalRoots(in, paths::NativeStyle());
  const Strings want = {
      home + "/.ssh",
      (real / "store" / "keys").string(),
      (real / "linkdir" / "keys").string(),
      home + "/.gnupg",
  };
  EXPECT_EQ(out, want);

  // Browsing the link's target directly is sensitive too.
  pathRules r = pathRules::FromStyle(0, paths::NativeStyle());
  r.sensitive = out;
  EXPECT_TRUE(r.isSensitive((real / "store" / "keys" / "id_ed25519").string()));
  EXPECT_FALSE(r.isSensitive((real / "store").string()));
}

TEST(CanonicalRootsTest, RunningSystemHasRootsWithLinkTargets) {
  testing::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "home" / ".local" / "share");
  fs::create_directories(real / "vault");
  fs::create_directory_symlink(real / "vault", real / "home" / ".local" / "share" / "keyrings");
  const char* saved[] = {std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"),
                         std::getenv("XDG_DATA_HOME")};
  const std::string savedCopy[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "",
                                   saved[2] ? saved[2] : ""};
  setenv("HOME", (real / "home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_DATA_HOME", (real / "data").c_str(), 1);
  const Strings roots = defaultSensitiveRoots();
  const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], savedCopy[i].c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  EXPECT_FALSE(roots.empty());
  EXPECT_TRUE(contains(roots, (real / "home" / ".ssh").string()));
  EXPECT_TRUE(contains(roots, (real / "home" / ".local" / "share" / "keyrings").string()));
  EXPECT_TRUE(contains(roots, (real / "vault").string()));
  EXPECT_TRUE(contains(roots, (real / "data" / "kestrova").string()));
  EXPECT_EQ(roots.size(), 40u + 3u + 1u);
}

// The home folder reached through a link (/home a link to /srv/home): paths arrive in their
// real form, and the program's own folders (spelled with a capital where the table has none)
// stay sensitive, also under a recursive grant on the whole home folder.
TEST(CanonicalRootsTest, LinkedHomeKeepsTheProgramsFoldersSensitive) {
  testing::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path realHome = top / "srv" / "home" / "u";
  fs::create_directories(realHome / ".config" / "Kestrova");
  fs::create_directories(realHome / ".local" / "share" / "Kestrova");
  fs::create_directories(realHome / "Documents");
  fs::create_directory_symlink(top / "srv" / "home", top / "home");
  Strings roots;
  {
    testing::ScopedEnv env({{"HOME", (top / "home" / "u").string()},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"XDG_DATA_HOME", std::nullopt}});
    roots = defaultSensitiveRoots();
  }
  pathRules r = pathRules::FromStyle(0, paths::NativeStyle());
  r.sensitive = roots;
  const std::string home = realHome.string();
  for (const std::string& p : {home + "/.config/Kestrova", home + "/.config/Kestrova/settings.json",
                               home + "/.local/share/Kestrova/device.key", home + "/.ssh/id"}) {
    EXPECT_TRUE(r.isSensitive(p)) << p;
  }
  EXPECT_FALSE(r.isSensitive(home + "/Documents/a.txt"));
  const Scope grant{.Path = home, .Recursive = true};
  EXPECT_FALSE(r.covers(kep::CapFsBrowse, grant, Scope{.Path = home + "/.config/Kestrova"}));
  EXPECT_FALSE(r.covers(kep::CapFsBrowse, grant,
                        Scope{.Path = home + "/.local/share/Kestrova", .Recursive = true}));
  EXPECT_TRUE(r.covers(kep::CapFsBrowse, grant, Scope{.Path = home + "/Documents"}));
}

// The program's own folders as the embedding program names them, one of them behind a linked
// home folder and one not created yet: real paths below either form are sensitive.
TEST(SensitiveFoldersTest, MatchesTheFoldersInTheirRealForm) {
  testing::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path realHome = top / "srv" / "home" / "u";
  fs::create_directories(realHome / ".config" / "Kestrova");
  fs::create_directories(realHome / ".local" / "share");
  fs::create_directory_symlink(top / "srv" / "home", top / "home");
  const std::string linked = (top / "home" / "u").string();
  const std::string real = realHome.string();
  auto sensitive = SensitiveFolders(
      {linked + "/.config/Kestrova", linked + "/.local/share/Kestrova-Support/", "relative/keys"});
  struct row {
    std::string path;
    bool want;
  };
  const std::vector<row> rows = {
      {real + "/.config/Kestrova", true},
      {real + "/.config/Kestrova/settings.json", true},
      {linked + "/.config/Kestrova/settings.json", true},
      {real + "/.local/share/Kestrova-Support/audit/x/../y", true},  // created later
      {real + "/.config/Kestrova2", false},
      {real + "/.config", false},
      {real + "/Documents", false},
      {"relative/keys", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(sensitive(r.path), r.want) << r.path;
}

}  // namespace
}  // namespace kestrova::consent::internal
