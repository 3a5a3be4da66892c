#include "platform/polkit/polkit.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "platform/busclient/busclient.h"

namespace kestrova::polkit {

namespace {

constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;
constexpr int kCancelTimeoutMs = 5000;
constexpr int kQueryTimeoutMs = 25000;

struct gerrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, gerrorFree>;
struct objectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct variantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, variantUnref>;

// Errors that mean there is nobody to ask.
bool unavailable(const GError* e) {
  // Anything but an answer of the far side: no bus, connection refused or closed.
  if (!g_dbus_error_is_remote_error(e)) return e->domain == G_IO_ERROR;
  gchar* name = g_dbus_error_get_remote_error(e);
  const std::string n = name ? name : "";
  g_free(name);
  return n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         n == "org.freedesktop.DBus.Error.UnknownObject" ||
         n == "org.freedesktop.DBus.Error.UnknownMethod" ||
         n == "org.freedesktop.DBus.Error.NoServer" ||
         n == "org.freedesktop.DBus.Error.Disconnected";
}

base::Error fromGError(std::string_view op, GError* raw) {
  GErrorPtr e(raw);
  const std::string text = e->message ? e->message : "unknown error";
  if (unavailable(e.get()))
    return base::Errorf("%w: %s: %s", ErrUnavailable, std::string(op), text);
  return base::Errorf("polkit: %s: %s", std::string(op), text);
}

// The process start time in clock ticks since boot, as the authority identifies processes.
base::Result<uint64_t> startTime() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return base::Fail(base::Error::New("polkit: unreadable /proc/self/stat"));
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // After the command come the state (field 3) and the rest; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return base::Fail(base::Error::New("polkit: short /proc/self/stat"));
  }
  try {
    return static_cast<uint64_t>(std::stoull(field));
  } catch (...) {
    return base::Fail(base::Error::New("polkit: bad start time in /proc/self/stat"));
  }
}

class busAuthority final : public Authority {
 public:
  busAuthority(std::string address, std::string destination)
      : address_(std::move(address)), destination_(std::move(destination)) {}

  base::Result<bool> KnowsAction(const base::Context& ctx, std::string_view action_id) override {
    auto conn = connect();
    if (!conn) return base::Fail(conn.error());
    GError* err = nullptr;
    GCancellable* cancel = g_cancellable_new();
    std::unique_ptr<GCancellable, objectUnref> cancelOwner(cancel);
    base::OnDoneGuard onDone(ctx, [cancel] { g_cancellable_cancel(cancel); });
    VariantPtr ret(g_dbus_connection_call_sync(
        conn->get(), destination_.c_str(), kPath, kInterface, "EnumerateActions",
        g_variant_new("(s)", ""), G_VARIANT_TYPE("(a(ssssssuuua{ss}))"), G_DBUS_CALL_FLAGS_NONE,
        kQueryTimeoutMs, cancel, &err));
    onDone.Stop();
    if (ctx.Done()) {
      if (err) g_error_free(err);
      return base::Fail(ctx.Err());
    }
    if (!ret) return base::Fail(fromGError("EnumerateActions", err));
    VariantPtr list(g_variant_get_child_value(ret.get(), 0));
    const gsize n = g_variant_n_children(list.get());
    for (gsize i = 0; i < n; ++i) {
      VariantPtr action(g_variant_get_child_value(list.get(), i));
      const gchar* id = nullptr;
      g_variant_get_child(action.get(), 0, "&s", &id);
      if (id != nullptr && action_id == id) return true;
    }
    return false;
  }

  base::Result<bool> CheckAuthorization(const base::Context& ctx,
                                        std::string_view action_id) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto start = startTime();
    if (!start) return base::Fail(start.error());
    auto conn = connect();
    if (!conn) return base::Fail(conn.error());
    const std::string action(action_id);
    std::string cancelID = "kestrova-";
    for (uint8_t b : base::RandomBytes(16)) cancelID += base::Sprintf("%02x", static_cast<int>(b));

    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "pid",
                          g_variant_new_uint32(static_cast<uint32_t>(getpid())));
    g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(*start));
    g_variant_builder_add(&subject, "{sv}", "uid",
                          g_variant_new_int32(static_cast<int32_t>(getuid())));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    GVariant* params = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action.c_str(),
                                     &details, kAllowUserInteraction, cancelID.c_str());

    GCancellable* cancel = g_cancellable_new();
    std::unique_ptr<GCancellable, objectUnref> cancelOwner(cancel);
    base::OnDoneGuard onDone(ctx, [cancel] { g_cancellable_cancel(cancel); });
    GError* err = nullptr;
    // No time limit: the user may take a while to answer the prompt; ctx bounds the wait.
    VariantPtr ret(g_dbus_connection_call_sync(
        conn->get(), destination_.c_str(), kPath, kInterface, "CheckAuthorization", params,
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel, &err));
    onDone.Stop();
    if (ctx.Done()) {
      if (err) g_error_free(err);
      // Withdraw the check so that the authority closes its prompt.
      GError* cerr = nullptr;
      VariantPtr cret(g_dbus_connection_call_sync(
          conn->get(), destination_.c_str(), kPath, kInterface, "CancelCheckAuthorization",
          g_variant_new("(s)", cancelID.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCancelTimeoutMs,
          nullptr, &cerr));
      if (cerr) g_error_free(cerr);
      return base::Fail(ctx.Err());
    }
    if (!ret) return base::Fail(fromGError("CheckAuthorization", err));
    gboolean authorized = FALSE, challenge = FALSE;
    GVariant* extra = nullptr;
    g_variant_get(ret.get(), "((bb@a{ss}))", &authorized, &challenge, &extra);
    if (extra) g_variant_unref(extra);
    return authorized != FALSE;
  }

 private:
  base::Result<busclient::ConnPtr> connect() const {
    GError* err = nullptr;
    busclient::ConnPtr c = busclient::Connect(address_, &err);
    if (c == nullptr) {
      GErrorPtr e(err);
      return base::Fail(base::Errorf("%w: connect: %s", ErrUnavailable,
                                     std::string(e && e->message ? e->message : "no bus")));
    }
    return c;
  }

  const std::string address_;
  const std::string destination_;
};

}  // namespace

std::shared_ptr<Authority> SystemAuthority() {
  return std::make_shared<busAuthority>("", std::string(kSystemAuthority));
}

std::shared_ptr<Authority> BusAuthority(std::string address, std::string destination) {
  return std::make_shared<busAuthority>(std::move(address), std::move(destination));
}

}  // namespace kestrova::polkit
