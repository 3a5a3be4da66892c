// The shell with the real tray icon on the test display and private session bus, seen by a
// host through the watcher double: the menu starts with "…" everywhere, choosing pause asks
// for the opposite of the shown state, and the box follows only SetPaused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/app/tray.h"
#include "platform/tray/watcher.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"

// The toolkit and the menu export keep caches for the life of the process, built without
// frame pointers, so they cannot be told from leaks; leaks of our own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\n"
         "leak:libdbusmenu\nleak:libayatana\nleak:libgio-2.0.so\n";
}

namespace kestrova::app {
namespace {

const std::string kBusDots = "\xE2\x80\xA6";

using Menu = std::vector<tray::FakeWatcher::MenuEntry>;

template <class Pred>
Menu MenuWhen(tray::FakeWatcher& w, const tray::FakeWatcher::ItemRef& item, Pred pred) {
  Menu menu;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto m = w.Menu(item);
    if (m.has_value()) {
      menu = *m;
      if (pred(menu)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return menu;
}

const tray::FakeWatcher::MenuEntry* Check(const Menu& m) {
  for (const auto& e : m) {
    if (e.toggle_type == "checkmark") return &e;
  }
  return nullptr;
}

TEST(ShellOverBusTest, MenuAndPauseThroughTheHost) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  auto watcher = tray::FakeWatcher::Start(bus);
  ASSERT_OK(watcher);
  tray::TestUIThread ui;
  ASSERT_TRUE(ui.ok()) << "no display";
  auto reg = DefaultRegistry();
  ASSERT_OK(reg);
  webview::FakeApp app;
  {
    Shell shell([&ui](tray::Options o, tray::Handlers h, webview::App&) {
      return tray::NewIndicator(std::move(o), std::move(h), ui.dispatcher());
    });
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> wishes;
    shell.SetPauseHandler([&](bool want) {
      std::lock_guard l(mu);
      wishes.push_back(want);
      cv.notify_all();
    });
    ASSERT_OK(shell.Attach(base::Context::Background(), &app, *reg));
    auto item = (*watcher)->WaitForItem(base::seconds(10));
    ASSERT_OK(item);
    EXPECT_THAT((*watcher)->Property(*item, "Title"), testing::HoldsValue(std::string("Kestrova")));

    // Five items and a separator, every text "…" until labels come; the stop item hidden.
    auto menu = MenuWhen(**watcher, *item, [](const Menu& m) { return m.size() == 6; });
    ASSERT_EQ(menu.size(), 6u);
    int shown = 0;
    for (const auto& e : menu) {
      if (e.type == "separator") continue;
      EXPECT_EQ(e.label, kBusDots);
      shown += e.visible ? 1 : 0;
    }
    EXPECT_EQ(shown, 4);
    ASSERT_NE(Check(menu), nullptr);
    const int32_t pause_id = Check(menu)->id;

    // Choosing pause asks for the opposite of what the box shows; the box stays as it was.
    ASSERT_OK((*watcher)->Click(*item, pause_id));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return wishes.size() == 1; }));
      EXPECT_TRUE(wishes[0]);
    }
    menu = MenuWhen(**watcher, *item, [](const Menu&) { return true; });
    ASSERT_NE(Check(menu), nullptr);
    EXPECT_EQ(Check(menu)->toggle_state, 0);

    // The stored value, reported back, ticks it; the next choice asks to resume.
    shell.SetPaused(true);
    shell.SetLabels({{"pause", "Pause incoming sessions"}});
    menu = MenuWhen(**watcher, *item, [](const Menu& m) {
      return Check(m) != nullptr && Check(m)->toggle_state == 1 &&
             Check(m)->label == "Pause incoming sessions";
    });
    ASSERT_NE(Check(menu), nullptr);
    EXPECT_EQ(Check(menu)->toggle_state, 1);
    EXPECT_EQ(Check(menu)->label, "Pause incoming sessions");
    ASSERT_OK((*watcher)->Click(*item, pause_id));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return wishes.size() == 2; }));
      EXPECT_FALSE(wishes[1]);
    }
  }
}

}  // namespace
}  // namespace kestrova::app
