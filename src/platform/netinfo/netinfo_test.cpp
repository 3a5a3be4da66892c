// The real sources on the test's private session bus: absent services, then firewalld and
// NetworkManager doubles served there.
#include "platform/netinfo/netinfo.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/task.h"
#include "platform/busclient/busclient.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::netinfo {
namespace {

std::string SessionBus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a == nullptr ? "" : a;
}

TEST(NetinfoTest, NoBusMeansNoFirewalld) {
  auto src = SystemSources("unix:path=/nonexistent/kestrova-test-bus");
  EXPECT_THAT(src->FirewalldZoneTarget(base::Context::Background(), "public"),
              testing::IsError(ErrUnavailable));
}

TEST(NetinfoTest, ACancelledContextEndsTheQuery) {
  auto src = SystemSources(SessionBus());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = src->FirewalldDefaultZone(ctx);
  EXPECT_FALSE(r.has_value());
}

// firewalld and NetworkManager as the sources see them, served on the test bus: one active
// connection with the devices eth0 and wlan0; eth0 in "home" (target "ACCEPT"), wlan0 in no
// zone, the default zone "public". A zone named "hang" never answers.
constexpr const char* kServiceXML = R"(<node>
  <interface name="org.fedoraproject.FirewallD1">
    <method name="getDefaultZone"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.fedoraproject.FirewallD1.zone">
    <method name="getZoneOfInterface"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="getZoneSettings2"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.NetworkManager">
    <property name="ActiveConnections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Connection.Active">
    <property name="Devices" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.NetworkManager.Device">
    <property name="Interface" type="s" access="read"/>
  </interface>
</node>)";

class FakeServices {
 public:
  FakeServices() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    node_ = g_dbus_node_info_new_for_xml(kServiceXML, nullptr);
    g_main_context_push_thread_default(context_);
    conn_ = busclient::ConnectAt(SessionBus(), nullptr).release();
    static const GDBusInterfaceVTable vtable = {
        &FakeServices::OnCall, &FakeServices::OnGet, nullptr, {}};
    auto reg = [&](const char* path, int iface) {
      ids_.push_back(g_dbus_connection_register_object(conn_, path, node_->interfaces[iface],
                                                       &vtable, this, nullptr, nullptr));
    };
    reg("/org/fedoraproject/FirewallD1", 0);
    reg("/org/fedoraproject/FirewallD1", 1);
    reg("/org/freedesktop/NetworkManager", 2);
    reg("/org/freedesktop/NetworkManager/ActiveConnection/1", 3);
    reg("/org/freedesktop/NetworkManager/Devices/1", 4);
    reg("/org/freedesktop/NetworkManager/Devices/2", 4);
    g_main_context_pop_thread_default(context_);
    for (const char* name : {"org.fedoraproject.FirewallD1", "org.freedesktop.NetworkManager"}) {
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    tasks_.Go([this](const base::Context&) -> base::Error {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
      return {};
    });
  }
  ~FakeServices() {
    g_main_loop_quit(loop_);
    base::IgnoreError(tasks_.Wait(), "the loop returns null");
    for (guint id : ids_) g_dbus_connection_unregister_object(conn_, id);
    for (GDBusMethodInvocation* inv : held_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.test.Gone", "gone");
    }
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Waits until a call is held unanswered.
  void WaitHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_.empty(); });
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<FakeServices*>(data);
    const char* arg = nullptr;
    if (g_strcmp0(method, "getDefaultZone") == 0) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", "public"));
      return;
    }
    g_variant_get(params, "(&s)", &arg);
    if (g_strcmp0(method, "getZoneOfInterface") == 0) {
      const char* zone = g_strcmp0(arg, "eth0") == 0 ? "home" : "";
      g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", zone));
      return;
    }
    if (g_strcmp0(arg, "hang") == 0) {
      std::lock_guard l(self->mu_);
      self->held_.push_back(inv);
      self->cv_.notify_all();
      return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "target",
                          g_variant_new_string(g_strcmp0(arg, "home") == 0 ? "ACCEPT" : "default"));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                         const gchar* prop, GError**, gpointer) {
    if (g_strcmp0(prop, "ActiveConnections") == 0) {
      const char* conns[] = {"/org/freedesktop/NetworkManager/ActiveConnection/1"};
      return g_variant_new_objv(conns, 1);
    }
    if (g_strcmp0(prop, "Devices") == 0) {
      const char* devs[] = {"/org/freedesktop/NetworkManager/Devices/1",
                            "/org/freedesktop/NetworkManager/Devices/2"};
      return g_variant_new_objv(devs, 2);
    }
    return g_variant_new_string(g_str_has_suffix(path, "/1") ? "eth0" : "wlan0");
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusNodeInfo* node_;
  GDBusConnection* conn_;
  std::vector<guint> ids_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GDBusMethodInvocation*> held_;
  base::TaskGroup tasks_;
};

// One test, so that no other test of this program sees the services come and go.
TEST(NetinfoTest, ReadsFirewalldAndNetworkManagerOverTheBus) {
  ASSERT_FALSE(SessionBus().empty());
  const auto bg = base::Context::Background();
  {
    // Neither is on the bus yet: firewalld is unavailable and the kernel's list takes over.
    auto src = SystemSources(SessionBus());
    EXPECT_THAT(src->FirewalldDefaultZone(bg), testing::IsError(ErrUnavailable));
    auto ifaces = src->ActiveInterfaces(bg);
    ASSERT_OK(ifaces);
    EXPECT_THAT(*ifaces, ::testing::Not(::testing::Contains("lo")));
  }
  FakeServices services;
  auto src = SystemSources(SessionBus());
  EXPECT_THAT(src->ActiveInterfaces(bg),
              testing::HoldsValue(std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_THAT(src->FirewalldDefaultZone(bg), testing::HoldsValue(std::string("public")));
  EXPECT_THAT(src->FirewalldZoneOf(bg, "eth0"), testing::HoldsValue(std::string("home")));
  EXPECT_THAT(src->FirewalldZoneOf(bg, "wlan0"), testing::HoldsValue(std::string("")));
  EXPECT_THAT(src->FirewalldZoneTarget(bg, "home"), testing::HoldsValue(std::string("ACCEPT")));
  EXPECT_THAT(src->FirewalldZoneTarget(bg, "public"), testing::HoldsValue(std::string("default")));

  // A query that gets no answer ends with its context.
  auto [ctx, cancel] = base::WithCancel(bg);
  base::TaskGroup g;
  g.Go([&, c = cancel](const base::Context&) -> base::Error {
    services.WaitHeld();
    c();
    return {};
  });
  EXPECT_THAT(src->FirewalldZoneTarget(ctx, "hang"), testing::IsError(base::Canceled));
  ASSERT_OK(g.Wait());
}

TEST(NetinfoTest, ReadFile) {
  testing::TempDir dir;
  auto src = SystemSources(SessionBus());
  EXPECT_THAT(src->ReadFile(dir.path() / "missing"), testing::IsError(ErrUnavailable));
  std::ofstream(dir.path() / "ufw.conf") << "ENABLED=yes\n";
  EXPECT_THAT(src->ReadFile(dir.path() / "ufw.conf"),
              testing::HoldsValue(std::string("ENABLED=yes\n")));
  std::ofstream(dir.path() / "big") << std::string((1 << 20) + 1, 'x');
  EXPECT_FALSE(src->ReadFile(dir.path() / "big").has_value());
}

}  // namespace
}  // namespace kestrova::netinfo
