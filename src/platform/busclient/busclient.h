// The one way this program reaches a D-Bus message bus as a client: the system bus, or the bus
// at an address a test gives instead of it.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace kestrova::busclient {

struct connUnref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using ConnPtr = std::unique_ptr<GDBusConnection, connUnref>;

// A connection of the caller's own to the bus at address, authenticated as a client and
// registered with the bus (it has a unique name and can call other names). Null with *err set
// when the bus cannot be reached or the address is not one (an empty one included); cancel (may
// be null) ends the wait for the bus early.
ConnPtr ConnectAt(const std::string& address, GError** err, GCancellable* cancel = nullptr);

// Empty address: the process's shared system bus connection, which its holders never close.
// Otherwise ConnectAt(address).
ConnPtr Connect(const std::string& address, GError** err, GCancellable* cancel = nullptr);

}  // namespace kestrova::busclient
