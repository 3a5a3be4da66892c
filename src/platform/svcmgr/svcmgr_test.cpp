#include "platform/svcmgr/svcmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::svcmgr {
namespace {

using ::testing::ElementsAre;

// A stand-in for a system tool: records its arguments one per line, then answers with the
// given output and exit code.
std::string fakeTool(const testing::TempDir& dir, const std::string& name,
                     const std::string& output, int code) {
  auto path = dir / name;
  auto log = dir / (name + ".log");
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
                      << "'; done\necho '--' >> '" << log.string() << "'\nprintf '%s' '" << output
                      << "'\nexit " << code << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::vector<std::string> logged(const testing::TempDir& dir, const std::string& name) {
  std::ifstream in(dir / (name + ".log"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(Systemctl, RunsEachCommandByArgumentVector) {
  testing::TempDir dir;
  Systemctl ctl(fakeTool(dir, "systemctl", "deactivating\n", 0));
  ASSERT_OK(ctl.DaemonReload());
  ASSERT_OK(ctl.Enable("kestrova-service.service"));
  ASSERT_OK(ctl.Disable("kestrova-service.service"));
  ASSERT_OK(ctl.Stop("kestrova-service.service"));
  ASSERT_OK(ctl.Start("kestrova-service.service"));
  EXPECT_THAT(ctl.ActiveState("kestrova-service.service"),
              testing::HoldsValue(std::string("deactivating")));
  EXPECT_THAT(logged(dir, "systemctl"),
              ElementsAre("daemon-reload", "--", "enable", "--quiet", "kestrova-service.service",
                          "--", "disable", "--quiet", "kestrova-service.service", "--", "stop",
                          "--no-block", "kestrova-service.service", "--", "start", "--no-block",
                          "kestrova-service.service", "--", "show", "--property=ActiveState",
                          "--value", "kestrova-service.service", "--"));
}

TEST(Systemctl, ReportsFailuresAndRefusesOptionLikeNames) {
  testing::TempDir dir;
  Systemctl ctl(fakeTool(dir, "systemctl", "Failed to enable unit: Access denied\nmore\n", 1));
  EXPECT_EQ(ctl.Enable("kestrova-service.service").Text(),
            "systemctl enable --quiet kestrova-service.service: exit code 1: Failed to enable "
            "unit: Access denied");
  for (std::string bad :
       std::vector<std::string>{"", "--now", "a b", "x;y", std::string(65, 'a')}) {
    EXPECT_THAT(ctl.Start(bad), testing::IsError(ErrBadName)) << bad;
  }
  EXPECT_EQ(logged(dir, "systemctl").size(), 4u);  // only the enable ran
  Systemctl missing((dir / "none").string());
  EXPECT_THAT(missing.DaemonReload().Text(), ::testing::StartsWith("systemctl daemon-reload: "));
}

TEST(SystemAccounts, LooksUpAndCreatesSystemAccounts) {
  SystemAccounts accounts;
  EXPECT_THAT(accounts.Lookup("root"), testing::HoldsValue(std::optional<Ids>(Ids{0, 0})));
  EXPECT_THAT(accounts.Lookup("kestrova-no-such-account"),
              testing::HoldsValue(std::optional<Ids>()));
  EXPECT_THAT(accounts.Lookup("-x"), testing::IsError(ErrBadName));

  testing::TempDir dir;
  SystemAccounts fake(fakeTool(dir, "useradd", "", 0));
  ASSERT_OK(fake.CreateSystemAccount("kestrova-helper"));
  EXPECT_THAT(
      logged(dir, "useradd"),
      ElementsAre("--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                  "--shell", "/usr/sbin/nologin", "--", "kestrova-helper", "--"));
  SystemAccounts failing(fakeTool(dir, "useradd9", "useradd: user exists\n", 9));
  EXPECT_EQ(failing.CreateSystemAccount("kestrova-helper").Text(),
            "useradd kestrova-helper: exit code 9: useradd: user exists");
}

}  // namespace
}  // namespace kestrova::svcmgr
