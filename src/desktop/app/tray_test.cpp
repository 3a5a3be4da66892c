// The shell on the web-view fake and the fake tray: windows open once and survive closing,
// the tray shows the newest state, "app:status" goes out once per new code, and the menu's
// actions reach their handlers.
#include "desktop/app/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "base/task.h"
#include "platform/tray/fake.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::app {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kDots = "\xE2\x80\xA6";

// Waits (bounded) for another thread's progress.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// ---- tray labels

TEST(TrayLabelsTest, CheckLabelsIsAllOrNothing) {
  struct Case {
    internal::Labels labels;
    const char* err;  // null: accepted
  };
  const Case cases[] = {
      {{{"show", "Show"}}, nullptr},
      {{{"show", std::string(100, 'x')}}, nullptr},
      {{{"status.cert_renewing", "Zertifikat wird erneuert"}, {"quit", "Beenden"}}, nullptr},
      {{{"show", std::string(50, 'x') + std::string(50 * 1, 'y')}}, nullptr},
      {{}, "tray labels: no labels given"},
      {{{"show", ""}}, "tray label \"show\": empty label"},
      {{{"show", " \t\xE3\x80\x80"}}, "tray label \"show\": empty label"},
      {{{"Show", "Show"}}, "tray labels: unknown key of 4 bytes"},
      {{{"show", "ok"}, {"status.away", "x"}}, "tray labels: unknown key of 11 bytes"},
      {{{"show", std::string(101, 'x')}}, "tray label \"show\": 101 code points, the limit is 100"},
      {{{"pause",
         "a\xE2\x80\xAE"
         "b"}},
       "tray label \"pause\": control or bidirectional character U+202E"},
      {{{"quit", "a\tb"}}, "tray label \"quit\": control or bidirectional character U+0009"},
      {{{"quit",
         "a\xC2\x85"
         "b"}},
       "tray label \"quit\": control or bidirectional character U+0085"},
      {{{"quit", "\xE2\x81\xA9x"}},
       "tray label \"quit\": control or bidirectional character U+2069"},
      {{{"show", "\xC3("}}, "tray label \"show\": not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = internal::checkLabels(c.labels);
    if (c.err == nullptr) {
      EXPECT_THAT(r, testing::HoldsValue(c.labels));
    } else {
      ASSERT_FALSE(r.has_value()) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // 100 code points of several bytes each pass; the count is of code points, not bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xD0\x96";
  EXPECT_OK(internal::checkLabels({{"show", wide}}));
  EXPECT_FALSE(internal::checkLabels({{"show", wide + "\xD0\x96"}}).has_value());
}

// ---- the mailbox and the window set

TEST(LatestTest, KeepsOnlyTheNewestValue) {
  internal::latest<int> box;
  for (int i = 1; i <= 5; ++i) box.Put(i);
  std::vector<int> seen;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup g;
  g.Go([&](const base::Context&) -> base::Error {
    box.Run(ctx, [&](const int& v) {
      seen.push_back(v);
      if (v == 9) cancel();
    });
    return {};
  });
  box.Put(9);
  ASSERT_OK(g.Wait());
  // The first wake-up may already take 9 (the slot was overwritten before the reader woke);
  // never an older value after a newer one.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 9);
  EXPECT_TRUE(seen.size() == 1 || (seen.size() == 2 && seen[0] == 5));
}

TEST(WindowSetTest, OpensOnceAndReportsFailures) {
  Registry reg;
  ASSERT_OK(reg.Register({"main", "main.html", 960, 640}));
  std::atomic<int> made{0};
  base::Error fail;
  internal::windowSet<int> set(
      reg, [&](const WindowSpec& spec) -> base::Result<std::shared_ptr<int>> {
        if (fail) return base::Fail(fail);
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the race
        return std::make_shared<int>(spec.Width);
      });

  fail = base::Error::New("no display");
  auto err = set.Open("main");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "create window main: no display");
  fail = {};

  std::latch start(2);
  std::shared_ptr<int> a, b;
  {
    base::TaskGroup g;
    g.Go([&](const base::Context&) -> base::Error {
      start.arrive_and_wait();
      a = *set.Open("main");
      return {};
    });
    g.Go([&](const base::Context&) -> base::Error {
      start.arrive_and_wait();
      b = *set.Open("main");
      return {};
    });
    ASSERT_OK(g.Wait());
  }
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(a, b);

  auto unknown = set.Open("about");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "window kind \"about\" is not registered");
}

// ---- the shell

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(reg_); }

  TrayFactory Factory() {
    return [this](tray::Options o, tray::Handlers h, webview::App&) {
      auto t = std::make_unique<tray::FakeTray>(std::move(o), std::move(h));
      tray_ = t.get();
      return base::Result<std::unique_ptr<tray::Tray>>(std::move(t));
    };
  }

  void Attach() {
    ASSERT_OK(shell_->Attach(base::Context::Background(), &app_, *reg_));
    main_ = app_.Find("main");
    ASSERT_NE(main_, nullptr);
    ASSERT_NE(tray_, nullptr);
  }

  std::vector<std::string> StatusEvents() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : main_->events()) {
      if (name == "app:status") out.push_back(payload);
    }
    return out;
  }

  // Waits until the tray task has applied n more states than seen so far.
  void WaitApplied(int before, int states) {
    ASSERT_TRUE(Eventually([&] { return tray_->updates() >= before + 5 * states; }));
  }

  base::Result<Registry> reg_ = DefaultRegistry();
  webview::FakeApp app_;
  tray::FakeTray* tray_ = nullptr;
  std::unique_ptr<Shell> shell_ = std::make_unique<Shell>(Factory());
  std::shared_ptr<webview::FakeWindow> main_;
};

