// The setup window's parts that need no display: its window, its mode and its log.
#include "cmd/kestrova/setupwindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/install/service.h"
#include "platform/process/process.h"

namespace kestrova::cmd {
namespace {

using ::testing::HasSubstr;

TEST(SetupWindowTest, TheWindowIsAFixedSetupWindowOnTheSetupPage) {
  const webview::WindowOptions o = setupWindowOptions();
  EXPECT_EQ(o.name, "setup");
  EXPECT_EQ(o.title, "Kestrova");
  EXPECT_EQ(o.url, "/main.html?window=setup");
  EXPECT_EQ(o.width, 560);
  EXPECT_EQ(o.height, 560);
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.frameless);
  EXPECT_TRUE(o.disable_context_menu);
  EXPECT_FALSE(o.hidden);
}

TEST(SetupWindowTest, OnlyUninstallChoosesTheUninstallMode) {
  EXPECT_EQ(setupMode("--uninstall"), install::ModeUninstall);
  EXPECT_EQ(setupMode("--install"), install::ModeInstall);
  EXPECT_EQ(setupMode(""), install::ModeInstall);
}

TEST(SetupWindowTest, AnElevatedSetupLogsOnTheErrorStream) {
  if (!process::IsElevated()) GTEST_SKIP() << "needs root";
  std::ostringstream err;
  setupLog(err).Warn("setup: probe", {{"err", base::Error::New("x")}});
  EXPECT_THAT(err.str(), HasSubstr(R"("msg":"setup: probe","err":"x"})"));
}

}  // namespace
}  // namespace kestrova::cmd
