// The tray icon over libayatana-appindicator: a StatusNotifierItem with a dbusmenu menu built
// from a GtkMenu, or the library's own XEmbed fallback when no watcher is on the bus.
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "platform/tray/tray.h"

namespace kestrova::tray {
namespace {

// Everything the UI thread touches. Created and destroyed on the UI thread; the Tray holds it
// through a shared pointer so that pending updates can tell it is gone.
struct Native {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  struct Entry {
    Native* owner = nullptr;
    std::string id;
    ItemKind kind = ItemKind::kAction;
    GtkWidget* widget = nullptr;
    gulong activate = 0;
    // The look last asked for; only the UI thread reads and writes it.
    Item shown;
  };
  std::map<std::string, std::unique_ptr<Entry>> entries;
  Handlers handlers;
  std::atomic<bool> host{false};
};

void Apply(Native::Entry& e, const Item& item) {
  e.shown = item;
  e.shown.kind = e.kind;
  if (e.kind != ItemKind::kSeparator) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(e.widget), item.label.c_str());
  }
  gtk_widget_set_sensitive(e.widget, item.enabled ? TRUE : FALSE);
  gtk_widget_set_visible(e.widget, item.visible ? TRUE : FALSE);
  if (e.kind == ItemKind::kCheck) {
    g_signal_handler_block(e.widget, e.activate);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget), item.checked ? TRUE : FALSE);
    g_signal_handler_unblock(e.widget, e.activate);
  }
}

void OnActivate(GtkMenuItem* /*widget*/, gpointer data) {
  auto* e = static_cast<Native::Entry*>(data);
  if (e->kind == ItemKind::kCheck) {
    // GTK has already flipped the box; it shows only what the owner reports.
    g_signal_handler_block(e->widget, e->activate);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e->widget), e->shown.checked ? TRUE : FALSE);
    g_signal_handler_unblock(e->widget, e->activate);
  }
  const auto& fn = e->owner->handlers.on_item;
  if (!fn) return;
  base::IgnoreError(base::CatchPanicVoid([&] { fn(e->id); }),
                    "a failing item handler must not take the UI thread down");
}

void OnConnection(AppIndicator* /*indicator*/, gboolean connected, gpointer data) {
  auto* n = static_cast<Native*>(data);
  const bool now = connected != FALSE;
  if (n->host.exchange(now) == now) return;
  if (!n->handlers.on_host) return;
  base::IgnoreError(base::CatchPanicVoid([&] { n->handlers.on_host(now); }),
                    "a failing host handler must not take the UI thread down");
}

void Build(Native& n, const Options& opts) {
  n.indicator = app_indicator_new(opts.id.c_str(), opts.icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(n.indicator, opts.title.c_str());
  g_signal_connect(n.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(OnConnection),
                   &n);
  n.menu = gtk_menu_new();
  g_object_ref_sink(n.menu);
  for (const Item& item : opts.menu) {
    auto e = std::make_unique<Native::Entry>();
    e->owner = &n;
    e->id = item.id;
    e->kind = item.kind;
    switch (item.kind) {
      case ItemKind::kSeparator:
        e->widget = gtk_separator_menu_item_new();
        break;
      case ItemKind::kCheck:
        e->widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        break;
      case ItemKind::kAction:
        e->widget = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    if (item.kind != ItemKind::kSeparator) {
      e->activate = g_signal_connect(e->widget, "activate", G_CALLBACK(OnActivate), e.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(n.menu), e->widget);
    gtk_widget_show(e->widget);
    Apply(*e, item);
    if (item.id == opts.activate_item && item.kind != ItemKind::kSeparator) {
      app_indicator_set_secondary_activate_target(n.indicator, e->widget);
    }
    n.entries[item.id] = std::move(e);
  }
  // The menu must be set before the item goes active: the item is exported with it.
  app_indicator_set_menu(n.indicator, GTK_MENU(n.menu));
  app_indicator_set_status(n.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void Destroy(Native& n) {
  if (n.indicator != nullptr) {
    g_signal_handlers_disconnect_by_data(n.indicator, &n);
    app_indicator_set_status(n.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(n.indicator);
    n.indicator = nullptr;
  }
  for (auto& [id, e] : n.entries) {
    if (e->activate != 0) g_signal_handler_disconnect(e->widget, e->activate);
  }
  if (n.menu != nullptr) {
    gtk_widget_destroy(n.menu);
    g_object_unref(n.menu);
    n.menu = nullptr;
  }
  n.entries.clear();
}

class Indicator final : public Tray {
 public:
  Indicator(std::shared_ptr<Native> native, Dispatcher ui)
      : native_(std::move(native)), ui_(std::move(ui)) {}

  ~Indicator() override {
    // The GTK objects go on the UI thread; a dispatcher that has stopped leaves them to the
    // end of the process, which is then near.
    ui_([n = std::move(native_)] { Destroy(*n); });
  }

  void Update(const Item& item) override {
    ui_([w = std::weak_ptr<Native>(native_), item] {
      auto n = w.lock();
      if (!n) return;
      auto it = n->entries.find(item.id);
      if (it == n->entries.end() || it->second->widget == nullptr) return;
      Apply(*it->second, item);
    });
  }

  bool HostAvailable() const override { return native_->host.load(); }

 private:
  std::shared_ptr<Native> native_;
  const Dispatcher ui_;
};

}  // namespace

base::Result<std::unique_ptr<Tray>> NewIndicator(Options opts, Handlers handlers, Dispatcher ui) {
  if (!ui) return base::Fail(base::Error::New("tray: no UI thread"));
  auto native = std::make_shared<Native>();
  native->handlers = std::move(handlers);
  std::promise<void> built;
  auto done = built.get_future();
  ui([native, &opts, p = std::make_shared<std::promise<void>>(std::move(built))] {
    Build(*native, opts);
    p->set_value();
  });
  try {
    done.get();
  } catch (const std::future_error&) {
    return base::Fail(base::Error::New("tray: the UI thread has stopped"));
  }
  return std::unique_ptr<Tray>(std::make_unique<Indicator>(std::move(native), std::move(ui)));
}

}  // namespace kestrova::tray
