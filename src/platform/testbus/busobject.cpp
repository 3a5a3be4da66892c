#include "platform/testbus/busobject.h"

#include "platform/busclient/busclient.h"

namespace kestrova::testbus {

namespace {

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  (*static_cast<BusObject::Handler*>(data))(method, params, inv);
}

constexpr GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {nullptr}};

}  // namespace

BusObject::BusObject(const std::string& address, const char* introspection, const char* path,
                     Handler handler)
    : handler_(std::move(handler)) {
  GError* err = nullptr;
  node_ = g_dbus_node_info_new_for_xml(introspection, &err);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The object's calls are dispatched in the context that is the thread's default while it is
  // registered: its own.
  g_main_context_push_thread_default(context_);
  if (node_ != nullptr) {
    conn_ = busclient::ConnectAt(address, &err).release();
  }
  if (conn_ != nullptr) {
    reg_ = g_dbus_connection_register_object(conn_, path, node_->interfaces[0], &kVTable, &handler_,
                                             nullptr, &err);
  }
  g_main_context_pop_thread_default(context_);
  if (err != nullptr) {
    failure_ = err->message;
    g_error_free(err);
  }
  tasks_.Go([this](const base::Context&) {
    g_main_loop_run(loop_);
    return base::Error{};
  });
}

BusObject::~BusObject() {
  // Quit once the loop runs, so a quit that comes before the loop started is not lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  base::IgnoreError(tasks_.Wait(), "the loop task returns no error");
  if (conn_ != nullptr) {
    if (reg_ != 0) g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  // Sources the connection left in the context are dispatched once more before it goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

}  // namespace kestrova::testbus
