// The App service called as pages call it (through the web-view fake's bindings) and directly.
#include "desktop/app/appservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app/appservice_fake.h"
#include "platform/process/process.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

namespace kestrova::app {
namespace {

using ::testing::ElementsAre;
using Labels = std::map<std::string, std::string>;

std::string Call(webview::FakeWindow& w, std::string_view method, std::string_view args = "[]") {
  return w.PageCall(std::string(kAppServiceName) + "." + std::string(method), args);
}

class AppServiceTest : public ::testing::Test {
 protected:
  // An App bound to a page of the fake shell.
  std::shared_ptr<webview::FakeWindow> Page(App& a) {
    EXPECT_OK(app_.Bind(a.Bind()));
    auto w = app_.NewWindow({.name = "main", .url = "/main.html"});
    EXPECT_OK(w);
    return app_.Find("main");
  }

  std::shared_ptr<FakeIdentitySource> src_ = std::make_shared<FakeIdentitySource>();
  webview::FakeApp app_;
};

TEST_F(AppServiceTest, Edition) {
  for (auto [given, want] : {std::pair{"support", "support"},
                             {"Support", "full"},
                             {"", "full"},
                             {"full", "full"},
                             {"support ", "full"}}) {
    App a(src_, nullptr, {WithEdition(given)});
    EXPECT_EQ(a.Edition(), want) << given;
  }
  App a(src_, nullptr, {WithEdition("support")});
  EXPECT_EQ(Call(*Page(a), "Edition"), R"({"ok":true,"result":"support"})");
}

TEST_F(AppServiceTest, GetIdentityIsTheRuntimes) {
  IdentityInfo info;
  info.Enrolled = true;
  info.ID = "123456789";
  info.Status = "online";
  info.Version = "1.2.3";
  src_->SetIdentity(info);
  App a(src_, nullptr);
  EXPECT_EQ(Call(*Page(a), "GetIdentity"), R"({"ok":true,"result":)" + info.ToJSON() + "}");
}

TEST_F(AppServiceTest, KeepIDOnlyInTheSupportEditionWithAHandle) {
  bool kept = false;
  auto get = [&] { return kept; };
  auto set = [&](bool k) -> base::Error {
    kept = k;
    return {};
  };
  App full(src_, nullptr, {WithKeepID(get, set)});
  EXPECT_FALSE(full.GetKeepID());
  EXPECT_THAT(full.SetKeepID(true), testing::IsError(ErrKeepIDUnavailable));
  EXPECT_FALSE(kept);

  App bare(src_, nullptr, {WithEdition("support")});
  EXPECT_FALSE(bare.GetKeepID());
  EXPECT_THAT(bare.SetKeepID(true), testing::IsError(ErrKeepIDUnavailable));

  App support(src_, nullptr, {WithEdition("support"), WithKeepID(get, set)});
  auto page = Page(support);
  EXPECT_EQ(Call(*page, "GetKeepID"), R"({"ok":true,"result":false})");
  EXPECT_EQ(Call(*page, "SetKeepID", "[true]"), R"({"ok":true,"result":null})");
  EXPECT_TRUE(kept);
  EXPECT_EQ(Call(*page, "GetKeepID"), R"({"ok":true,"result":true})");
  EXPECT_THAT(Call(*page, "SetKeepID", R"(["yes"])"), ::testing::HasSubstr("want a bool"));
}

TEST_F(AppServiceTest, SetKeepIDPassesTheSettersError) {
  App a(src_, nullptr,
        {WithEdition("support"), WithKeepID([] { return false; },
                                            [](bool) {
                                              return base::Error::New(
                                                  "remember the choice to keep the ID: disk full");
                                            })});
  EXPECT_EQ(Call(*Page(a), "SetKeepID", "[true]"),
            R"({"ok":false,"error":"remember the choice to keep the ID: disk full"})");
}

TEST_F(AppServiceTest, SetTrayLabelsValidatesAllThenMerges) {
  std::vector<Labels> got;
  App a(src_, [&](Labels l) { got.push_back(std::move(l)); });
  auto page = Page(a);
  EXPECT_EQ(Call(*page, "SetTrayLabels", R"([{"show":"Show","quit":"Quit"}])"),
            R"({"ok":true,"result":null})");
  // One bad key spoils the whole call.
  EXPECT_EQ(Call(*page, "SetTrayLabels", R"([{"pause":"Pause","Show":"x"}])"),
            R"({"ok":false,"error":"tray labels: unknown key of 4 bytes"})");
  EXPECT_OK(a.SetTrayLabels({{"pause", "Pause"}}));
  EXPECT_OK(a.SetTrayLabels({{"show", "Open"}}));
  EXPECT_THAT(got, ElementsAre(Labels{{"quit", "Quit"}, {"show", "Show"}},
                               Labels{{"pause", "Pause"}, {"quit", "Quit"}, {"show", "Show"}},
                               Labels{{"pause", "Pause"}, {"quit", "Quit"}, {"show", "Open"}}));
  EXPECT_EQ(Call(*page, "SetTrayLabels", R"([{"show":1}])"),
            R"({"ok":false,"error":"app: SetTrayLabels: want a map of texts"})");
  EXPECT_EQ(Call(*page, "SetTrayLabels", R"([{}])"),
            R"({"ok":false,"error":"tray labels: no labels given"})");
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(AppServiceTest, SetTrayLabelsDeliversMergedSetsInOrder) {
  std::mutex mu;
  std::vector<Labels> got;
  App a(src_, [&](Labels l) {
    std::lock_guard lock(mu);
    got.push_back(std::move(l));
  });
  {
    base::TaskGroup g;
    for (int t = 0; t < 8; ++t) {
      g.Go([&, t](const base::Context&) -> base::Error {
        for (int i = 0; i < 50; ++i) {
          EXPECT_OK(a.SetTrayLabels({{t % 2 ? "show" : "quit", "t" + std::to_string(t)}}));
        }
        return {};
      });
    }
    ASSERT_OK(g.Wait());
  }
  // Each delivered set holds every key any earlier set held: they arrive in merge order.
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 400u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].size(), got[i - 1].size());
}

TEST(HelpURLTest, Table) {
  struct Case {
    const char* server;
    const char* lang;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"https://api.example.com", "en-US", "https://example.com/en/help"},
      {"https://edge.example.com:8443", "en", "https://example.com:8443/en/help"},
      {"https://go.kestrova.net/", " EN_gb ", "https://kestrova.net/en/help"},
      {"https://api.example.com", "de", "https://example.com/help"},
      {"https://api.example.com", "", "https://example.com/help"},
      {"https://api.example.com", "english", "https://example.com/help"},
      {"http://api.example.com", "en", nullptr},
      {"https://", "en", nullptr},
      {"https://www.example.com", "en", nullptr},
      {"https://api.", "en", nullptr},
      {"https://api", "en", nullptr},
      {"https://[::1]:443", "en", nullptr},
      {"not a url", "en", nullptr},
      {"", "en", nullptr},
  };
  for (const auto& c : cases) {
    auto r = HelpURL(c.server, c.lang);
    if (c.want != nullptr) {
      EXPECT_THAT(r, testing::HoldsValue(std::string(c.want))) << c.server;
    } else {
      EXPECT_THAT(r, testing::IsError(ErrHelpUnavailable)) << c.server;
      if (!r.has_value()) {
        EXPECT_EQ(r.error().Text(), base::Sprintf("server %q: %s", c.server,
                                                  "app: the help address is not available"));
      }
    }
  }
}

