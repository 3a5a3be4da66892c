// The service through which the pages install and uninstall the program: the setup window (a
// process started with "--install" or "--uninstall" showing only "/main.html?window=setup")
// and the install card of the main page, which a portable copy shows to offer installing
// itself.
//
// A per-user installation is deployed in this process. A per-machine installation or
// uninstallation is handed to an elevated copy of this executable through the administrator
// prompt; that copy runs as root and never writes into a user's home, so what belongs to the
// user who asked (the autostart entry, and for the machine scope the desktop entry, since
// there is no desktop shared by all users) is done here after the elevated step. After a
// successful install the installed copy is started with "--wait-pid <this pid>" and this
// process quits, so that the program continues from its installed place.
//
// Every internal error is logged at warning level under a short operation name with "err",
// and the page receives only a short code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "desktop/install/layout.h"
#include "desktop/install/system.h"
#include "platform/process/process.h"
#include "platform/webview/webview.h"

namespace kestrova::install {

// The name pages call the service's methods under, after webview::kModulePath.
inline constexpr std::string_view kServiceName = "/internal/desktop/install.Service";
// How long an elevated run may take, the administrator prompt included.
inline constexpr base::Duration kElevatedTimeout = base::seconds(600);

// Where a Service runs: inside the desktop program, or in the setup window.
using Mode = std::string;
inline constexpr std::string_view ModeApp = "app";
inline constexpr std::string_view ModeInstall = "install";
inline constexpr std::string_view ModeUninstall = "uninstall";

// What a running copy is: a scope's installed executable, or neither.
inline constexpr std::string_view RunningPortable = "portable";

// The answers of Install and Uninstall.
inline constexpr std::string_view CodeOK = "ok";
inline constexpr std::string_view CodeCancelled = "cancelled";  // the prompt was refused
inline constexpr std::string_view CodeBusy = "busy";
inline constexpr std::string_view CodeFailed = "failed";  // details are in the log
inline constexpr std::string_view CodeNotInstalled = "not_installed";
inline constexpr std::string_view CodeRefused = "refused";  // not an operation of this mode

inline const base::Error ErrCloseInApp =
    base::Error::New("install: Close is for the install windows");
inline const base::Error ErrBadArguments = base::Error::New("install: bad arguments");

struct ServiceConfig {
  install::Mode Mode;
  install::Env Env;
  std::string Self;     // path of the running executable
  std::string Version;  // the running program's version
  System Sys;
  std::shared_ptr<process::Elevator> Elevator;  // may be null
  std::shared_ptr<process::Launcher> Launcher;  // may be null
  int64_t PID = 0;                              // this process's id
  std::function<bool()> Busy;                   // may be absent: never busy
  std::function<void()> Quit;                   // may be absent
  std::function<std::string()> Language;        // the system's language tag; may be absent
  std::optional<base::Logger> Logger;           // absent: the process's default log
};

// What GetState answers; JSON members in declaration order.
struct State {
  std::string mode;
  // "machine" or "user" when the running executable is that scope's installed copy, else
  // "portable".
  std::string running_from;
  bool installed_machine = false;
  bool installed_user = false;
  // The main page should offer installing: mode "app", running from "portable", and
  // neither installation present.
  bool offer = false;
  std::string version;

  std::string JSON() const;
  friend bool operator==(const State&, const State&) = default;
};

// The argument of Install.
struct Request {
  std::string scope;  // "machine" or "user"
  bool desktop_shortcut = false;
  bool autostart = false;
};

struct Result {
  std::string code;
  std::string JSON() const;
};

class Service {
 public:
  explicit Service(ServiceConfig cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the disk and the registry afresh on every call; takes no lock.
  State GetState() const;
  // The system's language tag, or empty without a Language function.
  std::string GetSystemLanguage() const;
  // "refused" in mode "uninstall"; "busy" when Busy answers true or another Install or
  // Uninstall runs (never waits for it); else installs in scope and answers "ok",
  // "cancelled" or "failed". After "ok" in modes "app" and "install", a copy that is not the
  // installed one starts the installed copy and quits.
  Result Install(const Request& req);
  // "refused" outside mode "uninstall"; "busy" while another Install or Uninstall runs;
  // "not_installed" for a copy that is not an installed one; else removes the running
  // installation (and the user's data unless keepData) and answers "ok", "cancelled" or
  // "failed". Does not quit: the page shows the result and the user closes the window.
  Result Uninstall(bool keepData);
  // ErrCloseInApp in mode "app"; otherwise calls Quit.
  base::Error Close();

 private:
  // Logs op at warning level with err and answers "failed".
  Result fail(std::string_view op, const base::Error& err) const;
  // The desktop entry of a machine installation, in the user's own desktop folder.
  void machineDesktopEntry(const Layout& layout, bool wanted) const;

  ServiceConfig cfg_;
  base::Logger log_;
  std::mutex mu_;  // one Install or Uninstall at a time, taken without waiting
};

std::shared_ptr<Service> NewService(ServiceConfig cfg);

// The service's page methods GetState, GetSystemLanguage, Install, Uninstall and Close under
// kServiceName. Arguments that do not fit a method fail the call with ErrBadArguments.
webview::Service PageService(std::shared_ptr<Service> svc);

namespace internal {
// The Install argument as the page sends it ([{"scope":..,"desktop_shortcut":..,
// "autostart":..}]): member names match without regard to letter case, unknown members and
// null are ignored, a member of the wrong type fails.
base::Result<Request> parseRequest(std::string_view args);
}  // namespace internal

}  // namespace kestrova::install
