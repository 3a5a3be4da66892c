// The small adapters the host and the shell put between the session features and the user's
// settings, and around the operating system's user check.
//
// Every adapter reads the settings at the moment of use, so a change takes effect without
// restarting anything. The settings getter is the settings manager's Get (it does its own
// locking) and must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/clipboard/clipboard.h"
#include "agent/settings/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/accountauth/accountauth.h"

namespace kestrova::host {

// Reads and writes through the switched clipboard while sharing is off in the settings.
inline const base::Error ErrClipboardOff =
    base::Error::New("host: the clipboard is switched off in the settings");
// Verify of a user check that the system does not offer.
inline const base::Error ErrUserCheckUnavailable =
    base::Error::New("host: the operating-system user check is not available");

using SettingsGetter = std::function<settings::Settings()>;

// ---- Clipboard

// The platform clipboard behind the "clipboard_allow" setting, read at each call.
//
// Sequence stands still while the switch is off, and copies made while it was off are not
// counted when it comes back on: the first Sequence that sees the switch on again takes the
// system's number as its new base. So the session's clipboard poller reacts only to copies
// made while sharing was allowed. ReadText and WriteText fail with ErrClipboardOff while the
// switch is off; Close always reaches the platform clipboard.
class switchedClipboard final : public clipboard::OS {
 public:
  switchedClipboard(std::shared_ptr<clipboard::OS> os, std::function<bool()> on)
      : os_(std::move(os)), on_(std::move(on)) {}

  // The system's error is returned as it is; the virtual number does not move then.
  base::Result<uint32_t> Sequence() override;
  base::Result<clipboard::Text> ReadText() override;
  base::Error WriteText(std::string_view text) override;
  base::Error Close() override;

 private:
  std::shared_ptr<clipboard::OS> os_;
  std::function<bool()> on_;
  std::mutex mu_;
  uint32_t virt_ = 0;    // guarded by mu_; the number the session sees
  uint32_t lastOS_ = 0;  // guarded by mu_; the system's number last seen while on
  bool seenOn_ = false;  // guarded by mu_; whether the previous Sequence saw the switch on
};

using ClipboardOpener = std::function<base::Result<std::shared_ptr<clipboard::OS>>()>;

// The clipboard for the host's life, or null when the session host is to offer no clipboard
// text: sharing is off in the settings at start (logged as info), or the platform clipboard
// cannot be opened (logged as a warning with "err", except where the platform has none).
std::shared_ptr<clipboard::OS> OpenClipboard(const SettingsGetter& get, const ClipboardOpener& open,
                                             const base::Logger& logger);

// The consent engine's clipboard predicate: true while "clipboard_allow" is on.
std::function<bool()> ClipboardPredicate(SettingsGetter get);

// ---- Files and chat

// The limits a session applies to received files.
struct FileLimits {
  int64_t max_file_size = 0;  // bytes
  int64_t max_files = 0;      // per session
};

// What the session's file transfer reads from the settings at each use. Stands in for the
// session host's file configuration until that exists; the shell adds the data folder and the
// folders that must never be offered.
struct SessionFiles {
  std::function<FileLimits()> limits;
  // "files_default_dir" when set, otherwise the default destination of received files.
  std::function<base::Result<std::string>()> default_dir;
};

using DefaultDirFunc = std::function<base::Result<std::string>()>;

// fallback is the default destination of received files (the user's Downloads folder plus
// the product's subfolder); its error is returned as it is.
SessionFiles FilesConfig(SettingsGetter get, DefaultDirFunc fallback = {});

// Enabled while "chat_off" is false.
std::function<bool()> chatSwitch(SettingsGetter get);

// ---- Operating-system user check

using UserCheck = accountauth::UserCheck;

// The shell's user check as the host uses it. The shell supplies its own (on this system the
// session's authorisation agent); without one the answer is a check that is never available
// and whose Verify fails with ErrUserCheckUnavailable.
std::shared_ptr<UserCheck> SystemUserCheck(std::shared_ptr<UserCheck> shell);

// Runs every Verify inside a protected moment, so that nothing of ours is drawn over the
// system's prompt; the moment ends when Verify returns, whatever it returns (an exception
// becomes an error). Available forwards. A null check is never available.
class osCheck final : public UserCheck {
 public:
  explicit osCheck(std::shared_ptr<UserCheck> inner) : inner_(std::move(inner)) {}
  base::Result<bool> Available(const base::Context& ctx) override;
  base::Error Verify(const base::Context& ctx, std::string_view message) override;

 private:
  std::shared_ptr<UserCheck> inner_;
};

}  // namespace kestrova::host
