#include "platform/busclient/busclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kestrova::busclient {
namespace {

// A bus given by address answers as a bus client would need it: registered, so that it can
// be called back and call other names.
TEST(Connect, JoinsTheBusAtAnAddress) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(addr, nullptr) << "the dbus fixture sets DBUS_SESSION_BUS_ADDRESS";
  GError* err = nullptr;
  ConnPtr conn = Connect(addr, &err);
  ASSERT_NE(conn, nullptr) << (err ? err->message : "");
  const gchar* unique = g_dbus_connection_get_unique_name(conn.get());
  ASSERT_NE(unique, nullptr);
  EXPECT_EQ(unique[0], ':');
  EXPECT_TRUE(g_dbus_connection_close_sync(conn.get(), nullptr, nullptr));
}

// Where there is no bus the answer is an error at once, never a wait; an address left empty
// never falls back to a bus of the system's choosing.
TEST(Connect, AnAddressWithoutABusIsAnError) {
  for (const std::string addr :
       {"unix:path=/nonexistent/kestrova-bus", "tcp:host=127.0.0.1,port=1", "not an address", ""}) {
    SCOPED_TRACE(addr);
    GError* err = nullptr;
    ConnPtr conn = ConnectAt(addr, &err);
    EXPECT_EQ(conn, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->domain, G_IO_ERROR);
    g_error_free(err);
  }
}

}  // namespace
}  // namespace kestrova::busclient
