// The current user's autostart entry: a Desktop Entry file in the XDG autostart folder
// ("$XDG_CONFIG_HOME/autostart/<name>.desktop") that desktops run at logon.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::setup {

// An autostart entry this program cannot read: not a Desktop Entry file, no usable Exec, or
// larger than kMaxAutostartEntry.
inline const base::Error ErrBadAutostartEntry =
    base::Error::New("install: invalid autostart entry");

inline constexpr size_t kMaxAutostartEntry = 64 * 1024;

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // The arguments of the entry's command (program first), or nullopt when there is no entry.
  // An entry switched off by the desktop (Hidden=true) counts as none.
  virtual base::Result<std::optional<std::vector<std::string>>> Read() = 0;
  // Replaces the entry with one that runs program with no arguments.
  virtual base::Error Write(const std::string& program) = 0;
  // Deletes the entry; none is success.
  virtual base::Error Remove() = 0;
};

// The entry file at file, written atomically (0644; the folder is created when missing) with
// Name=name and the program's Exec value quoted (ExecValue). Read refuses entries that do not
// parse (ErrBadAutostartEntry) and passes on errors of the file system; a missing file is no
// entry. Constructed from an error (no configuration folder), every operation returns it.
class XDGAutostart final : public AutostartEntry {
 public:
  XDGAutostart(base::Result<std::filesystem::path> file, std::string name);
  base::Result<std::optional<std::vector<std::string>>> Read() override;
  base::Error Write(const std::string& program) override;
  base::Error Remove() override;

 private:
  base::Result<std::filesystem::path> file_;
  std::string name_;
};

// "$XDG_CONFIG_HOME/autostart/" + name + ".desktop" of the current user (the configuration
// folder of paths::AppData), or its error.
base::Result<std::filesystem::path> UserAutostartFile(std::string_view name);

namespace internal {
// The command of a Desktop Entry text: the arguments of Exec in the "Desktop Entry" group, or
// nullopt when that group says Hidden=true. Comments, blank lines, other groups and keys are
// skipped; a key line before any group, a line that is neither, a repeated Exec or Hidden, a
// missing or unparsable Exec fail over ErrBadAutostartEntry.
base::Result<std::optional<std::vector<std::string>>> ParseAutostartEntry(std::string_view text);
// The text XDGAutostart writes.
base::Result<std::string> AutostartEntryText(std::string_view name, const std::string& program);
}  // namespace internal

}  // namespace kestrova::setup
