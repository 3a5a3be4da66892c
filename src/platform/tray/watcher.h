// A StatusNotifierWatcher for tests, served on a given bus: it owns the watcher's well-known
// name, says that a host is registered, and records the items that register. Beside it, the
// client side a tray host uses: an item's properties, its menu's layout and clicks on menu
// entries, all over the same bus.
//
//   auto w = FakeWatcher::Start(getenv("DBUS_SESSION_BUS_ADDRESS"));
//   auto item = (*w)->WaitForItem(seconds(10));
//   auto menu = (*w)->Menu(*item);
//
// Threads: the watcher answers on a thread of its own; every method may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/tray/tray.h"

namespace kestrova::tray {

class FakeWatcher {
 public:
  // A registered item: its owner's unique bus name and its object path.
  struct ItemRef {
    std::string bus_name;
    std::string path;
  };
  // One entry of an item's menu as a host reads it.
  struct MenuEntry {
    int32_t id = 0;
    std::string type;  // "separator" or "standard"
    std::string label;
    bool visible = true;
    bool enabled = true;
    std::string toggle_type;  // "checkmark" for check boxes
    int32_t toggle_state = 0;
  };

  static base::Result<std::unique_ptr<FakeWatcher>> Start(std::string_view address);
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Waits (real time) until an item has registered; the first one.
  base::Result<ItemRef> WaitForItem(base::Duration timeout);
  // A string property of the item ("Id", "Title", "Status", "IconName", "Menu", "Category").
  base::Result<std::string> Property(const ItemRef& item, std::string_view name);
  // The top level of the item's menu.
  base::Result<std::vector<MenuEntry>> Menu(const ItemRef& item);
  // Sends a "clicked" event for the menu entry with this id.
  base::Error Click(const ItemRef& item, int32_t id);
  // Asks the item for its secondary activation at (0, 0).
  base::Error SecondaryActivate(const ItemRef& item);

  struct Impl;

 private:
  explicit FakeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A GTK main loop on a thread of its own, standing in for the web-view application's UI
// thread in tests of the indicator. ok() is false when GTK cannot open the display.
class TestUIThread {
 public:
  TestUIThread();
  // Runs what was dispatched before, then ends the loop and waits for it.
  ~TestUIThread();
  TestUIThread(const TestUIThread&) = delete;
  TestUIThread& operator=(const TestUIThread&) = delete;

  bool ok() const;
  // Runs fn on the loop's thread.
  void Dispatch(std::function<void()> fn);
  Dispatcher dispatcher();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::tray
