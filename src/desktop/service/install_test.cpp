#include "desktop/service/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "desktop/service/install_internal.h"
#include "platform/svcmgr/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode = 0755) {
  std::ofstream(p, std::ios::trunc) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

std::string errText(const base::Error& err) { return err ? err.Text() : "<nil>"; }
template <class T>
std::string errText(const base::Result<T>& r) {
  return r ? std::string("<nil>") : r.error().Text();
}

TEST(CheckAdminOnlyWritable, RefusesEveryWriterButRoot) {
  const ACE rootAll{kAccessAllowed, 0, 7, "0"};
  const ACE everyoneRead{kAccessAllowed, 0, 5, "everyone"};
  struct Case {
    std::string name;
    std::string owner;
    bool null_dacl;
    std::vector<ACE> aces;
    std::string want;  // "" for trusted
  } cases[] = {
      {"root 0755", "0", false, {rootAll, {0, 0, 5, "group 0"}, everyoneRead}, ""},
      {"other owner", "1000", false, {rootAll}, "owner 1000"},
      {"null access list", "0", true, {}, "no DACL"},
      {"group may write",
       "0",
       false,
       {rootAll, {0, 0, 7, "group 0"}},
       "group 0 may write (mask 0x7)"},
      {"everyone may write",
       "0",
       false,
       {rootAll, {0, 0, 2, "everyone"}},
       "everyone may write (mask 0x2)"},
      {"named user may write",
       "0",
       false,
       {rootAll, {9, 0, 6, "1000"}},
       "1000 may write (mask 0x6)"},
      {"inherit-only writer", "0", false, {rootAll, {0, kInheritOnly, 7, "1000"}}, ""},
      {"deny entries",
       "0",
       false,
       {{1, 0, 7, "1000"}, {6, 0, 7, ""}, {10, 0, 7, "1000"}, {12, 0, 7, ""}, rootAll},
       ""},
      {"allowed object entry", "0", false, {rootAll, {5, 0, 0, ""}}, "ACE type 5"},
      {"first failure wins",
       "0",
       false,
       {{0, 0, 2, "everyone"}, {11, 0, 0, ""}},
       "everyone may write (mask 0x2)"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckAdminOnlyWritable(c.owner, c.null_dacl, c.aces);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.name;
    } else {
      EXPECT_THAT(err, testing::IsError(ErrInstallUntrusted)) << c.name;
      EXPECT_EQ(errText(err), "service: install directory not trusted: " + c.want) << c.name;
    }
  }
}

TEST(InsideDir, WindowsStyle) {
  const auto& win = paths::WindowsStyle();
  const std::string dir = "c:/program files/kestrova/";
  struct Case {
    std::string path, dir;
    bool want;
  } cases[] = {
      {"C:\\Program Files\\Kestrova\\kestrova.exe", dir, true},
      {"\\\\?\\C:\\Program Files\\Kestrova\\kestrova.exe", "C:\\Program Files\\Kestrova", true},
      {"C:\\Program Files\\Kestrova\\sub\\x.exe", "\\\\?\\C:\\Program Files\\Kestrova\\", true},
      {"C:\\Program Files\\Kestrova", dir, false},
      {"C:\\Program Files\\Kestrova\\", dir, false},
      {"C:\\Program Files\\Kestrova\\x", dir, true},
      {"C:\\Program Files\\Kestrova2\\x.exe", dir, false},
      {"C:\\Program Files\\Kestrova\\..\\x.exe", dir, false},
      {"C:\\Program Files\\Kestrova\\.\\x.exe", dir, false},
      {"C:\\Program Files\\Kestrova\\x.exe", "C:\\Program Files\\.\\Kestrova", false},
      {"\\\\server\\share\\Kestrova\\x.exe", "\\\\server\\share\\Kestrova", false},
      {"C:\\x.exe", "C:", false},
      {"D:\\Program Files\\Kestrova\\x.exe", dir, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InsideDir(c.path, c.dir, win), c.want) << c.path << " in " << c.dir;
  }
}

