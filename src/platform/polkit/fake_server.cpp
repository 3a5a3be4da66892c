#include "platform/polkit/fake_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "platform/busclient/busclient.h"

namespace kestrova::polkit {

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="EnumerateActions">
      <arg type="s" name="locale" direction="in"/>
      <arg type="a(ssssssuuua{ss})" name="action_descriptions" direction="out"/>
    </method>
    <method name="CheckAuthorization">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="action_id" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="s" name="cancellation_id" direction="in"/>
      <arg type="(bba{ss})" name="result" direction="out"/>
    </method>
    <method name="CancelCheckAuthorization">
      <arg type="s" name="cancellation_id" direction="in"/>
    </method>
  </interface>
</node>)xml";

}  // namespace

struct FakeAuthorityServer::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::unique_ptr<base::TaskGroup> tasks;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> actions;
  Answer answer = Answer::kAuthorized;
  std::vector<Check> checks;
  std::vector<std::string> cancels;
  std::map<std::string, GDBusMethodInvocation*> held;  // by cancellation id

  void Call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string m = method;
    if (m == "EnumerateActions") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssssssuuua{ss})"));
      std::vector<std::string> known;
      {
        std::lock_guard lock(mu);
        known = actions;
      }
      for (const auto& a : known) {
        GVariantBuilder annotations;
        g_variant_builder_init(&annotations, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "(ssssssuuua{ss})", a.c_str(), "description", "message", "", "",
                              "", 0u, 0u, 2u, &annotations);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ssssssuuua{ss}))", &b));
      return;
    }
    if (m == "CheckAuthorization") {
      Check c;
      GVariant* subject = nullptr;
      GVariant* details = nullptr;
      const gchar* action = nullptr;
      const gchar* cancelID = nullptr;
      g_variant_get(params, "(@(sa{sv})&s@a{ss}u&s)", &subject, &action, &details, &c.flags,
                    &cancelID);
      const gchar* kind = nullptr;
      GVariant* dict = nullptr;
      g_variant_get(subject, "(&s@a{sv})", &kind, &dict);
      c.subject_kind = kind;
      g_variant_lookup(dict, "pid", "u", &c.pid);
      g_variant_lookup(dict, "start-time", "t", &c.start_time);
      c.action = action;
      c.cancellation_id = cancelID;
      g_variant_unref(dict);
      g_variant_unref(subject);
      g_variant_unref(details);
      Answer a;
      {
        std::lock_guard lock(mu);
        checks.push_back(c);
        a = answer;
        if (a == Answer::kHold) held[c.cancellation_id] = inv;
      }
      cv.notify_all();
      switch (a) {
        case Answer::kAuthorized:
        case Answer::kDenied: {
          GVariantBuilder extra;
          g_variant_builder_init(&extra, G_VARIANT_TYPE("a{ss}"));
          g_variant_builder_add(&extra, "{ss}", "polkit.dismissed",
                                a == Answer::kDenied ? "true" : "");
          g_dbus_method_invocation_return_value(
              inv, g_variant_new("((bba{ss}))", a == Answer::kAuthorized, FALSE, &extra));
          break;
        }
        case Answer::kError:
          g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.PolicyKit1.Error.Failed",
                                                     "scripted failure");
          break;
        case Answer::kHold:
          break;
      }
      return;
    }
    if (m == "CancelCheckAuthorization") {
      const gchar* id = nullptr;
      g_variant_get(params, "(&s)", &id);
      GDBusMethodInvocation* pending = nullptr;
      {
        std::lock_guard lock(mu);
        cancels.emplace_back(id);
        auto it = held.find(id);
        if (it != held.end()) {
          pending = it->second;
          held.erase(it);
        }
      }
      cv.notify_all();
      if (pending) {
        g_dbus_method_invocation_return_dbus_error(
            pending, "org.freedesktop.PolicyKit1.Error.Cancelled", "the check was withdrawn");
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }
};

namespace {

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  static_cast<FakeAuthorityServer::Impl*>(data)->Call(method, params, inv);
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

base::Result<std::unique_ptr<FakeAuthorityServer>> FakeAuthorityServer::Start(
    std::string_view address) {
  auto impl = std::make_unique<Impl>();
  GError* err = nullptr;
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (!impl->node) {
    std::string why = err->message;
    g_error_free(err);
    return base::Fail(base::Errorf("fake authority: %s", why));
  }
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // The object's calls are dispatched in the context that is the thread's default while it is
  // registered: the server's own.
  g_main_context_push_thread_default(impl->context);
  impl->conn = busclient::ConnectAt(std::string(address), &err).release();
  if (impl->conn) {
    impl->registration = g_dbus_connection_register_object(
        impl->conn, "/org/freedesktop/PolicyKit1/Authority", impl->node->interfaces[0], &kVTable,
        impl.get(), nullptr, &err);
  }
  g_main_context_pop_thread_default(impl->context);
  std::unique_ptr<FakeAuthorityServer> srv(new FakeAuthorityServer(std::move(impl)));
  if (!srv->impl_->conn || srv->impl_->registration == 0) {
    std::string why = err && err->message ? err->message : "unknown";
    if (err) g_error_free(err);
    return base::Fail(base::Errorf("fake authority: %s", why));
  }
  srv->impl_->tasks = std::make_unique<base::TaskGroup>();
  GMainLoop* loop = srv->impl_->loop;
  srv->impl_->tasks->Go([loop](const base::Context&) {
    g_main_loop_run(loop);
    return base::Error{};
  });
  return srv;
}

FakeAuthorityServer::FakeAuthorityServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeAuthorityServer::~FakeAuthorityServer() {
  if (impl_->tasks) {
    // Quit once the loop runs, so a quit that comes before the loop started is not lost.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
    base::IgnoreError(impl_->tasks->Wait(), "the loop task returns no error");
  }
  for (auto& [id, inv] : impl_->held) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                               "server closed");
  }
  if (impl_->conn) {
    if (impl_->registration) g_dbus_connection_unregister_object(impl_->conn, impl_->registration);
    g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
    g_dbus_connection_close_sync(impl_->conn, nullptr, nullptr);
    g_object_unref(impl_->conn);
  }
  // Sources the connection left in the context are dispatched once more before it goes.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::string FakeAuthorityServer::BusName() const {
  return g_dbus_connection_get_unique_name(impl_->conn);
}

void FakeAuthorityServer::SetActions(std::vector<std::string> actions) {
  std::lock_guard lock(impl_->mu);
  impl_->actions = std::move(actions);
}

void FakeAuthorityServer::SetAnswer(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = a;
}

std::vector<FakeAuthorityServer::Check> FakeAuthorityServer::Checks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->checks;
}

std::vector<std::string> FakeAuthorityServer::Cancels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cancels;
}

bool FakeAuthorityServer::WaitForChecks(size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->checks.size() >= n; });
}

}  // namespace kestrova::polkit
