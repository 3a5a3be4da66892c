// The install and update services inside the desktop program, on a fake application.
#include "cmd/kestrova/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/install/service.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "update/service.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;

// Whether a method of the service name is bound already (a second binding is refused).
bool bound(webview::App& app, std::string_view name, const char* method) {
  webview::Service probe;
  probe.name = std::string(name);
  probe.methods.emplace_back(method, [](const webview::CallContext&, std::string_view) {
    return base::Result<std::string>("null");
  });
  return static_cast<bool>(app.Bind(std::move(probe)));
}

modeEnv withSelf(std::string self) {
  modeEnv e;
  e.executable = [self] { return base::Result<std::string>(self); };
  return e;
}

TEST(SetupTest, TheFullEditionRegistersBothServicesAndDropsAStagedUpdate) {
  ::kestrova::testing::TempDir dir;
  fs::create_directories(dir / "updates" / "1.2.0");
  std::ofstream(dir / "updates" / "1.2.0" / "update.json") << "{}";
  webview::FakeApp app;
  options o;
  o.dataDirAbs = dir.path().string();
  o.server = "https://127.0.0.1:9";
  auto sink = std::make_shared<base::MemorySink>();
  base::TaskGroup tasks;
  registerSetup(app, app.core(), o, Build{"full", "dev"}, withSelf((dir / "kestrova").string()),
                base::Logger(sink), tasks);
  EXPECT_FALSE(fs::exists(dir / "updates"));
  EXPECT_TRUE(bound(app, install::kServiceName, "GetState"));
  EXPECT_TRUE(bound(app, update::kServiceName, "GetState"));
  tasks.Cancel();
  EXPECT_OK(tasks.Wait());
}

TEST(SetupTest, TheSupportEditionAndAnUnknownExecutableRegisterNothing) {
  ::kestrova::testing::TempDir dir;
  fs::create_directories(dir / "updates");
  options o;
  o.dataDirAbs = dir.path().string();
  auto sink = std::make_shared<base::MemorySink>();
  base::TaskGroup tasks;

  webview::FakeApp support;
  registerSetup(support, support.core(), o, Build{"support", "dev"}, withSelf("/x"),
                base::Logger(sink), tasks);
  EXPECT_FALSE(bound(support, install::kServiceName, "GetState"));
  EXPECT_TRUE(fs::exists(dir / "updates"));

  webview::FakeApp full;
  modeEnv lost;
  lost.executable = [] { return base::Result<std::string>(base::Fail(base::Error::New("gone"))); };
  registerSetup(full, full.core(), o, Build{"full", "dev"}, lost, base::Logger(sink), tasks);
  EXPECT_FALSE(bound(full, install::kServiceName, "GetState"));
  EXPECT_FALSE(bound(full, update::kServiceName, "GetState"));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], ::testing::HasSubstr(R"("msg":"setup: executable","err":"gone")"));
}

TEST(SetupTest, AnyWindowButTheMainOneMeansSessionsAreOpen) {
  webview::FakeApp app;
  auto main = app.NewWindow(webview::WindowOptions{.name = "main", .url = "/main.html"});
  ASSERT_OK(main);
  EXPECT_FALSE(sessionWindowsOpen(app.core()));
  auto prompt = app.NewWindow(webview::WindowOptions{.name = "consent", .url = "/consent.html"});
  ASSERT_OK(prompt);
  EXPECT_TRUE(sessionWindowsOpen(app.core()));
  (*prompt)->Close();
  prompt->reset();
  EXPECT_FALSE(sessionWindowsOpen(app.core()));
}

}  // namespace
}  // namespace kestrova::cmd
