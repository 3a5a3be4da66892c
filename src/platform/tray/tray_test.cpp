// The indicator on the test display and private session bus, seen by a host through a watcher
// double: it registers, exports its menu, reports clicks and shows only the states it is
// given. And the fake's menu rules.
#include "platform/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "platform/tray/fake.h"
#include "platform/tray/watcher.h"
#include "testing/error_matchers.h"

// The toolkit keeps caches for the life of the process, built without frame pointers.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\n"
         "leak:libdbusmenu\nleak:libayatana\nleak:libgio-2.0.so\n";
}

namespace kestrova::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

const std::string kDots = "\xE2\x80\xA6";

using UiThread = TestUIThread;

Options ShellMenu() {
  Options o;
  o.id = "kestrova-test";
  o.title = "Kestrova";
  o.icon_name = "network-transmit-receive";
  o.activate_item = "show";
  o.menu = {
      {.id = "status", .label = kDots, .enabled = false},
      {.id = "sep", .kind = ItemKind::kSeparator},
      {.id = "show", .label = kDots},
      {.id = "pause", .kind = ItemKind::kCheck, .label = kDots},
      {.id = "stopAI", .label = kDots, .enabled = false, .visible = false},
      {.id = "quit", .label = kDots},
  };
  return o;
}

// Polls what the host sees until pred holds (the menu is exported by the UI thread).
template <class Pred>
std::vector<FakeWatcher::MenuEntry> MenuWhen(FakeWatcher& w, const FakeWatcher::ItemRef& item,
                                             Pred pred) {
  std::vector<FakeWatcher::MenuEntry> menu;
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

const FakeWatcher::MenuEntry* Entry(const std::vector<FakeWatcher::MenuEntry>& menu,
                                    std::string_view toggle_type) {
  for (const auto& e : menu) {
    if (e.toggle_type == toggle_type) return &e;
  }
  return {};
}

TEST(IndicatorTest, RegistersExportsItsMenuAndReportsChoices) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  auto watcher = FakeWatcher::Start(bus);
  ASSERT_OK(watcher);
  UiThread ui;
  ASSERT_TRUE(ui.ok()) << "no display";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chosen;
  bool host = false;
  Handlers h;
  h.on_item = [&](const std::string& id) {
    std::lock_guard l(mu);
    chosen.push_back(id);
    cv.notify_all();
  };
  h.on_host = [&](bool available) {
    std::lock_guard l(mu);
    host = available;
    cv.notify_all();
  };
  auto tray = NewIndicator(ShellMenu(), h, ui.dispatcher());
  ASSERT_OK(tray);

  auto item = (*watcher)->WaitForItem(base::seconds(10));
  ASSERT_OK(item);
  EXPECT_THAT((*watcher)->Property(*item, "Id"), testing::HoldsValue(std::string("kestrova-test")));
  EXPECT_THAT((*watcher)->Property(*item, "Title"), testing::HoldsValue(std::string("Kestrova")));
  EXPECT_THAT((*watcher)->Property(*item, "Status"), testing::HoldsValue(std::string("Active")));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return host; }));
  }
  EXPECT_TRUE((*tray)->HostAvailable());

  auto menu = MenuWhen(**watcher, *item, [](const auto& m) { return m.size() == 6; });
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[1].type, "separator");
  for (size_t i : {0, 2, 3, 4, 5}) EXPECT_EQ(menu[i].label, kDots) << i;
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[4].visible);
  ASSERT_NE(Entry(menu, "checkmark"), nullptr);
  EXPECT_EQ(Entry(menu, "checkmark")->toggle_state, 0);
  const int32_t pause_id = Entry(menu, "checkmark")->id;

  // Choosing the check box reports the choice; the box does not follow by itself.
  ASSERT_OK((*watcher)->Click(*item, pause_id));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !chosen.empty(); }));
    EXPECT_THAT(chosen, ElementsAre("pause"));
  }
  menu = MenuWhen(**watcher, *item, [](const auto&) { return true; });
  ASSERT_NE(Entry(menu, "checkmark"), nullptr);
  EXPECT_EQ(Entry(menu, "checkmark")->toggle_state, 0);

  // The owner's report ticks it, and labels arrive.
  (*tray)->Update({.id = "pause", .label = "Pause incoming", .checked = true});
  (*tray)->Update({.id = "show", .label = "Show Kestrova"});
  menu = MenuWhen(**watcher, *item, [](const auto& m) {
    const auto* e = Entry(m, "checkmark");
    return e != nullptr && e->toggle_state == 1 && m.size() == 6 && m[2].label == "Show Kestrova";
  });
  ASSERT_NE(Entry(menu, "checkmark"), nullptr);
  EXPECT_EQ(Entry(menu, "checkmark")->toggle_state, 1);
  EXPECT_EQ(Entry(menu, "checkmark")->label, "Pause incoming");
  EXPECT_EQ(menu[2].label, "Show Kestrova");

  // The secondary activation runs the "show" item.
  ASSERT_OK((*watcher)->SecondaryActivate(*item));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return chosen.size() == 2; }));
    EXPECT_THAT(chosen, ElementsAre("pause", "show"));
  }
  tray->reset();
}

TEST(FakeTrayTest, ChoicesFollowTheMenuRules) {
  std::vector<std::string> chosen;
  FakeTray t(ShellMenu(),
             Handlers{.on_item = [&](const std::string& id) { chosen.push_back(id); }});
  t.Choose("status");  // disabled
  t.Choose("stopAI");  // hidden
  t.Choose("sep");
  t.Choose("nope");
  t.Choose("pause");
  t.Activate();
  EXPECT_THAT(chosen, ElementsAre("pause", "show"));
  t.Update({.id = "sep", .kind = ItemKind::kAction, .label = "x"});
  EXPECT_EQ(t.Find("sep").kind, ItemKind::kSeparator);
  EXPECT_FALSE(t.Find("pause").checked);
  t.Update({.id = "pause", .label = "P", .checked = true});
  EXPECT_EQ(t.Find("pause"),
            (Item{.id = "pause", .kind = ItemKind::kCheck, .label = "P", .checked = true}));
}

}  // namespace
}  // namespace kestrova::tray
