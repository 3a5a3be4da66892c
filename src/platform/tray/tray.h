// The notification-area icon with its menu.
//
// The Linux backend (NewIndicator) publishes a StatusNotifierItem with its menu over the
// session bus, and falls back to an XEmbed status icon when no watcher is there. A click on
// such an item opens its menu, so an action meant for "clicking the icon" is bound to the
// secondary (middle-click) activation instead (Options::activate_item). Stock GNOME has no
// tray host at all: HostAvailable tells whether anything shows the icon, so that callers never
// leave the user without a way back to the program.
//
// FakeTray (fake.h) implements the interface for tests.
//
// Threads: Update and HostAvailable may be called from any thread. The backend does its work
// on the UI thread given by its dispatcher; handlers are called there and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::tray {

enum class ItemKind { kAction, kCheck, kSeparator };

struct Item {
  // Names the item to Update and to the item handler; unique within a menu.
  std::string id;
  ItemKind kind = ItemKind::kAction;
  std::string label;
  bool enabled = true;
  bool visible = true;
  // Check items only. The box shows this value and nothing else: choosing the item reports
  // the choice to the handler but does not tick the box; the owner does that through Update.
  bool checked = false;

  bool operator==(const Item&) const = default;
};

struct Options {
  // The item's identity on the bus (letters, digits, '-' and '_').
  std::string id;
  // The title and tooltip.
  std::string title;
  // A themed icon name.
  std::string icon_name;
  std::vector<Item> menu;
  // The id of the menu item that the icon's secondary activation runs; empty: none.
  std::string activate_item;
};

struct Handlers {
  // An item was chosen (by id). Called on the UI thread.
  std::function<void(const std::string& id)> on_item;
  // Whether a tray host shows the icon changed. Called on the UI thread.
  std::function<void(bool available)> on_host;
};

// Runs a function on the UI thread (the web-view application's Dispatch).
using Dispatcher = std::function<void(std::function<void()>)>;

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces the look of the item with item.id (its kind stays). Unknown ids are ignored.
  virtual void Update(const Item& item) = 0;
  // Whether a tray host currently shows the icon.
  virtual bool HostAvailable() const = 0;
};

// The icon over libayatana-appindicator on the GTK UI thread that ui dispatches to. The GTK
// objects are made before this returns (it waits for the UI thread) and released there when
// the Tray is destroyed.
base::Result<std::unique_ptr<Tray>> NewIndicator(Options opts, Handlers handlers, Dispatcher ui);

}  // namespace kestrova::tray
