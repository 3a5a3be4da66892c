// The program's local settings: user preferences (General) and security policy (Security),
// kept in "config.json" with a MAC over the security part, and served by one Manager per
// process.
//
// The Manager's rule: nothing a remote viewer could cause weakens protection while that
// viewer controls this computer's input. While the LockSource says input control is active, a
// weakening change is refused, a settings file that fails verification is not repaired at
// Open, a missing settings key is not replaced, and the guarded actions (forget a key pin,
// reset the device key, clear the audit log, widening account operations) are refused. Every
// refusal and every tampering finding goes to the AuditSink.
//
// Records are plain values; every record handed out or taken in is a copy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "identity/keystore/keystore.h"

namespace kestrova::settings {

// ---- Errors

// Every rule violation wraps this sentinel as "<sentinel text>: <detail>".
inline const base::Error ErrInvalid = base::Error::New("settings: invalid value");
// Returned unwrapped for a record with Unattended set.
inline const base::Error ErrUnattended =
    base::Error::New("settings: unattended access is not available");
inline const base::Error ErrConfigFile =
    base::Error::New("settings: config file is not a regular file within the size limit");
inline const base::Error ErrUnsupportedVersion =
    base::Error::New("settings: unsupported config version");
inline const base::Error ErrKeyUnavailable = base::Error::New("settings: key unavailable");
inline const base::Error ErrClosed = base::Error::New("settings: manager closed");
// Every refusal (weakening change, guarded action) wraps this sentinel with a detail.
inline const base::Error ErrWeakeningRefused =
    base::Error::New("settings: weakening change refused while input control is active");
inline const base::Error ErrNoSigningKey = base::Error::New("settings: no signing key");

// ---- The record

// A zero-initialised record is the all-zero record (every text empty, every number 0, every
// switch off); Default() gives the defaults.
struct General {
  std::string device_name;
  std::string language;  // a language tag such as "en-US"
  std::string theme;     // "system", "light" or "dark"
  bool sound_on_request = false;
  bool hide_ip = false;
  bool chat_mute = false;
  bool chat_off = false;
  bool annotations_on = false;
  bool hardware_encoding_off = false;

  friend bool operator==(const General&, const General&) = default;
};

struct Security {
  // Canonical nine-digit device IDs, ascending, no duplicates, at most 10000 each, and no ID
  // in both lists (in a stored record).
  std::vector<std::string> blocked_ids;
  std::vector<std::string> known_devices;
  int64_t audit_retention_days = 0;  // 30..730
  std::string server_addr;           // host[:port], lower case; empty: not set
  bool update_check = false;
  bool unattended = false;        // never stored set
  int64_t files_max_size = 0;     // 1 MiB..64 GiB
  int64_t files_per_session = 0;  // 1..10000
  std::string files_default_dir;  // a cleaned absolute local path; empty: not set
  bool clipboard_allow = false;
  bool android_sensitive_pause_known = false;

  // Whether the pause for sensitive content applies to the viewer with this device ID: always
  // while android_sensitive_pause_known is set; otherwise unless the ID is valid and its
  // canonical form is among the known devices.
  bool SensitivePauseFor(std::string_view peer_id) const;

  friend bool operator==(const Security&, const Security&) = default;
};

struct Settings {
  General general;
  Security security;

  // A copy (the record is a plain value; kept for callers that want to say so).
  Settings Clone() const { return *this; }
  friend bool operator==(const Settings&, const Settings&) = default;
};

General DefaultGeneral();
Security DefaultSecurity();
Settings Default();

// ---- Change classes

enum class Class : uint8_t {
  kNone = 0,  // no class: treated as kWeakening wherever it arises
  kNeutral = 1,
  kStrengthening = 2,
  kWeakening = 3,
};

struct Change {
  std::string field;  // dotted key, such as "security.blocked_ids"
  Class cls = Class::kNone;

  friend bool operator==(const Change&, const Change&) = default;
};

// The changed members from old_s to new_s in record order, each with its class. Pure.
std::vector<Change> Diff(const Settings& old_s, const Settings& new_s);

// ---- Manager collaborators

// Whether a remote viewer holds the right to control this computer's input. Asked at each
// decision, with the Manager's locks held: it must answer without calling the Manager. An
// exception counts as "active".
class LockSource {
 public:
  virtual ~LockSource() = default;
  virtual bool InputControlActive() = 0;
};

// One notice of the Manager: "settings.tamper" with a problem code, or
// "settings.change_denied" with a reason ("open", "reload" or empty) and the refused field
// keys or action name.
struct Event {
  std::string type;
  std::string reason;
  std::vector<std::string> fields;

