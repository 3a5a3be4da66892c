#include <gtest/gtest.h>

#include <string>

#include "agent/consent/consent_internal.h"
#include "base/format.h"

namespace kestrova::consent::internal {
namespace {

const paths::Style& W = paths::WindowsStyle();
const paths::Style& P = paths::PosixStyle();

TEST(RecordsTest, TextForms) {
  EXPECT_EQ(SessionID{}.String(), std::string(22, 'A'));
  SessionID sid;
  sid.bytes.fill(0xFF);
  EXPECT_EQ(sid.String(), std::string(22, '_').substr(0, 21) + "w");
  EXPECT_EQ(String(PromptSession), "session");
  EXPECT_EQ(String(PromptPermission), "permission");
  EXPECT_EQ(String(PromptKind{0}), "unknown");
  EXPECT_EQ(String(PromptKind{3}), "unknown");
  EXPECT_EQ(String(AuditKind{0}), "unknown");
  EXPECT_EQ(String(AuditKind{8}), "unknown");
  EXPECT_EQ(String(AuditCapBlocked), "cap_blocked");
  EXPECT_EQ(String(TrustKeyChanged), "key_changed");
  EXPECT_EQ(String(TrustState{9}), "TrustState(9)");
  EXPECT_TRUE(FileClass("").Valid());
  EXPECT_TRUE(FileClass("macro").Valid());
  EXPECT_FALSE(FileClass("Executable").Valid());
}

TEST(RecordsTest, SentinelsSurviveDoubleWrap) {
  base::Error err =
      base::Errorf("check %s: %w: %w", kep::CapFsBrowse, ErrPermissionDenied, ErrUnknownSession);
  EXPECT_TRUE(base::Is(err, ErrPermissionDenied));
  EXPECT_TRUE(base::Is(err, ErrUnknownSession));
  EXPECT_FALSE(base::Is(err, ErrBadScope));
  EXPECT_EQ(err.Text(), "check fs.browse: consent: permission denied: consent: unknown session");
}

// An empty want means the path is valid; otherwise the full error text.
struct PathCase {
  std::string path;
  std::string want;
};

TEST(ValidPathTest, WindowsRules) {
  const std::string long4096 = "C:\\" + std::string(4093, 'a');
  const PathCase cases[] = {
      {"C:\\", ""},
      {"C:\\Users\\bob", ""},
      {long4096, ""},
      {"", "fs.browse: empty path: consent: bad scope"},
      {long4096 + "b", "fs.browse: path longer than 4096 bytes: consent: bad scope"},
      {"C:\\a\xff", "fs.browse: path is not valid UTF-8 text: consent: bad scope"},
      {std::string("C:\\a\0b", 6), "fs.browse: path is not valid UTF-8 text: consent: bad scope"},
      {"\\\\server\\share", "fs.browse: UNC or device path: consent: bad scope"},
      {"//server/share", "fs.browse: UNC or device path: consent: bad scope"},
      {"C:Users", "fs.browse: path is not absolute: consent: bad scope"},
      {"\\Users", "fs.browse: path is not absolute: consent: bad scope"},
      {"Users\\bob", "fs.browse: path is not absolute: consent: bad scope"},
      {"C:/Users/bob", "fs.browse: path is not clean: consent: bad scope"},
      {"C:\\Users\\bob\\", "fs.browse: path is not clean: consent: bad scope"},
      {"C:\\Users\\\\bob", "fs.browse: path is not clean: consent: bad scope"},
      {"C:\\Users\\.\\bob", "fs.browse: path is not clean: consent: bad scope"},
      {"C:\\Users\\..\\bob", "fs.browse: path is not clean: consent: bad scope"},
      {"C:\\a\x01", "fs.browse: control character in path: consent: bad scope"},
      {"C:\\a\u0085", "fs.browse: control character in path: consent: bad scope"},
      {"\\??\\C:\\x",
       "fs.browse: path must start with a drive letter and contain no streams: consent: bad scope"},
      {"C:\\file.txt:stream",
       "fs.browse: path must start with a drive letter and contain no streams: consent: bad scope"},
      {"C:\\dir\\con", "fs.browse: reserved device name \"con\" in path: consent: bad scope"},
      {"C:\\dir\\CON.txt",
       "fs.browse: reserved device name \"CON.txt\" in path: consent: bad scope"},
      {"C:\\LPT\u00B9.log",
       "fs.browse: reserved device name \"LPT\u00B9.log\" in path: consent: bad scope"},
      {"C:\\dir\\name.",
       "fs.browse: path element \"name.\" ends with a dot or space: consent: bad scope"},
      {"C:\\name \\x",
       "fs.browse: path element \"name \" ends with a dot or space: consent: bad scope"},
  };
  for (const PathCase& c : cases) {
    base::Error err = validPath(kep::CapFsBrowse, c.path, W);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.Text(), c.want) << c.path;
      EXPECT_TRUE(base::Is(err, ErrBadScope));
    }
  }
}

