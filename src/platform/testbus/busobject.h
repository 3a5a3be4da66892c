// One object served on a D-Bus bus from a thread of its own: a stand-in for a desktop service in
// tests of the program's D-Bus clients. The handler answers every method call (it must return
// a value or an error on the invocation) on the object's thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "base/task.h"

namespace kestrova::testbus {

class BusObject {
 public:
  using Handler =
      std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* inv)>;
  // Connects to the bus at address and serves introspection's first interface at path.
  BusObject(const std::string& address, const char* introspection, const char* path,
            Handler handler);
  ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Connected and serving; Failure() says why not.
  bool Ready() const { return conn_ != nullptr && reg_ != 0; }
  const std::string& Failure() const { return failure_; }
  // The connection's unique name, for the client to call.
  std::string Name() const { return g_dbus_connection_get_unique_name(conn_); }

 private:
  Handler handler_;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint reg_ = 0;
  std::string failure_;
  base::TaskGroup tasks_;
};

}  // namespace kestrova::testbus