TEST(InsideDir, PosixStyle) {
  const auto& posix = paths::PosixStyle();
  struct Case {
    std::string path, dir;
    bool want;
  } cases[] = {
      {"/opt/kestrova/kestrova", "/opt/kestrova", true},
      {"/opt/kestrova/kestrova", "/opt/kestrova/", true},
      {"/opt/kestrova/bin/kestrova", "/opt/kestrova", true},
      {"/opt/kestrova/ab", "/opt/kestrova", true},
      {"/opt/kestrova", "/opt/kestrova", false},
      {"/opt/kestrova/", "/opt/kestrova", false},
      {"/opt/kestrova2/kestrova", "/opt/kestrova", false},
      {"/opt/Kestrova/kestrova", "/opt/kestrova", false},
      {"/opt/kestrova/../x", "/opt/kestrova", false},
      {"/opt/kestrova/./x", "/opt/kestrova", false},
      {"/opt/kestrova/x", "/opt/./kestrova", false},
      {"opt/kestrova/x", "opt/kestrova", false},
      {"/kestrova", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InsideDir(c.path, c.dir, posix), c.want) << c.path << " in " << c.dir;
  }
}

TEST(CheckExePath, BothStyles) {
  struct Case {
    const paths::Style* style;
    std::string exe;
    bool ok;
  } cases[] = {
      {&paths::PosixStyle(), "/opt/kestrova/kestrova", true},
      {&paths::PosixStyle(), "/opt/kes trova/kestrova", true},
      {&paths::PosixStyle(), "", false},
      {&paths::PosixStyle(), "kestrova", false},
      {&paths::PosixStyle(), "/opt/kestrova/../kestrova", false},
      {&paths::PosixStyle(), "/opt/./kestrova", false},
      {&paths::PosixStyle(), "/opt//kestrova", false},
      {&paths::PosixStyle(), "/opt/kestrova/", false},
      {&paths::PosixStyle(), "/opt/kestrova\n", false},
      {&paths::WindowsStyle(), "C:\\Program Files\\Kestrova\\kestrova.exe", true},
      {&paths::WindowsStyle(), "C:/Program Files/Kestrova/kestrova.exe", false},
      {&paths::WindowsStyle(), "C:\\Program Files\\Kestrova\\", false},
      {&paths::WindowsStyle(), "C:\\Program Files\\..\\kestrova.exe", false},
      {&paths::WindowsStyle(), "Program Files\\kestrova.exe", false},
      {&paths::WindowsStyle(), "C:kestrova.exe", false},
  };
  for (const Case& c : cases) {
    base::Error err = internal::checkExePath(c.exe, *c.style);
    if (c.ok) {
      EXPECT_OK(err) << c.exe;
    } else {
      EXPECT_EQ(errText(err),
                base::Sprintf("service executable %q must be an absolute, clean path", c.exe))
          << c.exe;
    }
  }
}

TEST(RenderUnit, QuotesTheExecutableSoNothingExpands) {
  EXPECT_EQ(internal::quoteExec("/opt/kestrova/kestrova"), "\"/opt/kestrova/kestrova\"");
  EXPECT_EQ(internal::quoteExec("/opt/a b/%h$X\"\\/k"), "\"/opt/a b/%%h$$X\\\"\\\\/k\"");
  std::string unit = internal::renderUnit("/opt/kestrova/kestrova");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/kestrova/kestrova\" --service\n"));
  EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\nRestartSec=5\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));
  // The service's socket folder: root's, and only root writes it.
  EXPECT_THAT(unit, HasSubstr("\nRuntimeDirectory=kestrova\nRuntimeDirectoryMode=0755\n"));
}

// An installation in a temporary folder with a fake service manager and account database.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    opts_.record_dir = tmp_ / "etc" / "kestrova" / "service";
    opts_.unit_dir = tmp_ / "systemd";
    opts_.manager = &manager_;
    opts_.accounts = &accounts_;
    opts_.clock = &clock_;
  }
  std::filesystem::path unitFile() const { return opts_.unit_dir / "kestrova-service.service"; }
  std::filesystem::path recordFile() const { return opts_.record_dir / "InstallDir"; }

  testing::TempDir tmp_;
  svcmgr::FakeServiceManager manager_;
  svcmgr::FakeAccounts accounts_;
  base::FakeClock clock_;
  InstallOptions opts_;
};