TEST(ValidPathTest, PosixRules) {
  const std::string long4096 = "/" + std::string(4095, 'a');
  const PathCase cases[] = {
      {"/", ""},
      {"/home/bob", ""},
      {"/home/bob/con.txt", ""},  // device names are a Windows matter
      {"/home/bob/a:b", ""},      // so are streams
      {"/Home/Bob/name.", ""},
      {long4096, ""},
      {long4096 + "b", "fs.browse: path longer than 4096 bytes: consent: bad scope"},
      {"", "fs.browse: empty path: consent: bad scope"},
      {std::string("/a\0b", 4), "fs.browse: path is not valid UTF-8 text: consent: bad scope"},
      {"home/bob", "fs.browse: path is not absolute: consent: bad scope"},
      {"C:\\Users", "fs.browse: path is not absolute: consent: bad scope"},
      {"~/x", "fs.browse: path is not absolute: consent: bad scope"},
      {"//server/share", "fs.browse: path is not clean: consent: bad scope"},
      {"/home/bob/", "fs.browse: path is not clean: consent: bad scope"},
      {"/home/./bob", "fs.browse: path is not clean: consent: bad scope"},
      {"/home/../etc", "fs.browse: path is not clean: consent: bad scope"},
      {"/home/b\x7f", "fs.browse: control character in path: consent: bad scope"},
  };
  for (const PathCase& c : cases) {
    base::Error err = validPath(kep::CapFsBrowse, c.path, P);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.Text(), c.want) << c.path;
    }
  }
}

TEST(ValidPathTest, DeviceNamesAndFileNames) {
  for (const char* yes :
       {"con.txt", "Nul ", "lpt1.log", "COM\u00B2", "conin$", "CONOUT$.x", "aux..", "COM0"}) {
    EXPECT_TRUE(isDeviceName(yes)) << yes;
  }
  for (const char* no : {"COM10", " CON", "CONSOLE", "COM", "LPT\u00B9\u00B9", "COM\u2074", ""}) {
    EXPECT_FALSE(isDeviceName(no)) << no;
  }
  for (const char* yes : {"report.pdf", "con", "trailing.", "\u00e9t\u00e9.txt", "a b"}) {
    EXPECT_TRUE(validFileName(yes)) << yes;
  }
  const std::string tooLong(1025, 'a');
  for (const std::string& no :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
        std::string("a\tb"), std::string("a\xff"), std::string("evil\u202Etxt.exe"),
        std::string("x\u2066y"), std::string("x\u061Cy"), tooLong}) {
    EXPECT_FALSE(validFileName(no)) << no;
  }
  EXPECT_TRUE(validFileName(std::string(1024, 'a')));
}

struct ScopeCase {
  Cap cap;
  Scope scope;
  std::string want;  // empty: valid
};

