// The App service: the main page's calls for the edition, the device's identity and status,
// the identity reset, the support edition's keep-ID switch, the inbound-UDP diagnosis, the
// help page, the restart and reconnect remedies, and the tray menu's translated texts. It
// keeps no state of its own beyond the merged tray labels; the rest is delegated.
//
// Page calls arrive on the web-view binding's worker threads, several at once; every method
// may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/app/restart.h"
#include "desktop/app/runtime.h"
#include "desktop/netdiag/netdiag.h"
#include "platform/webview/webview.h"

namespace kestrova::app {

inline const base::Error ErrKeepIDUnavailable =
    base::Error::New("app: keeping the ID is not available");
inline const base::Error ErrHelpUnavailable =
    base::Error::New("app: the help address is not available");
// ErrRestartUnavailable and ErrRetryUnavailable come with the restart hand-over (restart.h).

// The service's name as pages call it: kModulePath + kAppServiceName + "." + method.
inline constexpr std::string_view kAppServiceName = "/internal/desktop/app.App";

inline constexpr std::string_view kEditionFull = "full";
inline constexpr std::string_view kEditionSupport = "support";

// What the App reads of the device runtime.
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  virtual IdentityInfo Identity() = 0;
  // The runtime's errors come back unchanged.
  virtual base::Error ResetIdentity(const base::Context& ctx) = 0;
};
// The device runtime as an identity source (rt must outlive the App).
std::shared_ptr<IdentitySource> RuntimeIdentity(Runtime* rt);

// The restart hand-over's two remedies (the relauncher and the runtime's retry), wired in by
// the process entry.
class Remedies {
 public:
  virtual ~Remedies() = default;
  // Starts a new copy of the program and quits this one.
  virtual base::Error Restart() = 0;
  // Makes the runtime retry at once.
  virtual base::Error RetryConnection() = 0;
};
// The process's remedies: Restart relaunches through relaunch in the given edition (Restart),
// RetryConnection cuts rt's back-off waits short (RetryConnection); with a null rt retrying is
// unavailable. rt must outlive the App.
std::shared_ptr<Remedies> ProcessRemedies(std::string edition, Relauncher relaunch, Runtime* rt);

struct HelpConfig {
  // The service's base address ("https://api.example.com").
  std::string Server;
  // Opens an address in the default browser; unset: no help.
  std::function<base::Error(const std::string& url)> Open;
  // The page's current language tag; may be unset or answer empty.
  std::function<std::string()> Language;
};

// The inbound-UDP diagnosis state and its suggested command (the reason stays here).
struct NetworkDiagnostics {
  std::string InboundUDP;
  std::string Command;
  // {"inbound_udp":..,"command":..}
  std::string ToJSON() const;
};

class App;
using Option = std::function<void(App&)>;

// "support" for exactly that value, otherwise "full".
Option WithEdition(std::string_view edition);
// The support edition's keep-ID choice: its getter and setter.
Option WithKeepID(std::function<bool()> get, std::function<base::Error(bool)> set);
Option WithHelp(HelpConfig help);
Option WithRemedies(std::shared_ptr<Remedies> remedies);
// The inbound-UDP check (default: checkInboundUDP).
Option WithNetworkCheck(std::function<netdiag::Result(const base::Context&)> check);
// The operating system's UI language, used when the page gives none (default: syslang::Tag).
Option WithSystemLanguage(std::function<std::string()> language);
Option WithClock(base::Clock& clock);

class App {
 public:
  // An App of the full edition with the default inbound-UDP check; then each option in order.
  // on_labels receives a copy of the merged labels after each accepted change (the shell's
  // SetLabels); it may be unset.
  App(std::shared_ptr<IdentitySource> src,
      std::function<void(std::map<std::string, std::string>)> on_labels,
      std::vector<Option> options = {});

  std::string Edition() const { return edition_; }
  // Never fails.
  IdentityInfo GetIdentity();
  bool GetKeepID();
  // ErrKeepIDUnavailable in the full edition or without a setter.
  base::Error SetKeepID(bool keep);
  // The check with 25 seconds; never fails (a failed or late check is "unknown").
  NetworkDiagnostics GetNetworkDiagnostics(const base::Context& ctx);
  // Opens HelpURL(server, language) with the page's language, else the system's.
  // Failures: ErrHelpUnavailable without an Open function; HelpURL's; "open help: %w".
  base::Error OpenHelp();
  // The runtime's reset with 30 seconds; its errors unchanged.
  base::Error ResetIdentity(const base::Context& ctx);
  // ErrRestartUnavailable outside the full edition; otherwise the remedy's result.
  base::Error Restart();
  // The remedy's result; ErrRetryUnavailable when no remedy can retry.
  base::Error RetryConnection();
  // Validates labels all-or-nothing (the tray label rules), merges the accepted texts into
  // those accepted before and hands the merged set to the label callback, in order.
  base::Error SetTrayLabels(const std::map<std::string, std::string>& labels);

  // The page-bound service: kAppServiceName with the ten methods; results as JSON, errors as
  // their text.
  webview::Service Bind();

 private:
  friend Option WithEdition(std::string_view);
  friend Option WithKeepID(std::function<bool()>, std::function<base::Error(bool)>);
  friend Option WithHelp(HelpConfig);
  friend Option WithRemedies(std::shared_ptr<Remedies>);
  friend Option WithNetworkCheck(std::function<netdiag::Result(const base::Context&)>);
  friend Option WithSystemLanguage(std::function<std::string()>);
  friend Option WithClock(base::Clock&);

  const std::shared_ptr<IdentitySource> src_;
  const std::function<void(std::map<std::string, std::string>)> on_labels_;
  std::string edition_{kEditionFull};
  std::function<bool()> keep_get_;
  std::function<base::Error(bool)> keep_set_;
  HelpConfig help_;
  std::shared_ptr<Remedies> remedies_;
  std::function<netdiag::Result(const base::Context&)> network_check_;
  std::function<std::string()> system_language_;
  base::Clock* clock_ = &base::SystemClock();

  // Serialises SetTrayLabels across merge and callback.
  std::mutex notify_mu_;
  std::mutex labels_mu_;
  std::map<std::string, std::string> labels_;
};

// The App as the process entry makes it.
std::unique_ptr<App> NewApp(std::shared_ptr<IdentitySource> src,
                            std::function<void(std::map<std::string, std::string>)> on_labels,
                            std::vector<Option> options = {});

// The help page's address for a service address and a language:
//   - the server must be an https URL with a host, whose first label is "api", "edge" or "go"
//     followed by a non-empty rest; otherwise "server %q: %w" around ErrHelpUnavailable;
//   - the help host is that rest, with the server's port when it has one;
//   - the language normalised (syslang::FromName) is in the help languages ({"en"}):
//     https://<host>/<lang>/help; otherwise https://<host>/help.
base::Result<std::string> HelpURL(std::string_view server, std::string_view language);

// The diagnosis for this executable; "unknown"/"no_executable" when its path is not known.
netdiag::Result checkInboundUDP(const base::Context& ctx);

}  // namespace kestrova::app
