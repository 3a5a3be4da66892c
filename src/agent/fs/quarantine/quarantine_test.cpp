#include "agent/fs/quarantine/quarantine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/fs/quarantine/quarantine_internal.h"
#include "base/utf8.h"
#include "fsutil/xattr.h"
#include "platform/paths/paths.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::quarantine {
namespace {

namespace fs = std::filesystem;
using ::kestrova::testing::IsError;

TEST(DirSyntax, BothStyles) {
  struct Case {
    const char* style;
    std::string dir;
    std::string want;  // "" passes
  } cases[] = {
      {"p", "", "quarantine: invalid destination directory: empty"},
      {"p", "/" + std::string(4096, 'a'),
       "quarantine: invalid destination directory: longer than 4096 bytes"},
      {"p", std::string("/a\0b", 4), "quarantine: invalid destination directory: NUL"},
      {"p", "/a\nb",
       "quarantine: invalid destination directory: \"/a\\nb\" has a control character"},
      {"p", "in/x", "quarantine: invalid destination directory: \"in/x\" is not absolute"},
      {"p", "/in/../x", "quarantine: invalid destination directory: \"/in/../x\" is not clean"},
      {"p", "/in/", "quarantine: invalid destination directory: \"/in/\" is not clean"},
      {"p", "/in:x/y", ""},
      {"p", "/", ""},
      {"w", "D:", "quarantine: invalid destination directory: \"D:\" is not absolute"},
      {"w", "C:\\in\\..\\x",
       "quarantine: invalid destination directory: \"C:\\\\in\\\\..\\\\x\" is not clean"},
      {"w", "C:\\in:x",
       "quarantine: invalid destination directory: \"C:\\\\in:x\" has a colon after the drive"},
      {"w", "\\\\?\\C:\\in",
       "quarantine: invalid destination directory: \"\\\\\\\\?\\\\C:\\\\in\" has a device, "
       "extended-length or NT prefix"},
      {"w", "D:\\Incoming", ""},
      {"w", "D:\\", ""},
  };
  for (const auto& c : cases) {
    const paths::Style& style =
        std::string_view(c.style) == "w" ? paths::WindowsStyle() : paths::PosixStyle();
    const base::Error e = internal::checkDirSyntax(c.dir, style);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.dir << ": " << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want);
      EXPECT_THAT(e, IsError(ErrInvalidDir));
    }
  }
  const base::Error net = internal::checkNetwork("\\\\server\\share\\in", paths::WindowsStyle());
  EXPECT_EQ(net.Text(),
            "quarantine: destination directory is forbidden: \\\\server\\share\\in is a network "
            "location");
  EXPECT_FALSE(internal::checkNetwork("//server/share", paths::PosixStyle()));
  EXPECT_TRUE(internal::within("C:\\WINDOWS\\Temp", "C:\\Windows\\", paths::WindowsStyle()));
  EXPECT_FALSE(internal::within("C:\\Windows2", "C:\\Windows", paths::WindowsStyle()));
  EXPECT_FALSE(internal::within("/USR/x", "/usr", paths::PosixStyle()));
  EXPECT_TRUE(internal::within("/usr/x", "/usr", paths::PosixStyle()));
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path()).string();
    fs::create_directories(root + "/data");
    fs::create_directories(root + "/forbidden/sub");
    fs::create_directories(root + "/ok");
    cfg.DataDir = root + "/data";
    cfg.ExtraForbidden = {root + "/forbidden"};
  }
  testing::TempDir tmp;
  std::string root;
  Config cfg;
};

