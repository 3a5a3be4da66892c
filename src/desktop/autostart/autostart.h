// Starting the program at the user's logon: the autostart entry of the current user, whether
// it is on, which executable it starts, and whether the running copy is an installed one.
//
// The entry is the one the installer writes too ("$XDG_CONFIG_HOME/autostart/kestrova.desktop",
// through install::ReadAutostart, WriteAutostart and RemoveAutostart); an entry the desktop
// switched off (Hidden=true) counts as none. The store logs nothing: every failure is returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/setup/autostart.h"

namespace kestrova::autostart {

// A copy that cannot have autostart.
inline const base::Error ErrNotAvailable =
    base::Error::New("autostart: not available for this copy");

struct Status {
  bool Enabled = false;   // an entry exists, whatever it starts
  std::string Target;     // what the entry starts, or the store's executable
  bool Portable = false;  // the store's executable is not an installed copy's

  friend bool operator==(const Status&, const Status&) = default;
};

// Where the store keeps the entry: the stored command text and whether there is one.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<std::pair<std::string, bool>> Read() = 0;
  // Stores an entry starting exe with no arguments.
  virtual base::Error Write(const std::string& exe) = 0;
  // Deletes the entry; none is success.
  virtual base::Error Remove() = 0;
};

// The backend over an autostart entry port, through the installer's shared functions (their
// errors: "read Run value: %w", "write Run value: %w", "remove Run value: %w").
std::shared_ptr<Backend> runValue(std::shared_ptr<setup::AutostartEntry> entry);

class Store {
 public:
  // installed tells whether a path is an installed copy's executable; target extracts the
  // executable from a stored command text.
  Store(std::shared_ptr<Backend> be, std::string exe,
        std::function<bool(std::string_view)> installed,
        std::function<std::string(std::string_view)> target);

  // Fails "autostart: read: %w".
  base::Result<autostart::Status> Status() const;
  base::Result<bool> Enabled() const;
  // Writes the entry for the store's executable when on ("autostart: write: %w"), deletes it
  // when off ("autostart: remove: %w"; none is success).
  base::Error Set(bool on);

 private:
  std::shared_ptr<Backend> be_;
  std::string exe_;
  std::function<bool(std::string_view)> installed_;
  std::function<std::string(std::string_view)> target_;
};

// The store of this system for exe (kept as given, untrimmed). A path that is empty after
// trimming white space fails "autostart: empty executable path: %w" over ErrNotAvailable.
base::Result<Store> New(std::string exe);

// The executable of a stored command: the trimmed text; when it begins with a double quote,
// what follows up to the next one (or to the end).
std::string platformTarget(std::string_view text);

// Whether path is the executable of an installation (machine-wide or per-user) found with the
// system's known folders.
bool platformInstalled(std::string_view path);

}  // namespace kestrova::autostart