TEST_F(AppServiceTest, OpenHelp) {
  App none(src_, nullptr);
  EXPECT_THAT(none.OpenHelp(), testing::IsError(ErrHelpUnavailable));

  std::vector<std::string> opened;
  std::string page_lang = "de";
  HelpConfig help{"https://api.example.com",
                  [&](const std::string& u) -> base::Error {
                    opened.push_back(u);
                    return {};
                  },
                  [&] { return page_lang; }};
  App a(src_, nullptr, {WithHelp(help), WithSystemLanguage([] { return "en"; })});
  EXPECT_EQ(Call(*Page(a), "OpenHelp"), R"({"ok":true,"result":null})");
  page_lang = "";  // the system's language takes over
  ASSERT_OK(a.OpenHelp());
  EXPECT_THAT(opened, ElementsAre("https://example.com/help", "https://example.com/en/help"));

  help.Open = [](const std::string&) { return base::Error::New("no browser"); };
  App failing(src_, nullptr, {WithHelp(help)});
  auto err = failing.OpenHelp();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open help: no browser");

  help.Server = "http://api.example.com";
  App bad(src_, nullptr, {WithHelp(help)});
  EXPECT_THAT(bad.OpenHelp(), testing::IsError(ErrHelpUnavailable));
}

TEST_F(AppServiceTest, ResetIdentityPassesErrorsAndEndsAfterThirtySeconds) {
  src_->FailReset(ErrResetLocked);
  App a(src_, nullptr);
  EXPECT_EQ(
      Call(*Page(a), "ResetIdentity"),
      R"({"ok":false,"error":"app: the ID cannot be reset while someone controls this computer"})");

  base::FakeClock clock;
  src_->FailReset({});
  src_->HangReset(true);
  App slow(src_, nullptr, {WithClock(clock)});
  base::Duration elapsed{};
  auto err = testing::RunDriven(
      clock, base::seconds(1), [&] { return slow.ResetIdentity(base::Context::Background()); },
      &elapsed);
  EXPECT_THAT(err, testing::IsError(base::DeadlineExceeded));
  EXPECT_EQ(elapsed, base::seconds(30));
}