TEST_F(InstallTest, RefusesUncleanPathsBeforeTouchingAnything) {
  Installation inst(opts_);
  for (std::string exe : {"", "kestrova", "/opt/../kestrova", "/opt/kestrova/", "/opt//kestrova"}) {
    EXPECT_EQ(errText(inst.Install(exe)),
              base::Sprintf("service executable %q must be an absolute, clean path", exe));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "etc"));
  EXPECT_TRUE(manager_.Calls().empty());
}

TEST_F(InstallTest, InstallsOnceAndRecordsTheDirectoryEachTime) {
  Installation inst(opts_);
  ASSERT_OK(inst.Install("/opt/kestrova/kestrova"));
  EXPECT_EQ(readAll(recordFile()), "/opt/kestrova\n");
  EXPECT_EQ(readAll(unitFile()), internal::renderUnit("/opt/kestrova/kestrova"));
  EXPECT_THAT(manager_.Calls(), ElementsAre("daemon-reload", "enable kestrova-service.service"));
  EXPECT_TRUE(manager_.Enabled("kestrova-service.service"));
  EXPECT_THAT(accounts_.Created(), ElementsAre("kestrova-helper"));

  base::Error again = inst.Install("/usr/lib/kestrova/kestrova");
  EXPECT_THAT(again, testing::IsError(ErrAlreadyInstalled));
  EXPECT_EQ(errText(again), "service: already installed");
  EXPECT_EQ(readAll(recordFile()), "/usr/lib/kestrova\n");
  EXPECT_EQ(readAll(unitFile()), internal::renderUnit("/opt/kestrova/kestrova"));
  EXPECT_EQ(manager_.Calls().size(), 2u);
  EXPECT_EQ(accounts_.Created().size(), 1u);
}

TEST_F(InstallTest, KeepsAnExistingHelperAccount) {
  accounts_.Add("kestrova-helper", {990, 990});
  ASSERT_OK(Installation(opts_).Install("/opt/kestrova/kestrova"));
  EXPECT_TRUE(accounts_.Created().empty());
}

TEST_F(InstallTest, AFailureAfterTheUnitWasWrittenRemovesIt) {
  manager_.FailNext("enable", base::Error::New("enable refused"));
  base::Error err = Installation(opts_).Install("/opt/kestrova/kestrova");
  EXPECT_EQ(errText(err), "create service: enable refused");
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_EQ(readAll(recordFile()), "/opt/kestrova\n");  // the record stays

  accounts_.FailCreate(base::Error::New("useradd failed"));
  err = Installation(opts_).Install("/opt/kestrova/kestrova");
  EXPECT_EQ(errText(err), "helper account: useradd failed");
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_FALSE(manager_.Enabled("kestrova-service.service"));
}

TEST_F(InstallTest, UninstallStopsWaitsAndRemovesEverythingTwice) {
  Installation inst(opts_);
  ASSERT_OK(inst.Install("/opt/kestrova/kestrova"));
  manager_.ScriptStates({"active", "deactivating", "inactive"});
  base::Duration took{};
  base::Error err = testing::RunDriven(
      clock_, base::milliseconds(250), [&] { return inst.Uninstall(); }, &took);
  ASSERT_OK(err);
  EXPECT_EQ(took, base::milliseconds(500));
  EXPECT_THAT(manager_.Calls(),
              ElementsAre("daemon-reload", "enable kestrova-service.service",
                          "stop kestrova-service.service", "state kestrova-service.service",
                          "state kestrova-service.service", "state kestrova-service.service",
                          "disable kestrova-service.service", "daemon-reload"));
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_FALSE(std::filesystem::exists(opts_.record_dir));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "etc" / "kestrova"));

  ASSERT_OK(inst.Uninstall());
  EXPECT_EQ(manager_.Calls().size(), 8u);
}

TEST_F(InstallTest, UninstallDeletesAnywayAfterTwentySeconds) {
  Installation inst(opts_);
  ASSERT_OK(inst.Install("/opt/kestrova/kestrova"));
  manager_.ScriptStates({"active"});
  base::Duration took{};
  base::Error err = testing::RunDriven(
      clock_, base::milliseconds(250), [&] { return inst.Uninstall(); }, &took);
  ASSERT_OK(err);
  EXPECT_EQ(took, base::seconds(20));
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
}