TEST_F(ShellTest, AttachOpensTheMainWindowAndBuildsTheMenu) {
  Attach();
  const auto& o = main_->options();
  EXPECT_EQ(o.title, "Kestrova");
  EXPECT_EQ(o.url, "/main.html");
  EXPECT_EQ(o.width, 960);
  EXPECT_EQ(o.height, 640);
  EXPECT_EQ(o.min_width, 720);
  EXPECT_EQ(o.min_height, 480);
  EXPECT_TRUE(o.frameless);
  EXPECT_TRUE(o.disable_context_menu);
  EXPECT_TRUE(main_->Visible());

  WaitApplied(0, 1);
  std::vector<std::string> ids, labels;
  for (const auto& it : tray_->Menu()) {
    ids.push_back(it.id);
    if (it.kind != tray::ItemKind::kSeparator) labels.push_back(it.label);
  }
  EXPECT_THAT(ids, ElementsAre("status", "separator", "show", "pause", "stopAI", "quit"));
  EXPECT_THAT(labels, ::testing::Each(kDots));
  EXPECT_FALSE(tray_->Find("status").enabled);
  EXPECT_FALSE(tray_->Find("stopAI").visible);
  EXPECT_FALSE(tray_->Find("pause").checked);
  EXPECT_EQ(tray_->options().title, "Kestrova");
  EXPECT_TRUE(StatusEvents().empty());
}

TEST_F(ShellTest, AttachFailures) {
  EXPECT_THAT(shell_->Attach(base::Context::Background(), nullptr, *reg_),
              testing::IsError(ErrShellNoApplication));
  Shell other(Factory());
  app_.FailNewWindow(base::Error::New("no display"));
  auto err = other.Attach(base::Context::Background(), &app_, *reg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "main window: create window main: no display");
}

TEST_F(ShellTest, ShowMainBeforeAttachDoesNothing) {
  shell_->ShowMain();
  EXPECT_TRUE(app_.windows().empty());
}

TEST_F(ShellTest, StatusLineAndLabels) {
  Attach();
  int before = tray_->updates();
  // A status with no text of its own: "…" on the line, but the event goes out.
  shell_->OnStatus({"online"});
  WaitApplied(before, 1);
  ASSERT_TRUE(Eventually([&] { return StatusEvents().size() == 1; }));
  EXPECT_EQ(tray_->Find("status").label, kDots);
  EXPECT_THAT(StatusEvents(), ElementsAre(R"({"code":"online"})"));

  before = tray_->updates();
  shell_->SetLabels({{"show", "Open"}, {"status.online", "Online"}, {"pause", "Pause"}});
  WaitApplied(before, 1);
  ASSERT_TRUE(Eventually([&] { return tray_->Find("show").label == "Open"; }));
  EXPECT_EQ(tray_->Find("status").label, "Kestrova \xC2\xB7 Online");
  EXPECT_EQ(tray_->Find("pause").label, "Pause");
  EXPECT_EQ(tray_->Find("quit").label, kDots);
  // Labels alone emit nothing.
  EXPECT_EQ(StatusEvents().size(), 1u);
}

TEST_F(ShellTest, EachNewCodeIsEmittedOnce) {
  Attach();
  for (const char* code : {"", "offline", "online", "online", ""}) {
    const int before = tray_->updates();
    shell_->OnStatus({code});
    WaitApplied(before, 1);
  }
  EXPECT_THAT(StatusEvents(), ElementsAre(R"({"code":"offline"})", R"({"code":"online"})"));
}

TEST_F(ShellTest, ABurstFromManyThreadsShowsItsLastState) {
  Attach();
  shell_->SetLabels(
      {{"status.online", "On"}, {"status.offline", "Off"}, {"status.cert_error", "Broken"}});
  {
    base::TaskGroup g;
    for (int t = 0; t < 8; ++t) {
      g.Go([&, t](const base::Context&) -> base::Error {
        for (int i = 0; i < 200; ++i) {
          shell_->OnStatus({(i + t) % 2 == 0 ? "online" : "offline"});
          shell_->SetPaused(i % 2 == 0);
        }
        return {};
      });
    }
    ASSERT_OK(g.Wait());
  }
  shell_->SetPaused(true);
  shell_->OnStatus({"cert_error"});
  ASSERT_TRUE(Eventually([&] {
    return tray_->Find("status").label == "Kestrova \xC2\xB7 Broken" &&
           tray_->Find("pause").checked;
  }));
  ASSERT_TRUE(Eventually([&] {
    auto e = StatusEvents();
    return !e.empty() && e.back() == R"({"code":"cert_error"})";
  }));
  // Coalescing: far fewer states applied than were put.
  EXPECT_LT(tray_->updates(), 5 * 3200);
}

