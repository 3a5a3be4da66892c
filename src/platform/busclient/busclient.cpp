#include "platform/busclient/busclient.h"

namespace kestrova::busclient {

ConnPtr ConnectAt(const std::string& address, GError** err, GCancellable* cancel) {
  return ConnPtr(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, err));
}

ConnPtr Connect(const std::string& address, GError** err, GCancellable* cancel) {
  if (address.empty()) return ConnPtr(g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancel, err));
  return ConnectAt(address, err, cancel);
}

}  // namespace kestrova::busclient