  friend bool operator==(const Event&, const Event&) = default;
};

// Receives the Manager's events in order, on the calling thread, after every lock of the
// Manager is released. Exceptions are caught and dropped.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Record(const Event& event) = 0;
};

// ---- Manager

// The name of a guarded one-off operation: "forget_pin", "reset_device_key",
// "clear_audit_log". Names outside that table are guarded too.
using Action = std::string_view;
// The name of an account operation. "account_sign_out", "account_unlink" and
// "account_unshare" do not widen what others may do; every other name does and is guarded
// under its own name.
using AccountAction = std::string_view;
bool Widening(AccountAction name);

// The one owner of a settings file in this process.
//
// Lock order: the Manager's mutex, then the path's in-process mutex, then the lock file
// beside the settings file. Update and Reload hold the Manager's mutex for their whole run,
// including the change function and every file and key-store access; events are delivered
// after all locks are released.
class Manager {
 public:
  using ChangeFunc = std::function<base::Error(Settings&)>;
  using Operation = std::function<base::Error()>;

  // Loads the settings key (creating it when input control is not active), verifies the file
  // at path, repairs and reports what it finds, and returns the Manager. path is made
  // absolute and its directory created (0700). clock times the lock file and file reads.
  static base::Result<std::unique_ptr<Manager>> Open(std::string_view path,
                                                     std::shared_ptr<keystore::Store> keys,
                                                     std::shared_ptr<LockSource> lock,
                                                     std::shared_ptr<AuditSink> audit,
                                                     base::Clock& clock = base::SystemClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the settings in force; also after Close.
  Settings Get() const;
  // Runs change on a copy of the settings in force and stores the result when it passes the
  // rules and, while input control is active, weakens nothing. Returns the settings in force
  // afterwards (the all-zero record when closed). change's error is returned unchanged.
  std::pair<Settings, base::Error> Update(const ChangeFunc& change);
  // Reads the file again and applies it; while input control is active a weakening file is
  // overruled by the settings in force, which are written back.
  base::Error Reload();
  // Wipes and drops the key. Get still answers; everything else fails with ErrClosed.
  void Close();

  // Guarded actions: refused while input control is active, with one
  // "settings.change_denied" event per refusal (delivered after the mutex is released). After
  // Close they fail with ErrClosed, which also wraps the refusal when one applies.
  base::Error CheckAction(Action action);
  // Checks action and, when allowed, runs op with the Manager's mutex held (op must not call
  // the Manager) and returns op's error. A refused op is not run.
  base::Error RunAction(Action action, const Operation& op);
  // As the two above for widening names; the others are neither checked nor serialised.
  base::Error CheckAccountAction(AccountAction name);
  base::Error RunAccountAction(AccountAction name, const Operation& op);

  // A keyed signature for another file: HMAC-SHA256 under the settings key over the signing
  // label, purpose, a zero byte and data. After Close: "sign <purpose>: " ErrNoSigningKey.
  base::Result<std::array<uint8_t, 32>> Sign(std::string_view purpose,
                                             std::span<const uint8_t> data);

 private:
  struct LoadOptions {
    bool fresh = false;
    bool diff_check = false;
    bool open_check = false;
  };

  Manager(std::string path, std::shared_ptr<keystore::Store> keys, std::shared_ptr<LockSource> lock,
          std::shared_ptr<AuditSink> audit, base::Clock& clock);

  bool InputControlActive();
  base::Error OpenLocked(std::vector<Event>& events);
  base::Error LoadLocked(LoadOptions opts, std::vector<Event>& events);
  base::Error CommitLocked(const Settings* previous, const Settings& record);
  base::Result<uint64_t> MinGen();
  base::Error AdoptNewerLocked();
  base::Error CheckActionLocked(Action action, std::vector<Event>& events);
  void Emit(const std::vector<Event>& events);

  const std::string path_;
  const std::shared_ptr<keystore::Store> keys_;
  const std::shared_ptr<LockSource> lock_;
  const std::shared_ptr<AuditSink> audit_;
  base::Clock* const clock_;

  mutable std::mutex mu_;
  base::SecretBytes key_;  // empty once closed
  Settings cur_;
  uint64_t gen_ = 0;
};

}  // namespace kestrova::settings