TEST(ValidateScopeTest, RulesPerCapability) {
  const std::string hex64(64, 'a');
  const ScopeCase cases[] = {
      {kep::CapFsBrowse, {.Roots = true}, ""},
      {kep::CapFsBrowse, {.Path = "C:\\Data", .Recursive = true}, ""},
      {kep::CapFsBrowse,
       {.Roots = true, .Recursive = true},
       "fs.browse: roots scope with a path: consent: bad scope"},
      {kep::CapFsBrowse,
       {.Roots = true, .Path = "C:\\"},
       "fs.browse: roots scope with a path: consent: bad scope"},
      {kep::CapFsBrowse,
       {.Path = "C:\\Data", .Size = 1},
       "fs.browse: file fields in a folder scope: consent: bad scope"},
      {kep::CapFsBrowse, {}, "fs.browse: empty path: consent: bad scope"},
      {kep::CapFileDownload, {.Path = "C:\\a.txt", .Size = 3, .MTime = -5}, ""},
      {kep::CapFileDownload,
       {.Path = "C:\\a.txt", .Size = -1},
       "file.download: negative size: consent: bad scope"},
      {kep::CapFileDownload,
       {.Path = "C:\\a.txt", .Name = "a.txt"},
       "file.download: only path, size and mtime are allowed: consent: bad scope"},
      {kep::CapFileUpload, {.Name = "a.txt"}, ""},
      {kep::CapFileUpload, {.Name = "a.txt", .Size = 7, .SHA256 = hex64}, ""},
      {kep::CapFileUpload,
       {.Name = "a.txt", .SHA256 = std::string(64, 'A')},
       "file.upload: sha256 must be 64 lowercase hex digits: consent: bad scope"},
      {kep::CapFileUpload,
       {.Name = "a.txt", .SHA256 = std::string(63, 'a')},
       "file.upload: sha256 must be 64 lowercase hex digits: consent: bad scope"},
      {kep::CapFileUpload, {.Name = "a/b"}, "file.upload: bad file name: consent: bad scope"},
      {kep::CapFileUpload,
       {.Name = "a", .Size = -2},
       "file.upload: negative size: consent: bad scope"},
      {kep::CapFileUpload,
       {.Path = "C:\\x", .Name = "a"},
       "file.upload: only name, size and sha256 are allowed: consent: bad scope"},
      {kep::CapScreenView, {}, ""},
      {kep::CapInputControl,
       {.Recursive = true},
       "input.control: session capability takes no scope: consent: bad scope"},
      {kep::CapScreenView,
       {.Size = 1},
       "screen.view: session capability takes no scope: consent: bad scope"},
  };
  for (const ScopeCase& c : cases) {
    base::Error err = validateScope(c.cap, c.scope, W);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.cap.String() << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_TRUE(base::Is(err, ErrBadScope));
    }
  }
  base::Error unknown = validateScope(Cap("Screen.view"), {}, W);
  EXPECT_EQ(unknown.Text(), "unknown capability \"Screen.view\": consent: bad request");
  EXPECT_TRUE(base::Is(unknown, ErrBadRequest));
  EXPECT_FALSE(base::Is(unknown, ErrBadScope));
}

TEST(ScopeTest, KEPForm) {
  auto none = Scope{}.KEP();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto sizeOnly = Scope{.Size = 1}.KEP();
  ASSERT_FALSE(sizeOnly.has_value());
  EXPECT_TRUE(base::Is(sizeOnly.error(), ErrBadScope));
  EXPECT_EQ(sizeOnly.error().Text(),
            "scope with file fields has no ke.control form: consent: bad scope");
  auto folder = Scope{.Path = "/srv", .Recursive = true}.KEP();
  ASSERT_TRUE(folder.has_value() && folder->has_value());
  EXPECT_EQ((*folder)->path, "/srv");
  EXPECT_TRUE((*folder)->recursive);
  EXPECT_FALSE((*folder)->roots);
  EXPECT_TRUE((ScopeChoice{.Caps = {"fs.browse"}, .Dest = "C:\\x"}.IsZero()));
}

pathRules windowsRules(uint8_t style) {
  pathRules r = pathRules::FromStyle(style, W);
  r.sensitive = canonicalRoots(sensitiveRoots("windows", "C:\\Users\\bob", "", "", "", ""), W);
  return r;
}

