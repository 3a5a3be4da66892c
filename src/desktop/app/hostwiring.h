// The host wiring: turns the running device runtime into a desktop host that can be supported,
// and binds every page service the process entry does not bind itself.
//
// The process entry calls AttachHost once, after the runtime is open and before the tray shell
// is attached and the runtime's loops start. It opens the audit log, the settings and the
// network preferences, gives the runtime its hooks, builds the host controller with every
// collaborator it needs, the viewer bridge, the account service and the session history, and
// binds the page services in a fixed order: account, panel, host, consent windows, assistant,
// viewer, session windows, system keys. The closer it returns is run once at shutdown; the
// audit log closes last, after the sessions' end records.
//
// Both editions run the same wiring and differ only through HostOptions: the support edition
// keeps its audit trail in a folder of its own with its own key store, has no autostart
// executable and leaves ConfigDir empty (its data directory then holds the configuration).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/app/runtime.h"
#include "desktop/app/tray.h"
#include "desktop/app/viewer.h"
#include "identity/keystore/keystore.h"
#include "platform/webview/webview.h"

namespace kestrova::app {

inline const base::Error ErrAuditOptions =
    base::Error::New("audit directory and audit keystore must be set together");
inline const base::Error ErrNoBeaconClient =
    base::Error::New("app: beacon without a signaling client");
inline const base::Error ErrNoViewer = base::Error::New("app: no viewer factory");
inline const base::Error ErrNoConsentWindows = base::Error::New("app: no consent windows");

// Built by the process entry; copied by value.
struct HostOptions {
  // Absolute data directory: the default audit folder ("audit"), the history queue and the
  // file-transfer data live here.
  std::string DataDir;
  // Folder of "config.json" and "network.json"; DataDir when empty.
  std::string ConfigDir;
  // The settings key, the network preferences' generation anchor and, in the full edition,
  // the audit key.
  std::shared_ptr<keystore::Store> Keystore;
  // The support edition's audit folder and its own key store; both empty in the full edition.
  std::string AuditDir;
  std::shared_ptr<keystore::Store> AuditKeystore;
  // The tray's pause item; may be absent.
  PauseTray* Tray = nullptr;
  // The executable started at logon; empty: no autostart store (the support edition).
  std::string AutostartExe;
  // The application version the host announces.
  std::string Version;
  // Absent: the process's default logger.
  std::optional<base::Logger> Logger;
  std::function<void()> ShowMain;

  // Folders holding secrets that, unlike the sealed entries themselves, work on any machine
  // once copied: the key store's folder and the support edition's persistent folder (kept
  // identity, audit log and its key store). With the sealer's master-key folder they are
  // never a destination for received files, and browsing or fetching there is always a
  // sensitive request. Empty entries are ignored.
  std::string KeystoreDir;
  std::string SupportDir;
  // Opens a web address in the user's browser (the account pages); absent: xdg-open.
  std::function<base::Error(std::string_view url)> OpenURL;
  // Builds the viewer bridge (the program's bridge::NewAppViewer); required.
  ViewerFactory NewViewer;
};

// Runs once at shutdown; further calls do nothing.
using HostCloser = std::function<void()>;

// ctx is the application's: it also bounds the shared hook engine, the history recorder and
// the viewer bridge. app and rt must outlive the closer's run. On error everything opened so
// far is closed again before this returns. Errors: ErrAuditOptions, "the audit log in %s is
// in use by another Kestrova process: %w", "open the audit log (a host does not run without
// it): %w", "open settings: %w", "open pin store: %w", "create the system-key capture: %w",
// "create the system-key service: %w", "create host: %w" (with ErrNoConsentWindows when the
// consent windows could not be made), "create viewer bridge: %w" (with
// ErrNoViewer when HostOptions.NewViewer is absent), "create account service: %w".
base::Result<HostCloser> AttachHost(const base::Context& ctx, webview::App& app, Runtime& rt,
                                    HostOptions opts);

}  // namespace kestrova::app