TEST_F(ShellTest, ClosingTheMainWindowHidesItAndShowBringsItBack) {
  Attach();
  main_->Emit("page:state", "1");
  main_->UserClose();
  EXPECT_FALSE(main_->Closed());
  EXPECT_FALSE(main_->Visible());
  EXPECT_FALSE(main_->minimised());
  EXPECT_FALSE(app_.quit());

  tray_->Choose("show");
  ASSERT_TRUE(Eventually([&] { return main_->Visible(); }));
  EXPECT_EQ(app_.windows().size(), 1u);
  EXPECT_TRUE(main_->focused());
  EXPECT_THAT(main_->events(), ::testing::Contains(Pair("page:state", "1")));

  main_->UserClose();
  EXPECT_FALSE(main_->Visible());
  tray_->Activate();  // the icon's own activation
  ASSERT_TRUE(Eventually([&] { return main_->Visible(); }));
  EXPECT_EQ(app_.windows().size(), 1u);
}

TEST_F(ShellTest, WithoutATrayHostClosingMinimisesTheMainWindow) {
  Attach();
  tray_->SetHostAvailable(false);
  main_->UserClose();
  EXPECT_FALSE(main_->Closed());
  EXPECT_TRUE(main_->minimised());
  EXPECT_TRUE(main_->Visible());
  shell_->ShowMain();
  EXPECT_FALSE(main_->minimised());
}

TEST_F(ShellTest, WithNoTrayAtAllClosingMinimisesTheMainWindow) {
  shell_ = std::make_unique<Shell>(
      [](tray::Options, tray::Handlers,
         webview::App&) -> base::Result<std::unique_ptr<tray::Tray>> {
        return base::Fail(base::Error::New("no tray"));
      },
      base::Logger());
  ASSERT_OK(shell_->Attach(base::Context::Background(), &app_, *reg_));
  auto w = app_.Find("main");
  w->UserClose();
  EXPECT_TRUE(w->minimised());
  EXPECT_FALSE(w->Closed());
}

TEST_F(ShellTest, TheSupportEditionQuitsWhenTheMainWindowCloses) {
  reg_ = SupportRegistry();
  shell_->QuitOnMainClose();
  Attach();
  EXPECT_EQ(main_->options().width, 480);
  EXPECT_EQ(main_->options().min_width, 0);
  main_->UserClose();
  EXPECT_FALSE(main_->Visible());
  ASSERT_TRUE(Eventually([&] { return app_.quit(); }));
  // Shutting down: the close now goes through.
  main_->UserClose();
  EXPECT_TRUE(main_->Closed());
}

TEST_F(ShellTest, DuringShutdownWindowsClose) {
  Attach();
  app_.Quit();
  main_->UserClose();
  EXPECT_TRUE(main_->Closed());
}

TEST_F(ShellTest, PauseReportsTheWishAndShowsOnlyTheReportedState) {
  Attach();
  std::mutex mu;
  std::vector<bool> wishes;
  shell_->SetPauseHandler([&](bool want) {
    std::lock_guard l(mu);
    wishes.push_back(want);
  });
  tray_->Choose("pause");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return wishes.size() == 1;
  }));
  EXPECT_FALSE(tray_->Find("pause").checked);

  shell_->SetPaused(true);
  ASSERT_TRUE(Eventually([&] { return tray_->Find("pause").checked; }));
  tray_->Choose("pause");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return wishes.size() == 2;
  }));
  std::lock_guard l(mu);
  EXPECT_THAT(wishes, ElementsAre(true, false));
}

TEST_F(ShellTest, StopItemFollowsItsHandlerAndQuitQuits) {
  Attach();
  std::atomic<int> stops{0};
  shell_->SetAIStopHandler([&] { ++stops; });
  ASSERT_TRUE(Eventually([&] { return tray_->Find("stopAI").visible; }));
  EXPECT_FALSE(tray_->Find("stopAI").enabled);
  shell_->SetAIActive(true);
  ASSERT_TRUE(Eventually([&] { return tray_->Find("stopAI").enabled; }));
  tray_->Choose("stopAI");
  ASSERT_TRUE(Eventually([&] { return stops.load() == 1; }));
  shell_->SetAIStopHandler({});
  ASSERT_TRUE(Eventually([&] { return !tray_->Find("stopAI").visible; }));

  tray_->Choose("quit");
  ASSERT_TRUE(Eventually([&] { return app_.quit(); }));
}

}  // namespace
}  // namespace kestrova::app