TEST(PathRulesTest, WindowsDefaultStyleCoverage) {
  const pathRules r = windowsRules(0);
  const Scope home{.Path = "C:\\Users\\bob", .Recursive = true};
  auto browse = [](std::string p, bool rec = false) {
    return Scope{.Path = std::move(p), .Recursive = rec};
  };
  const Cap fs = kep::CapFsBrowse;
  EXPECT_TRUE(r.covers(fs, home, browse("C:\\Users\\bob\\Documents")));
  EXPECT_TRUE(r.covers(fs, home, browse("C:\\Users\\bob\\Documents", true)));
  EXPECT_TRUE(r.covers(fs, home, browse("C:\\Users\\bob")));
  EXPECT_FALSE(r.covers(fs, home, browse("C:\\users\\BOB\\Documents")));
  EXPECT_FALSE(r.covers(fs, home, browse("C:\\Users\\bobby")));
  EXPECT_FALSE(r.covers(fs, home, browse("C:\\Users\\bob\\.ssh")));
  EXPECT_FALSE(r.covers(fs, home, browse("C:\\Users\\bob\\.ssh\\keys")));
  EXPECT_FALSE(
      r.covers(fs, home, browse("C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Protect\\x")));
  const Scope ssh{.Path = "C:\\Users\\bob\\.ssh", .Recursive = true};
  EXPECT_TRUE(r.covers(fs, ssh, browse("C:\\Users\\bob\\.ssh\\keys")));
  EXPECT_TRUE(r.isSensitive("C:\\USERS\\BOB\\.SSH"));
  EXPECT_TRUE(r.isSensitive("C:\\Users\\bob\\.ssh\\id"));
  EXPECT_FALSE(r.isSensitive("C:\\Users\\bob"));
  EXPECT_FALSE(r.isSensitive("C:\\Users\\bob\\.sshx"));

  const Scope roots{.Roots = true};
  const Scope plain = browse("C:\\Data");
  EXPECT_TRUE(r.covers(fs, roots, roots));
  EXPECT_FALSE(r.covers(fs, roots, plain));
  EXPECT_FALSE(r.covers(fs, plain, roots));
  EXPECT_TRUE(r.covers(fs, plain, plain));
  EXPECT_FALSE(r.covers(fs, plain, browse("C:\\Data", true)));
  EXPECT_FALSE(r.covers(fs, plain, browse("C:\\Data\\x")));
  EXPECT_TRUE(r.covers(fs, browse("C:\\", true), browse("C:\\Data\\x")));
  EXPECT_FALSE(r.covers(fs, Scope{}, plain));  // an admission-time zero grant covers nothing

  const Scope dl{.Path = "C:\\a.txt", .Size = 3, .MTime = 10};
  EXPECT_TRUE(r.covers(kep::CapFileDownload, dl, dl));
  EXPECT_FALSE(
      r.covers(kep::CapFileDownload, dl, Scope{.Path = "C:\\a.txt", .Size = 4, .MTime = 10}));
  EXPECT_FALSE(
      r.covers(kep::CapFileDownload, dl, Scope{.Path = "C:\\a.txt", .Size = 3, .MTime = 11}));
  EXPECT_FALSE(
      r.covers(kep::CapFileDownload, dl, Scope{.Path = "C:\\A.txt", .Size = 3, .MTime = 10}));
  const Scope up{.Name = "a.txt", .Size = 3, .SHA256 = std::string(64, 'b')};
  EXPECT_TRUE(r.covers(kep::CapFileUpload, up, up));
  Scope upOther = up;
  upOther.Name = "A.txt";
  EXPECT_FALSE(r.covers(kep::CapFileUpload, up, upOther));
  EXPECT_TRUE(r.covers(kep::CapClipboardRead, Scope{}, Scope{}));
  EXPECT_FALSE(r.covers(Cap("chat"), Scope{}, Scope{}));
}

