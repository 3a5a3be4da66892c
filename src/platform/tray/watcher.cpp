#include "platform/tray/watcher.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "platform/busclient/busclient.h"

namespace kestrova::tray {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
constexpr int kCallTimeoutMs = 10000;

std::string TakeMessage(GError* err) {
  std::string msg = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return msg;
}

}  // namespace

struct FakeWatcher::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* server = nullptr;
  GDBusConnection* client = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ItemRef> items;
  base::TaskGroup tasks;

  ~Impl() {
    if (loop != nullptr) g_main_loop_quit(loop);
    base::IgnoreError(tasks.Wait(), "the loop task only returns null");
    if (server != nullptr && registration != 0) {
      g_dbus_connection_unregister_object(server, registration);
    }
    if (server != nullptr) {
      g_dbus_connection_close_sync(server, nullptr, nullptr);
      g_object_unref(server);
    }
    if (client != nullptr) {
      g_dbus_connection_close_sync(client, nullptr, nullptr);
      g_object_unref(client);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  static void OnCall(GDBusConnection* conn, const gchar* sender, const gchar* /*path*/,
                     const gchar* /*iface*/, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      ItemRef ref;
      if (service[0] == '/') {
        ref = {sender, service};
      } else {
        ref = {service, "/StatusNotifierItem"};
      }
      {
        std::lock_guard l(self->mu);
        self->items.push_back(ref);
      }
      self->cv.notify_all();
      const std::string full = ref.bus_name + ref.path;
      g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* OnGet(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                         const gchar* /*iface*/, const gchar* prop, GError** /*err*/,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard l(self->mu);
    for (const auto& it : self->items) {
      const std::string full = it.bus_name + it.path;
      g_variant_builder_add(&b, "s", full.c_str());
    }
    return g_variant_builder_end(&b);
  }

  base::Result<GVariant*> Call(const ItemRef& item, const char* iface, const char* method,
                               GVariant* args, const char* reply) {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(client, item.bus_name.c_str(), item.path.c_str(), iface, method,
                                    args, reply == nullptr ? nullptr : G_VARIANT_TYPE(reply),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (r == nullptr) {
      return base::Fail(base::Errorf("watcher: %s.%s: %s", iface, method, TakeMessage(err)));
    }
    return r;
  }
};

FakeWatcher::FakeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeWatcher::~FakeWatcher() = default;

base::Result<std::unique_ptr<FakeWatcher>> FakeWatcher::Start(std::string_view address) {
  auto impl = std::make_unique<Impl>();
  const std::string addr(address);
  GError* err = nullptr;
  impl->client = busclient::ConnectAt(addr, &err).release();
  if (impl->client == nullptr) {
    return base::Fail(base::Errorf("watcher: connect: %s", TakeMessage(err)));
  }
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Method calls are delivered to the context that is the thread's default when the object is
  // registered: the watcher's own.
  g_main_context_push_thread_default(impl->context);
  impl->server = busclient::ConnectAt(addr, &err).release();
  if (impl->server == nullptr) {
    g_main_context_pop_thread_default(impl->context);
    return base::Fail(base::Errorf("watcher: connect: %s", TakeMessage(err)));
  }
  impl->node = g_dbus_node_info_new_for_xml(kWatcherXML, &err);
  if (impl->node == nullptr) {
    g_main_context_pop_thread_default(impl->context);
    return base::Fail(base::Errorf("watcher: interface: %s", TakeMessage(err)));
  }
  static const GDBusInterfaceVTable vtable = {&Impl::OnCall, &Impl::OnGet, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(
      impl->server, kWatcherPath, impl->node->interfaces[0], &vtable, impl.get(), nullptr, &err);
  g_main_context_pop_thread_default(impl->context);
  if (impl->registration == 0) {
    return base::Fail(base::Errorf("watcher: register: %s", TakeMessage(err)));
  }
  GVariant* owned = g_dbus_connection_call_sync(
      impl->server, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (owned == nullptr) {
    return base::Fail(base::Errorf("watcher: request name: %s", TakeMessage(err)));
  }
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1) return base::Fail(base::Errorf("watcher: %s is owned already", kWatcherName));
  impl->tasks.Go([loop = impl->loop, ctx = impl->context](const base::Context&) -> base::Error {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
    return {};
  });
  return std::unique_ptr<FakeWatcher>(new FakeWatcher(std::move(impl)));
}

base::Result<FakeWatcher::ItemRef> FakeWatcher::WaitForItem(base::Duration timeout) {
  std::unique_lock l(impl_->mu);
  if (!impl_->cv.wait_for(l, timeout, [&] { return !impl_->items.empty(); })) {
    return base::Fail(base::Error::New("watcher: no item registered"));
  }
  return impl_->items.front();
}

base::Result<std::string> FakeWatcher::Property(const ItemRef& item, std::string_view name) {
  const std::string n(name);
  auto r = impl_->Call(item, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", n.c_str()), "(v)");
  if (!r.has_value()) return base::Fail(r.error());
  GVariant* v = nullptr;
  g_variant_get(*r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(*r);
  return out;
}

base::Result<std::vector<FakeWatcher::MenuEntry>> FakeWatcher::Menu(const ItemRef& item) {
  auto path = Property(item, "Menu");
  if (!path.has_value()) return base::Fail(path.error());
  const ItemRef menu{item.bus_name, *path};
  const char* none[] = {nullptr};
  auto r = impl_->Call(menu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!r.has_value()) return base::Fail(r.error());
  std::vector<MenuEntry> out;
  GVariant* layout = g_variant_get_child_value(*r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&it)) != nullptr) {
    GVariant* inner = g_variant_get_variant(child);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(inner, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const char* s = nullptr;
    gboolean b = FALSE;
    e.type = g_variant_lookup(props, "type", "&s", &s) ? s : "standard";
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b != FALSE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b != FALSE;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
    g_variant_lookup(props, "toggle-state", "i", &e.toggle_state);
    out.push_back(std::move(e));
    g_variant_unref(props);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(*r);
  return out;
}

base::Error FakeWatcher::Click(const ItemRef& item, int32_t id) {
  auto path = Property(item, "Menu");
  if (!path.has_value()) return path.error();
  auto r = impl_->Call(ItemRef{item.bus_name, *path}, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!r.has_value()) return r.error();
  g_variant_unref(*r);
  return {};
}

base::Error FakeWatcher::SecondaryActivate(const ItemRef& item) {
  auto r = impl_->Call(item, "org.kde.StatusNotifierItem", "SecondaryActivate",
                       g_variant_new("(ii)", 0, 0), nullptr);
  if (!r.has_value()) return r.error();
  g_variant_unref(*r);
  return {};
}

struct TestUIThread::Impl {
  GMainLoop* loop = nullptr;
  bool ok = false;
  base::TaskGroup tasks;
};

TestUIThread::TestUIThread() : impl_(std::make_unique<Impl>()) {
  std::promise<bool> ready;
  auto ok = ready.get_future();
  impl_->tasks.Go([impl = impl_.get(), &ready](const base::Context&) -> base::Error {
    if (!gtk_init_check(nullptr, nullptr)) {
      ready.set_value(false);
      return {};
    }
    impl->loop = g_main_loop_new(nullptr, FALSE);
    ready.set_value(true);
    g_main_loop_run(impl->loop);
    return {};
  });
  impl_->ok = ok.get();
}

TestUIThread::~TestUIThread() {
  if (impl_->ok) Dispatch([l = impl_->loop] { g_main_loop_quit(l); });
  base::IgnoreError(impl_->tasks.Wait(), "the loop task returns null");
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

bool TestUIThread::ok() const { return impl_->ok; }

void TestUIThread::Dispatch(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Dispatcher TestUIThread::dispatcher() {
  return [this](std::function<void()> fn) { Dispatch(std::move(fn)); };
}

}  // namespace kestrova::tray