TEST_F(InstallTest, UninstallKeepsEverythingWhenTheUnitCannotBeDisabled) {
  Installation inst(opts_);
  ASSERT_OK(inst.Install("/opt/kestrova/kestrova"));
  manager_.FailNext("stop", base::Error::New("not loaded"));  // not accepted: no waiting
  manager_.FailNext("disable", base::Error::New("no bus"));
  EXPECT_EQ(errText(inst.Uninstall()), "delete service: no bus");
  EXPECT_TRUE(std::filesystem::exists(unitFile()));
  EXPECT_TRUE(std::filesystem::exists(recordFile()));
}

TEST_F(InstallTest, Restart) {
  Installation inst(opts_);
  ASSERT_OK(inst.Restart());  // not installed: nothing to do
  EXPECT_TRUE(manager_.Calls().empty());

  ASSERT_OK(inst.Install("/opt/kestrova/kestrova"));
  manager_.ScriptStates({"inactive"});
  ASSERT_OK(inst.Restart());
  EXPECT_THAT(manager_.Calls(),
              ElementsAre("daemon-reload", "enable kestrova-service.service",
                          "stop kestrova-service.service", "state kestrova-service.service",
                          "start kestrova-service.service"));
  manager_.FailNext("start", base::Error::New("start limit hit"));
  EXPECT_EQ(errText(inst.Restart()), "start service: start limit hit");
}

// The trust checks on real folders: they need files that root owns.
class TrustTest : public InstallTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the checks need files that root owns";
    dir_ = tmp_ / "opt" / "kestrova";
    exe_ = dir_ / "kestrova";
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((tmp_ / "opt").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    writeFile(exe_, "#!/bin/true\n");
    ASSERT_OK(Installation(opts_).Install(exe_.string()));
  }
  base::Error check() { return Installation(opts_).checkInstall(exe_.string()).second; }

  std::filesystem::path dir_;
  std::filesystem::path exe_;
};

TEST_F(TrustTest, RootOnlyFoldersPass) {
  auto [dir, err] = Installation(opts_).checkInstall(exe_.string());
  EXPECT_OK(err);
  EXPECT_EQ(dir, dir_.string());
  EXPECT_TRUE(Installation(opts_).Installed());

  auto sec = FileSecurity(dir_);
  ASSERT_OK(sec);
  EXPECT_EQ(sec->Owner, "0");
  EXPECT_THAT(sec->ACEs,
              ElementsAre(ACE{0, 0, 7, "0"}, ACE{0, 0, 5, "group 0"}, ACE{0, 0, 5, "everyone"}));
}

TEST_F(TrustTest, EachWriterButRootFails) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;
  } cases[] = {
      {"owner 1000", [&] { ASSERT_EQ(::chown(dir_.c_str(), 1000, 0), 0); },
       dir_.string() + ": service: install directory not trusted: owner 1000"},
      {"group-writable folder", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0); },
       dir_.string() + ": service: install directory not trusted: group 0 may write (mask 0x7)"},
      {"world-writable executable", [&] { ASSERT_EQ(::chmod(exe_.c_str(), 0757), 0); },
       exe_.string() + ": service: install directory not trusted: everyone may write (mask 0x7)"},
      {"writable folder above", [&] { ASSERT_EQ(::chmod((tmp_ / "opt").c_str(), 0757), 0); },
       (tmp_ / "opt").string() +
           ": service: install directory not trusted: everyone may write (mask 0x7)"},
      {"folder above of another owner",
       [&] { ASSERT_EQ(::chown((tmp_ / "opt").c_str(), 1000, 1000), 0); },
       (tmp_ / "opt").string() + ": service: install directory not trusted: owner 1000"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(check());
    c.spoil();
    EXPECT_EQ(errText(check()), c.want) << c.name;
    EXPECT_THAT(check(), testing::IsError(ErrInstallUntrusted)) << c.name;
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chown((tmp_ / "opt").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((tmp_ / "opt").c_str(), 0755), 0);
  }
}