TEST_F(ValidateTest, RefusesForbiddenAndAcceptsPlainFolders) {
  EXPECT_OK(cfg.Validate(root + "/ok"));
  EXPECT_OK(cfg.Validate(root + "/ok/not/yet/made"));  // need not exist
  struct Case {
    std::string dir;
    base::Error kind;
    std::string text;
  } cases[] = {
      {"/usr/share", ErrForbiddenDir, "/usr/share is or is inside /usr"},
      {"/etc", ErrForbiddenDir, "/etc is or is inside /etc"},
      {"/var/tmp/x", ErrForbiddenDir, "/var/tmp/x is or is inside /var"},
      {"/etc/xdg/autostart", ErrForbiddenDir, "is or is inside /etc"},
      {root + "/data/in", ErrForbiddenDir, "is or is inside " + root + "/data"},
      {root + "/forbidden/sub", ErrForbiddenDir, "is or is inside " + root + "/forbidden"},
      {"/", ErrForbiddenDir, "/ is the root of a volume"},
      {"relative", ErrInvalidDir, "is not absolute"},
  };
  for (const auto& c : cases) {
    const base::Error e = cfg.Validate(c.dir);
    EXPECT_THAT(e, IsError(c.kind)) << c.dir;
    EXPECT_NE(e.Text().find(c.text), std::string::npos) << e.Text();
  }
  auto home = paths::Home();
  ASSERT_TRUE(home);
  for (const char* rel : {".config/autostart", ".local/bin/x", ".config/systemd/user"}) {
    EXPECT_THAT(cfg.Validate((*home / rel).string()), IsError(ErrForbiddenDir)) << rel;
  }
  std::ofstream(root + "/ok/file") << "x";
  const base::Error e = cfg.Validate(root + "/ok/file");
  EXPECT_THAT(e, IsError(ErrInvalidDir));
  EXPECT_NE(e.Text().find("is not a directory"), std::string::npos);
}

TEST_F(ValidateTest, LinksAreJudgedByWhereTheyLead) {
  fs::create_directory_symlink(root + "/forbidden/sub", root + "/ok/drop");
  base::Error e = cfg.Validate(root + "/ok/drop");
  EXPECT_THAT(e, IsError(ErrForbiddenDir));
  EXPECT_TRUE(e.Text().ends_with(" (reached through a link from " + root + "/ok/drop)"))
      << e.Text();
  // A missing folder below the link: the final path of what exists, then the missing names.
  e = cfg.Validate(root + "/ok/drop/new/deeper");
  EXPECT_THAT(e, IsError(ErrForbiddenDir));
  EXPECT_NE(e.Text().find("reached through a link"), std::string::npos);
  // A link into an allowed folder is fine.
  fs::create_directories(root + "/ok/target");
  fs::create_directory_symlink(root + "/ok/target", root + "/ok/fine");
  EXPECT_OK(cfg.Validate(root + "/ok/fine/new"));
  // A dangling link.
  fs::create_directory_symlink(root + "/nowhere", root + "/ok/dangling");
  e = cfg.Validate(root + "/ok/dangling/x");
  EXPECT_THAT(e, IsError(ErrInvalidDir));
  EXPECT_NE(e.Text().find(root + "/ok/dangling is a dangling link"), std::string::npos) << e.Text();
}

TEST_F(ValidateTest, PolicyUnavailableRefuses) {
  Config bad = cfg;
  bad.DataDir = "";
  EXPECT_THAT(bad.Validate(root + "/ok"), IsError(ErrPolicyUnavailable));
  bad.DataDir = "data";
  EXPECT_EQ(bad.Validate(root + "/ok").Text(),
            "quarantine: destination policy unavailable: DataDir \"data\" is not an absolute path");
  bad = cfg;
  bad.ExtraForbidden.push_back("rel");
  EXPECT_EQ(bad.Validate(root + "/ok").Text(),
            "quarantine: destination policy unavailable: extra directory \"rel\" is not absolute");
}

TEST_F(ValidateTest, VolumeRootOfAMountPoint) {
  EXPECT_THAT(internal::isVolumeRoot("/"), testing::HoldsValue(true));
  EXPECT_THAT(internal::isVolumeRoot(root + "/ok"), testing::HoldsValue(false));
  EXPECT_THAT(internal::isVolumeRoot(root + "/missing"), testing::HoldsValue(false));
  // /proc is a file system of its own on every Linux system.
  EXPECT_THAT(internal::isVolumeRoot("/proc"), testing::HoldsValue(true));
}

