#include "platform/netinfo/netinfo.h"

#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "base/format.h"
#include "platform/busclient/busclient.h"

namespace kestrova::netinfo {
namespace {

constexpr const char* kNMName = "org.freedesktop.NetworkManager";
constexpr const char* kFWName = "org.fedoraproject.FirewallD1";
constexpr const char* kFWPath = "/org/fedoraproject/FirewallD1";
constexpr int kCallTimeoutMs = 20000;

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

// A GCancellable cancelled when ctx ends, for the length of one call.
class CallCancel {
 public:
  explicit CallCancel(const base::Context& ctx)
      : c_(g_cancellable_new()), guard_(ctx, [c = c_] { g_cancellable_cancel(c); }) {}
  ~CallCancel() {
    guard_.Stop();
    g_object_unref(c_);
  }
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  base::OnDoneGuard guard_;
};

class SystemSourcesImpl final : public Sources {
 public:
  explicit SystemSourcesImpl(std::string address) : address_(std::move(address)) {}

  base::Result<std::vector<std::string>> ActiveInterfaces(const base::Context& ctx) override {
    auto nm = NMInterfaces(ctx);
    if (nm.has_value()) return nm;
    if (ctx.Done()) return base::Fail(ctx.Err());
    return KernelInterfaces();
  }

  base::Result<std::string> FirewalldDefaultZone(const base::Context& ctx) override {
    auto r = Call(ctx, kFWName, kFWPath, kFWName, "getDefaultZone", nullptr, "(s)");
    if (!r.has_value()) return base::Fail(r.error());
    const char* s = nullptr;
    g_variant_get(r->get(), "(&s)", &s);
    return std::string(s);
  }

  base::Result<std::string> FirewalldZoneOf(const base::Context& ctx,
                                            const std::string& iface) override {
    auto r = Call(ctx, kFWName, kFWPath, "org.fedoraproject.FirewallD1.zone", "getZoneOfInterface",
                  g_variant_new("(s)", iface.c_str()), "(s)");
    if (!r.has_value()) return base::Fail(r.error());
    const char* s = nullptr;
    g_variant_get(r->get(), "(&s)", &s);
    return std::string(s);
  }

  base::Result<std::string> FirewalldZoneTarget(const base::Context& ctx,
                                                const std::string& zone) override {
    auto r = Call(ctx, kFWName, kFWPath, "org.fedoraproject.FirewallD1.zone", "getZoneSettings2",
                  g_variant_new("(s)", zone.c_str()), "(a{sv})");
    if (!r.has_value()) return base::Fail(r.error());
    VariantPtr dict(g_variant_get_child_value(r->get(), 0));
    const char* target = nullptr;
    if (!g_variant_lookup(dict.get(), "target", "&s", &target)) return std::string("default");
    return std::string(target);
  }

  base::Result<std::string> ReadFile(const std::filesystem::path& path) override {
    constexpr std::streamsize kMax = 1 << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) return base::Fail(ErrUnavailable);
      return base::Fail(base::Errorf("netinfo: read %s: cannot open", path.string()));
    }
    std::string out(static_cast<size_t>(kMax) + 1, '\0');
    in.read(out.data(), kMax + 1);
    out.resize(static_cast<size_t>(in.gcount()));
    if (out.size() > static_cast<size_t>(kMax)) {
      return base::Fail(base::Errorf("netinfo: read %s: larger than %d bytes", path.string(),
                                     static_cast<int>(kMax)));
    }
    return out;
  }

 private:
  base::Result<GDBusConnection*> Bus(const base::Context& ctx) {
    std::lock_guard l(mu_);
    if (bus_ != nullptr) return bus_.get();
    CallCancel cancel(ctx);
    GError* err = nullptr;
    busclient::ConnPtr c = busclient::Connect(address_, &err, cancel.get());
    if (c == nullptr) {
      std::string msg = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      // Without a bus none of its services can be running.
      return base::Fail(base::Errorf("netinfo: system bus: %s: %w", msg, ErrUnavailable));
    }
    // A dropped connection must not end the process.
    g_dbus_connection_set_exit_on_close(c.get(), FALSE);
    bus_ = std::move(c);
    return bus_.get();
  }

  base::Result<VariantPtr> Call(const base::Context& ctx, const char* name, const char* path,
                                const char* iface, const char* method, GVariant* args,
                                const char* reply_type) {
    auto bus = Bus(ctx);
    if (!bus.has_value()) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return base::Fail(bus.error());
    }
    CallCancel cancel(ctx);
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        *bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel.get(), &err);
    if (r == nullptr) {
      const bool absent =
          err != nullptr && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
      std::string msg = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (absent) return base::Fail(ErrUnavailable);
      return base::Fail(base::Errorf("netinfo: %s.%s: %s", iface, method, msg));
    }
    return VariantPtr(r);
  }

  base::Result<VariantPtr> Property(const base::Context& ctx, const char* path, const char* iface,
                                    const char* prop) {
    auto r = Call(ctx, kNMName, path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", iface, prop), "(v)");
    if (!r.has_value()) return base::Fail(r.error());
    GVariant* inner = nullptr;
    g_variant_get(r->get(), "(v)", &inner);
    return VariantPtr(inner);
  }

  static std::vector<std::string> Paths(GVariant* ao) {
    std::vector<std::string> out;
    if (!g_variant_is_of_type(ao, G_VARIANT_TYPE("ao"))) return out;
    GVariantIter it;
    g_variant_iter_init(&it, ao);
    const char* p = nullptr;
    while (g_variant_iter_next(&it, "&o", &p)) out.emplace_back(p);
    return out;
  }

  base::Result<std::vector<std::string>> NMInterfaces(const base::Context& ctx) {
    auto conns = Property(ctx, "/org/freedesktop/NetworkManager", kNMName, "ActiveConnections");
    if (!conns.has_value()) return base::Fail(conns.error());
    std::set<std::string> names;
    for (const auto& conn : Paths(conns->get())) {
      auto devs = Property(ctx, conn.c_str(), "org.freedesktop.NetworkManager.Connection.Active",
                           "Devices");
      if (!devs.has_value()) return base::Fail(devs.error());
      for (const auto& dev : Paths(devs->get())) {
        auto name =
            Property(ctx, dev.c_str(), "org.freedesktop.NetworkManager.Device", "Interface");
        if (!name.has_value()) return base::Fail(name.error());
        if (!g_variant_is_of_type(name->get(), G_VARIANT_TYPE_STRING)) continue;
        std::string n = g_variant_get_string(name->get(), nullptr);
        if (!n.empty() && n != "lo") names.insert(std::move(n));
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  static base::Result<std::vector<std::string>> KernelInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return base::Fail(base::Error::FromErrno(errno, "getifaddrs"));
    std::set<std::string> names;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      names.insert(a->ifa_name);
    }
    freeifaddrs(list);
    return std::vector<std::string>(names.begin(), names.end());
  }

  const std::string address_;
  std::mutex mu_;
  busclient::ConnPtr bus_;
};

}  // namespace

std::unique_ptr<Sources> SystemSources(std::string bus_address) {
  return std::make_unique<SystemSourcesImpl>(std::move(bus_address));
}

}  // namespace kestrova::netinfo
