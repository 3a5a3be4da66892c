#include "platform/x11/hostaccess.h"

#include <X11/Xauth.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace kestrova::x11 {
namespace {

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::string_view kLocalUser = "localuser";
// Authority-file families: a local connection (its address the host name) and any address.
constexpr unsigned short kFamilyLocal = 256;
constexpr unsigned short kFamilyWild = 65535;
// The longest account name the server is asked about.
constexpr size_t kMaxAccount = 255;

// The cookie, wiped when it goes.
struct cookie {
  std::string data;
  ~cookie() { explicit_bzero(data.data(), data.size()); }
};

std::string displayName(const DisplayAuth& d) {
  if (!d.display.empty()) return d.display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// The display number of a name like ":7", "unix:7.0" or "host:7".
std::string displayNumber(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view n = name.substr(colon + 1);
  return std::string(n.substr(0, n.find('.')));
}

std::string_view field(const char* p, unsigned short n) { return {p, n}; }

base::Result<std::unique_ptr<cookie>> readCookie(const std::filesystem::path& file,
                                                 const std::string& display) {
  std::FILE* f = std::fopen(file.c_str(), "rbe");
  if (f == nullptr) {
    return base::Fail(
        base::Errorf("x11: read %s: %w", file.string(), base::Error::FromErrno(errno, "open")));
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string number = displayNumber(display);
  auto out = std::make_unique<cookie>();
  bool found = false;
  while (Xauth* a = XauReadAuth(f)) {
    const bool ours = (a->family == kFamilyWild ||
                       (a->family == kFamilyLocal &&
                        field(a->address, a->address_length) == std::string_view(host))) &&
                      !number.empty() && field(a->number, a->number_length) == number &&
                      field(a->name, a->name_length) == kCookieName;
    if (ours && !found) {
      out->data.assign(a->data, a->data_length);
      found = true;
    }
    explicit_bzero(a->data, a->data_length);
    XauDisposeAuth(a);
  }
  std::fclose(f);
  if (!found) {
    return base::Fail(base::Errorf("x11: no cookie for display %q in %s", display, file.string()));
  }
  return out;
}

std::string connectionError(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "bad display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      return base::Sprintf("connection error %d", code);
  }
}

std::string requestError(int code) {
  switch (code) {
    case 2:
      return "BadValue";
    case 10:
      return "BadAccess";
    case 11:
      return "BadAlloc";
    case 16:
      return "BadLength";
    default:
      return base::Sprintf("X error %d", code);
  }
}

struct disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using conn = std::unique_ptr<xcb_connection_t, disconnect>;

base::Result<conn> open(const DisplayAuth& d) {
  const std::string name = displayName(d);
  xcb_connection_t* c = nullptr;
  if (d.authFile.empty()) {
    c = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
  } else {
    auto k = readCookie(d.authFile, name);
    if (!k) return base::Fail(k.error());
    xcb_auth_info_t auth{};
    auth.namelen = static_cast<int>(kCookieName.size());
    auth.name = const_cast<char*>(kCookieName.data());
    auth.datalen = static_cast<int>((*k)->data.size());
    auth.data = (*k)->data.data();
    c = xcb_connect_to_display_with_auth_info(name.c_str(), &auth, nullptr);
  }
  conn out(c);
  if (int code = xcb_connection_has_error(c); code != 0) {
    return base::Fail(base::Errorf("x11: cannot open display %q: %s", name, connectionError(code)));
  }
  return out;
}

base::Error changeLocalUser(const DisplayAuth& d, std::string_view account, bool allow) {
  if (account.empty() || account.size() > kMaxAccount ||
      account.find('\0') != std::string_view::npos) {
    return base::Errorf("x11: %q is not an account name", account);
  }
  auto c = open(d);
  if (!c) return c.error();
  // The server-interpreted address: its type, a zero byte, then its value.
  std::string address(kLocalUser);
  address.push_back('\0');
  address.append(account);
  xcb_void_cookie_t req = xcb_change_hosts_checked(
      c->get(), allow ? XCB_HOST_MODE_INSERT : XCB_HOST_MODE_DELETE, XCB_FAMILY_SERVER_INTERPRETED,
      static_cast<uint16_t>(address.size()), reinterpret_cast<const uint8_t*>(address.data()));
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> err(xcb_request_check(c->get(), req),
                                                                 &std::free);
  if (err) {
    return base::Errorf("x11: %s %q on display %q: %s", allow ? "allow" : "deny", account,
                        displayName(d), requestError(err->error_code));
  }
  if (int code = xcb_connection_has_error(c->get()); code != 0) {
    return base::Errorf("x11: %s %q on display %q: %s", allow ? "allow" : "deny", account,
                        displayName(d), connectionError(code));
  }
  return {};
}

}  // namespace

base::Error AllowLocalUser(const DisplayAuth& d, std::string_view account) {
  return changeLocalUser(d, account, true);
}

base::Error DenyLocalUser(const DisplayAuth& d, std::string_view account) {
  return changeLocalUser(d, account, false);
}

base::Result<std::vector<std::string>> LocalUsers(const DisplayAuth& d) {
  auto c = open(d);
  if (!c) return base::Fail(c.error());
  xcb_generic_error_t* e = nullptr;
  std::unique_ptr<xcb_list_hosts_reply_t, decltype(&std::free)> reply(
      xcb_list_hosts_reply(c->get(), xcb_list_hosts(c->get()), &e), &std::free);
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> err(e, &std::free);
  if (!reply) {
    return base::Fail(base::Errorf(
        "x11: list hosts of display %q: %s", displayName(d),
        err ? requestError(err->error_code) : connectionError(xcb_connection_has_error(c->get()))));
  }
  std::vector<std::string> out;
  const std::string prefix = std::string(kLocalUser) + '\0';
  for (auto it = xcb_list_hosts_hosts_iterator(reply.get()); it.rem > 0; xcb_host_next(&it)) {
    if (it.data->family != XCB_FAMILY_SERVER_INTERPRETED) continue;
    const std::string_view addr(reinterpret_cast<const char*>(xcb_host_address(it.data)),
                                static_cast<size_t>(xcb_host_address_length(it.data)));
    if (addr.starts_with(prefix)) out.emplace_back(addr.substr(prefix.size()));
  }
  return out;
}

}  // namespace kestrova::x11