TEST_F(ValidateTest, EnsureDirAndCreate) {
  const std::string dir = root + "/ok/in/box";
  EXPECT_OK(cfg.EnsureDir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_THAT(cfg.EnsureDir(root + "/forbidden/new"), IsError(ErrForbiddenDir));
  EXPECT_FALSE(fs::exists(root + "/forbidden/new"));

  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto c = cfg.Create(dir, "report.pdf");
    ASSERT_TRUE(c) << c.error().Text();
    names.push_back(fs::path(c->path).filename().string());
    EXPECT_OK(c->file.WriteAll(std::vector<uint8_t>{'x'}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf"}));
  EXPECT_EQ(fs::status(dir + "/report.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A folder in the way of a name counts as taken.
  fs::create_directory(dir + "/notes");
  auto c = cfg.Create(dir, "notes");
  ASSERT_TRUE(c);
  EXPECT_EQ(fs::path(c->path).filename(), "notes (1)");
  EXPECT_THAT(cfg.Create(dir, "a\u202Eb"), IsError(ErrInvalidName));
  // Every one of the 10001 names taken: refused, nothing overwritten.
  const std::string full = root + "/ok/full";
  fs::create_directory(full);
  std::ofstream(full + "/x.txt") << "first";
  for (int n = 1; n <= 10000; ++n) {
    ASSERT_EQ(::link((full + "/x.txt").c_str(),
                     (full + "/" + internal::conflictName("x.txt", n)).c_str()),
              0);
  }
  auto none = cfg.Create(full, "x.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "quarantine: too many files with this name: x.txt");
  EXPECT_THAT(cfg.Create(root + "/data", "x"), IsError(ErrForbiddenDir));
}

TEST(SaveName, Table) {
  const std::string s300 = std::string(300, 's');
  std::string threeByte;
  for (int i = 0; i < 100; ++i) threeByte += "\u20ac";  // €: 3 bytes each
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b>.txt", "a_b_.txt"},
      {"CON.txt", "_CON.txt"},
      {"com1", "_com1"},
      {"LPT\u00b2.log", "_LPT\u00b2.log"},
      {"CLOCK$", "CLOCK$"},
      {".bashrc", "_bashrc"},
      {"name...", "name"},
      {"  x", "__x"},
      {"...", "_"},
      {"a/b\\c:d|e?f*g\"h", "a_b_c_d_e_f_g_h"},
      {"file.averyveryverylongext", "file.averyveryverylongext"},
      {"report.pdf", "report.pdf"},
      {"archive.tar.gz", "archive.tar.gz"},
      {s300 + ".pdf", std::string(196, 's') + ".pdf"},
      {threeByte, std::string(threeByte.substr(0, 240))},
  };
  for (const auto& c : cases) {
    auto got = SaveName(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The extension of a long name is kept; the stem is what shrinks.
  std::string stem, ext;
  internal::splitExt("file.averyveryverylongext", stem, ext);
  EXPECT_EQ(ext, "");
  internal::splitExt("a.pdf", stem, ext);
  EXPECT_EQ(ext, ".pdf");
  EXPECT_EQ(internal::conflictName("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(internal::conflictName("README", 12), "README (12)");
  EXPECT_EQ(internal::conflictName("con.txt", 1), "con (1).txt");  // no longer a device name

  struct Bad {
    std::string in;
    std::string text;
  } bad[] = {
      {"", "quarantine: invalid file name: empty"},
      {std::string(1025, 'a'), "quarantine: invalid file name: 1025 bytes"},
      {"a\xff", "quarantine: invalid file name: not valid UTF-8"},
      {"a\u202Eb", "quarantine: invalid file name: forbidden character U+202E"},
      {"a\tb", "quarantine: invalid file name: forbidden character U+0009"},
      {"a\u2066", "quarantine: invalid file name: forbidden character U+2066"},
  };
  for (const auto& b : bad) {
    auto got = SaveName(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().Text(), b.text);
    EXPECT_THAT(got.error(), IsError(ErrInvalidName));
  }
  EXPECT_TRUE(SaveName(std::string(1024, 'a')));
}

TEST(SaveName, CutsNeverSplitClusters) {
  // Each case: a stem whose cut at the character limit would land inside a cluster.
  const std::string flag = "\U0001F1E9\U0001F1EA";  // a flag: two indicators
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // ZWJ sequence
  const std::string thumb = "\U0001F44D\U0001F3FD";                         // skin tone modifier
  const std::string accent = "e\u0301";                                     // combining acute
  for (const std::string& unit : {flag, family, thumb, accent}) {
    for (size_t pad = 0; pad < 6; ++pad) {
      std::string name = std::string(pad, 'x');
      while (name.size() < 300) name += unit;  // past 240 bytes, within 1024
      auto got = SaveName(name + ".txt");
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->ends_with(".txt"));
      const std::string stem = got->substr(0, got->size() - 4);
      EXPECT_LE(base::CountRunes(*got), 200u);
      EXPECT_LE(got->size(), 240u);
      // The kept stem is the padding and whole units.
      std::string rebuilt(pad, 'x');
      while (rebuilt.size() < stem.size()) rebuilt += unit;
      EXPECT_EQ(rebuilt, stem) << "pad " << pad;
    }
  }
  EXPECT_FALSE(internal::canCut(0x1F1E9, 0x1F1EA, 1));
  EXPECT_TRUE(internal::canCut(0x1F1EA, 0x1F1E9, 2));
  EXPECT_FALSE(internal::canCut('e', 0x0301, 0));
  EXPECT_FALSE(internal::canCut(0x200D, 'a', 0));
  EXPECT_TRUE(internal::canCut('a', 'b', 0));
}

TEST(Mark, WritesTheOriginAttribute) {
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "got.pdf").string();
  std::ofstream(file) << "x";
  auto r = Mark(file, "123456786");
  ASSERT_TRUE(r) << r.error().Text();
  if (*r == NoMOTW) GTEST_SKIP() << "the temporary folder keeps no user attributes";
  EXPECT_EQ(*r, Marked);
  EXPECT_THAT(fsutil::GetXattr(file, "user.xdg.origin.url"),
              testing::HoldsValue(std::string("kep://device/123456786")));
}

TEST(Mark, RefusalsAndUnsupportedFileSystems) {
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "got.pdf").string();
  std::ofstream(file) << "x";
  auto unsupported = [](const std::string&, std::string_view, std::string_view) {
    return base::Error::FromErrno(ENOTSUP, "setxattr");
  };
  EXPECT_THAT(internal::markWith(file, "123456786", unsupported), testing::HoldsValue(NoMOTW));
  auto failing = [](const std::string&, std::string_view, std::string_view) {
    return base::Error::FromErrno(EIO, "setxattr");
  };
  auto r = internal::markWith(file, "123456786", failing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("quarantine: write user.xdg.origin.url of got.pdf"),
            std::string::npos);

  r = Mark(file, "12345678");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrInvalidSource);
  r = Mark("got.pdf", "123456786");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "quarantine: mark \"got.pdf\": path is not absolute");
  r = Mark(tmp.path().string(), "123456786");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), IsError(ErrNotRegular));
  fs::create_symlink(file, tmp.path() / "link");
  EXPECT_THAT(Mark((tmp.path() / "link").string(), "123456786").error(), IsError(ErrNotRegular));
  r = Mark((tmp.path() / "missing").string(), "123456786");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNotExist(r.error()));
  r = Mark((tmp.path() / "a:b").string(), "123456786");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("name has a colon"), std::string::npos);

  EXPECT_EQ(Marked.String(), "marked");
  EXPECT_EQ(NoMOTW.String(), "no_motw");
  EXPECT_EQ(ModeOnly.String(), "mode_only");
  EXPECT_EQ(Result{9}.String(), "Result(9)");
}

TEST(DefaultDir, UserDirsFile) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", "/home/u/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", ""},
      {"XDG_DOWNLOAD_DIR=\"relative\"", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$(rm)\"", ""},
      {"XDG_DOWNLOAD_DIR=$HOME/x", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::parseUserDirs(c.text, "/home/u"), c.want) << c.text;
  auto d = DefaultDir();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ends_with("/Kestrova"));
}

}  // namespace
}  // namespace kestrova::quarantine