TEST(PathRulesTest, FoldingStyles) {
  const pathRules fold = windowsRules(1);
  EXPECT_TRUE(fold.covers(kep::CapFsBrowse, {.Path = "C:\\Users\\bob", .Recursive = true},
                          {.Path = "c:\\users\\BOB\\Documents"}));
  EXPECT_TRUE(fold.isSensitive("C:\\USERS\\BOB\\.SSH"));
  EXPECT_EQ(fold.key(kep::CapFsBrowse, {.Path = "C:\\Data"}),
            fold.key(kep::CapFsBrowse, {.Path = "c:\\DATA"}));

  const pathRules exact = windowsRules(2);
  EXPECT_FALSE(exact.isSensitive("C:\\USERS\\BOB\\.SSH"));
  EXPECT_TRUE(exact.isSensitive("C:\\Users\\bob\\.ssh"));

  // Sensitive-root matching folds beyond ASCII.
  pathRules uni = pathRules::FromStyle(0, W);
  uni.sensitive = {"C:\\Users\\\u00e9lise\\.ssh"};
  EXPECT_TRUE(uni.isSensitive("C:\\USERS\\\u00c9LISE\\.SSH\\k"));
}

TEST(PathRulesTest, KeysAndExtraPredicate) {
  const pathRules r = windowsRules(0);
  using namespace std::string_literals;
  EXPECT_EQ(r.key(kep::CapFsBrowse, {.Path = "C:\\Data"}),
            "fs.browse\0false\0C:\\Data\0false\0\0"
            "0\0"
            "0\0"s);
  EXPECT_EQ(r.key(kep::CapFileDownload, {.Path = "C:\\a", .Size = 5, .MTime = -7}),
            "file.download\0false\0C:\\a\0false\0\0"
            "5\0-7\0"s);
  EXPECT_NE(r.key(kep::CapFsBrowse, {.Path = "C:\\Data"}),
            r.key(kep::CapFsBrowse, {.Path = "C:\\data"}));

  pathRules e = pathRules::FromStyle(0, P);
  e.extra = [](std::string_view p) {
    if (p == "/boom") throw std::runtime_error("x");
    return p.starts_with("/secret");
  };
  EXPECT_TRUE(e.isSensitive("/secret/a"));
  EXPECT_TRUE(e.isSensitive("/boom"));
  EXPECT_FALSE(e.isSensitive("/public"));
  EXPECT_FALSE(e.covers(kep::CapFsBrowse, {.Path = "/", .Recursive = true}, {.Path = "/secret/a"}));
  EXPECT_TRUE(
      e.covers(kep::CapFsBrowse, {.Path = "/secret", .Recursive = true}, {.Path = "/secret/a"}));
}

TEST(PathRulesTest, PosixStyleCoverage) {
  pathRules r = pathRules::FromStyle(0, P);
  r.sensitive = canonicalRoots(sensitiveRoots("linux", "/home/bob", "", "", "", ""), P);
  const Scope home{.Path = "/home/bob", .Recursive = true};
  EXPECT_TRUE(r.covers(kep::CapFsBrowse, home, {.Path = "/home/bob/Documents"}));
  EXPECT_FALSE(r.covers(kep::CapFsBrowse, home, {.Path = "/home/bobby"}));
  EXPECT_FALSE(r.covers(kep::CapFsBrowse, home, {.Path = "/home/bob/.ssh"}));
  EXPECT_FALSE(r.covers(kep::CapFsBrowse, home, {.Path = "/home/bob/.config/mozilla/x"}));
  EXPECT_FALSE(r.covers(kep::CapFsBrowse, home, {.Path = "/home/Bob/Documents"}));
  EXPECT_TRUE(r.isSensitive("/home/bob/.local/share/keyrings/login.keyring"));
  EXPECT_TRUE(r.isSensitive("/HOME/BOB/.SSH"));
  EXPECT_FALSE(r.isSensitive("/home/bob/.config"));
  EXPECT_TRUE(r.covers(kep::CapFsBrowse, {.Path = "/", .Recursive = true}, {.Path = "/etc"}));
  // A backslash is an ordinary character on POSIX, never a separator.
  EXPECT_FALSE(r.isSensitive("/home/bob/.ssh\\x"));
  EXPECT_FALSE(r.within("/home/bob", "/home/bob\\x"));
}

}  // namespace
}  // namespace kestrova::consent::internal
