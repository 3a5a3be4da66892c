// The host's service for the web pages: settings, network preferences, start at logon, the
// audit history, known devices, the codec question and the system language, plus the
// settings change that blocks a viewer.
//
// Every method answers plain JSON through Binding. Methods that change something never fail
// towards the page: they answer the resulting state with a short stable code ("locked",
// "invalid", "unattended", "failed") that the page turns into a localised text. Reading
// methods fall back to defaults or empty lists and log the failure as a warning.
//
// The service holds no lock of its own and may be called from several tasks at once: the
// stores serialise themselves, and the hooks must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audit/audit.h"
#include "agent/session/config.h"
#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/autostart/autostart.h"
#include "desktop/host/auditlog.h"
#include "desktop/host/netpolicy.h"
#include "desktop/netprefs/netprefs.h"
#include "platform/webview/webview.h"

namespace kestrova::host {

// What the service needs of the controller and the shell. Every member may be absent; an
// absent store makes the methods that use it answer defaults (reading) or "failed" (changing).
// Pointed-to objects must outlive the service. Hooks are called without any lock held and
// must be safe from any thread; an exception they throw is caught and logged.
struct ServiceDeps {
  settings::Manager* Settings = nullptr;
  NetworkStore* Network = nullptr;
  autostart::Store* Autostart = nullptr;
  AuditLog* Audit = nullptr;

  // The consent engine's "a viewer has input control" (the lock of network changes).
  std::function<bool()> InputControlActive;
  // The pinned public key of a device ID, if any (the device's key pins).
  std::function<std::optional<std::vector<uint8_t>>(std::string_view id)> KnownPins;
  // Told the stored preferences after the user changed them.
  std::function<void(const netprefs::Prefs&)> NetworkChanged;
  // Sends a page event ("host:settings", "host:network", "host:notice") with one JSON value.
  std::function<void(std::string_view event, std::string_view payload_json)> Emit;

  // The codec question: the pending question's JSON object (its "host:codec" payload), or
  // none; and the answer to a question by its ID, failing for an unknown or stale ID.
  std::function<std::optional<std::string>()> CodecQuestion;
  std::function<base::Error(std::string_view id, bool yes)> AnswerCodec;

  // Lets the live annotation switch follow the stored "annotations_on" after the user saved
  // the settings. Called after every successful save; the hook itself switches (and refreshes
  // the panel) only when the value differs from the live switch.
  std::function<void(bool on)> FollowAnnotations;

  // The operating system's user-interface language as a primary subtag, or empty. Absent:
  // this system's.
  std::function<std::string()> SystemLanguage;

  // The controller's context: its end cancels the service's audit reads and writes.
  base::Context Ctx;
  std::optional<base::Logger> Log;
  base::Clock* Clock = &base::SystemClock();
};

// The result of UpdateSettings: the settings in force and a code, empty on success.
struct SettingsResult {
  settings::Settings settings;
  std::string error;
  std::string JSON() const;
};

struct NetworkResult {
  netprefs::Prefs network;
  std::string error;
  std::string JSON() const;
};

struct AutostartState {
  bool available = false;
  bool enabled = false;
  std::string target;
  bool portable = false;
  std::string error;
  std::string JSON() const;
  friend bool operator==(const AutostartState&, const AutostartState&) = default;
};

struct AutostartResult {
  AutostartState state;
  std::string error;
  std::string JSON() const;
};

// One audit record for the history page; details are the record's fields as texts.
struct AuditRecord {
  uint64_t seq = 0;
  int64_t time_ms = 0;
  std::string event;
  std::string peer_id;
  std::string sid;
  std::vector<std::pair<std::string, std::string>> details;  // in the record's key order
  std::string JSON() const;
};

struct KnownDevice {
  std::string id;
  std::string fingerprint;  // the first two groups joined by a blank, or empty
  int64_t connections = 0;  // "session.start" records of this device
  std::string JSON() const;
  friend bool operator==(const KnownDevice&, const KnownDevice&) = default;
};

// The page codes of the changing methods.
inline constexpr std::string_view kCodeLocked = "locked";
inline constexpr std::string_view kCodeInvalid = "invalid";
inline constexpr std::string_view kCodeUnattended = "unattended";
inline constexpr std::string_view kCodeFailed = "failed";

class Service {
 public:
  // Audit reads and the audit writes of a block take at most this long.
  static constexpr base::Duration kAuditTimeout = base::seconds(10);
  // The history answers at most this many records, and cuts longer field texts (in code
  // points) with "...".
  static constexpr size_t kHistoryLimit = 200;
  static constexpr size_t kDetailLimit = 120;

  explicit Service(ServiceDeps deps);

  // The pending codec question's JSON, or none.
  std::optional<std::string> GetCodecQuestion();
  base::Error AnswerCodec(std::string_view id, bool yes);

  // The store's settings, or the defaults without one (lists empty, never null).
  settings::Settings GetSettings();
  // Replaces the whole settings record. On success: one "settings.change" per changed
  // setting, "host:settings" with the new record, then the annotation switch follows. Refused:
  // the settings in force with "locked", "invalid", "unattended" or "failed", and nothing else.
  SettingsResult UpdateSettings(const settings::Settings& next);

  // The newest 200 records, newest first; empty without a log or when it cannot be read.
  std::vector<AuditRecord> GetAuditHistory();
  // "known_devices" in stored order, each with its pin's short fingerprint and its count of
  // "session.start" records.
  std::vector<KnownDevice> GetKnownDevices();
  std::string GetSystemLanguage();

  netprefs::Prefs GetNetwork();
  // Through the network policy, as "user". On success NetworkChanged, "host:network" and a log
  // line; otherwise the unchanged preferences with "invalid", "locked" or "failed".
  NetworkResult UpdateNetwork(const netprefs::Prefs& next);

  AutostartState GetAutostart();
  AutostartResult SetAutostart(bool on);

  // Adds id to "blocked_ids" (kept sorted); then "peer.blocked", the "settings.change" records
  // and "host:settings". An ID already blocked is not added again, but the record and the
  // event still follow.
  base::Error BlockID(std::string_view id);
  // The consent windows' "deny and block": BlockID, and on failure a warning and the notice
  // "block_failed" for id.
  void blockPeer(std::string_view id);

  // The binding the shell registers as "/internal/desktop/host.Service".
  webview::Service Binding();

 private:
  void emit(std::string_view event, std::string_view payload);
  settings::Settings readSettings();
  base::Result<std::vector<audit::Entry>> readAudit();
  void warn(std::string_view msg, const base::Error& err);

  ServiceDeps d_;
};

// The settings record and the network preferences as the pages receive them in the
// "host:settings" and "host:network" events; the program's wiring pushes those events too.
std::string SettingsJSON(const settings::Settings& s);
std::string PrefsJSON(const netprefs::Prefs& p);

}  // namespace kestrova::host