TEST_F(AppServiceTest, GetNetworkDiagnosticsNeverFailsAndKeepsTheReason) {
  App a(src_, nullptr, {WithNetworkCheck([](const base::Context&) {
          return netdiag::Result{"blocked", "no_allow_rule", "cmd"};
        })});
  EXPECT_EQ(Call(*Page(a), "GetNetworkDiagnostics"),
            R"({"ok":true,"result":{"inbound_udp":"blocked","command":"cmd"}})");

  base::FakeClock clock;
  App slow(src_, nullptr, {WithClock(clock), WithNetworkCheck([](const base::Context& ctx) {
                             ctx.Wait();
                             return netdiag::Result{"unknown", "query_failed", ""};
                           })});
  base::Duration elapsed{};
  auto d = testing::RunDriven(
      clock, base::seconds(1),
      [&] { return slow.GetNetworkDiagnostics(base::Context::Background()); }, &elapsed);
  EXPECT_EQ(d.InboundUDP, "unknown");
  EXPECT_EQ(elapsed, base::seconds(25));
}

TEST_F(AppServiceTest, TheDefaultCheckDiagnosesThisExecutable) {
  App a(src_, nullptr);
  auto d = a.GetNetworkDiagnostics(base::Context::Background());
  EXPECT_THAT(d.InboundUDP, ::testing::AnyOf("ok", "blocked", "public", "unknown"));
  EXPECT_EQ(d.Command, "");
}

TEST_F(AppServiceTest, RestartAndRetryGoToTheRemedies) {
  auto remedies = std::make_shared<FakeRemedies>();
  App full(src_, nullptr, {WithRemedies(remedies)});
  auto page = Page(full);
  EXPECT_EQ(Call(*page, "Restart"), R"({"ok":true,"result":null})");
  EXPECT_EQ(Call(*page, "RetryConnection"), R"({"ok":true,"result":null})");
  EXPECT_EQ(remedies->restarts(), 1);
  EXPECT_EQ(remedies->retries(), 1);
  remedies->FailRestart(base::Error::New("app: restart: start /x: denied"));
  EXPECT_EQ(Call(*page, "Restart"), R"({"ok":false,"error":"app: restart: start /x: denied"})");

  App support(src_, nullptr, {WithEdition("support"), WithRemedies(remedies)});
  EXPECT_THAT(support.Restart(), testing::IsError(ErrRestartUnavailable));
  EXPECT_EQ(remedies->restarts(), 2);
  EXPECT_OK(support.RetryConnection());

  App bare(src_, nullptr);
  EXPECT_THAT(bare.RetryConnection(), testing::IsError(ErrRetryUnavailable));
  EXPECT_EQ(bare.RetryConnection().Text(), "app: retrying is not available");
}

// The process's remedies relaunch through the restart hand-over: the same arguments, the
// restart variable naming this process, then quit; a retry without a runtime is unavailable.
TEST_F(AppServiceTest, ProcessRemediesRelaunchThroughTheHandOver) {
  std::vector<std::string> startedArgs, startedEnv;
  std::string startedPath;
  int quits = 0;
  Relauncher r;
  r.executable = [] { return base::Result<std::string>("/opt/kestrova/kestrova"); };
  r.args = [] { return std::vector<std::string>{"--minimized"}; };
  r.start = [&](const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
    startedPath = path;
    startedArgs = args;
    startedEnv = env;
    return base::Error();
  };
  r.quit = [&] { ++quits; };

  App full(src_, nullptr, {WithRemedies(ProcessRemedies("full", r, nullptr))});
  ASSERT_OK(full.Restart());
  EXPECT_EQ(startedPath, "/opt/kestrova/kestrova");
  EXPECT_THAT(startedArgs, ::testing::ElementsAre("--minimized"));
  ASSERT_FALSE(startedEnv.empty());
  EXPECT_EQ(startedEnv.back(),
            std::string(kRestartOfEnv) + "=" + std::to_string(process::CurrentID()));
  EXPECT_EQ(quits, 1);
  EXPECT_THAT(full.RetryConnection(), testing::IsError(ErrRetryUnavailable));

  // The edition is checked again below the App: a support edition never relaunches.
  auto supportRemedies = ProcessRemedies("support", r, nullptr);
  EXPECT_THAT(supportRemedies->Restart(), testing::IsError(ErrRestartUnavailable));
  EXPECT_EQ(quits, 1);
}

TEST_F(AppServiceTest, WrongArgumentsAreRefused) {
  App a(src_, nullptr);
  auto page = Page(a);
  EXPECT_EQ(Call(*page, "Edition", "[1]"),
            R"({"ok":false,"error":"app: Edition: want 0 arguments"})");
  EXPECT_EQ(Call(*page, "SetTrayLabels", "[]"),
            R"({"ok":false,"error":"app: SetTrayLabels: want 1 arguments"})");
}

}  // namespace
}  // namespace kestrova::app