TEST_F(TrustTest, AnAccessListWriteEntryFails) {
  // version 2; owner rwx, user 1000 rw-, group r-x, mask rwx, other r-x
  std::vector<uint8_t> acl = {2, 0, 0, 0};
  auto add = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<uint8_t>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<uint8_t>(id >> (8 * i)));
  };
  add(0x01, 7, 0xFFFFFFFF);
  add(0x02, 6, 1000);
  add(0x04, 5, 0xFFFFFFFF);
  add(0x10, 7, 0xFFFFFFFF);
  add(0x20, 5, 0xFFFFFFFF);
  if (::setxattr(dir_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists";
  }
  EXPECT_EQ(errText(check()),
            dir_.string() + ": service: install directory not trusted: 1000 may write (mask 0x6)");
}

TEST_F(TrustTest, AStickyFolderAbovePasses) {
  ASSERT_EQ(::chmod((tmp_ / "opt").c_str(), 01777), 0);
  EXPECT_OK(check());
  // ...but not the install directory itself.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  EXPECT_EQ(
      errText(check()),
      dir_.string() + ": service: install directory not trusted: group 0 may write (mask 0x7)");
}

TEST_F(TrustTest, ALinkIsJudgedByWhereItLeads) {
  // The install directory reached through a link to a folder that others may change.
  auto open_dir = tmp_ / "open";
  std::filesystem::create_directories(open_dir / "kestrova");
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open_dir / "kestrova").c_str(), 0755), 0);
  writeFile(open_dir / "kestrova" / "kestrova", "#!/bin/true\n");
  auto link = tmp_ / "opt" / "linked";
  std::filesystem::create_symlink(open_dir / "kestrova", link);
  exe_ = link / "kestrova";
  EXPECT_THAT(Installation(opts_).Install(exe_.string()), testing::IsError(ErrAlreadyInstalled));
  EXPECT_EQ(
      errText(check()),
      open_dir.string() + ": service: install directory not trusted: group 0 may write (mask 0x7)");
}

TEST_F(TrustTest, TheRecordMustBeRootsAlone) {
  EXPECT_EQ(errText(Installation(opts_).checkInstall("/usr/bin/kestrova").second),
            "service: install directory not trusted: the service /usr/bin/kestrova is outside " +
                dir_.string());

  ASSERT_EQ(::chown(recordFile().c_str(), 1000, 0), 0);
  auto r = Installation(opts_).ReadInstallDir();
  EXPECT_THAT(r, testing::IsError(ErrInstallUntrusted));
  EXPECT_EQ(errText(r), "service: install directory not trusted: open " +
                            opts_.record_dir.string() + ": " + recordFile().string() +
                            " must be owned and writable only by root");
  EXPECT_FALSE(Installation(opts_).Installed());
  ASSERT_EQ(::chown(recordFile().c_str(), 0, 0), 0);

  ASSERT_EQ(::chmod(opts_.record_dir.c_str(), 0775), 0);
  EXPECT_THAT(errText(Installation(opts_).ReadInstallDir()),
              HasSubstr("open " + opts_.record_dir.string() + ": " + opts_.record_dir.string() +
                        ": service: install directory not trusted: group 0 may write"));
  ASSERT_EQ(::chmod(opts_.record_dir.c_str(), 0755), 0);

  writeFile(recordFile(), "", 0644);
  EXPECT_EQ(errText(Installation(opts_).ReadInstallDir()),
            "service: install directory not trusted: " + opts_.record_dir.string() +
                " value InstallDir not recorded: <nil>");
  std::filesystem::remove(recordFile());
  EXPECT_THAT(errText(Installation(opts_).ReadInstallDir()),
              HasSubstr(" value InstallDir not recorded: open "));
  auto [dir, err] = Installation(opts_).checkInstall(exe_.string());
  EXPECT_EQ(dir, "");
  EXPECT_THAT(err, testing::IsError(ErrInstallUntrusted));
}

}  // namespace
}  // namespace kestrova::service

namespace kestrova::service {
namespace {

TEST(SystemInstallation, NothingInstalledHereMeansNothingToDo) {
  if (std::filesystem::exists("/etc/systemd/system/kestrova-service.service") ||
      std::filesystem::exists("/etc/kestrova/service")) {
    GTEST_SKIP() << "the service is installed on this machine";
  }
  Installation sys;
  EXPECT_FALSE(sys.Installed());
  EXPECT_OK(sys.Restart());  // not installed: success, and no service manager asked
  EXPECT_THAT(sys.ReadInstallDir(), testing::IsError(ErrInstallUntrusted));
}

}  // namespace
}  // namespace kestrova::service
