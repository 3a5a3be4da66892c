// Where an installation of the full edition lives, and whether the running copy is one.
//
// Two scopes exist: "user" (the current user only, no administrator rights needed) and
// "machine" (every user, written by the elevated helper). Everything the installer does works
// from the Layout computed here. These functions are pure: they read only the folders in the
// Env they are given and never touch the disk or the registry.
//
//              "user"                                   "machine"
//   Dir        LocalAppData/kestrova/program            ProgramFiles/kestrova
//   Exe        Dir/kestrova                             Dir/kestrova
//   StartMenu  UserPrograms/kestrova.desktop            CommonPrograms/kestrova.desktop
//   Desktop    UserDesktop/kestrova.desktop             none (there is no shared desktop)
//   Hive       HiveUser                                 HiveMachine
//   Firewall   false                                    true
//
// The per-user Dir is a folder of its own below the data folder, not the data folder itself
// (it holds the sealer's key and the identity): uninstalling removes Dir whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/setup/setup.h"

namespace kestrova::install {

// "machine" or "user". A running copy that matches neither is "portable", which is a state
// the setup service reports, not a scope.
using Scope = std::string;
inline constexpr std::string_view ScopeMachine = "machine";
inline constexpr std::string_view ScopeUser = "user";

// The known folders (filled once per process by setup::SystemEnv); empty when the system has
// none.
using Env = setup::Env;

// The registry root of an uninstall entry.
using Hive = setup::Hive;
inline constexpr Hive HiveMachine = setup::HiveMachine;
inline constexpr Hive HiveUser = setup::HiveUser;

// The executable's file name inside Dir and the shortcut file name.
inline constexpr std::string_view kExeName = "kestrova";
inline constexpr std::string_view kShortcutName = "kestrova.desktop";

// One installation's places.
struct Layout {
  install::Scope Scope;
  std::string Dir;
  std::string Exe;            // always Dir joined with kExeName
  std::string StartMenuLink;  // application-menu entry
  std::string DesktopLink;    // desktop entry; empty for "machine"
  install::Hive Hive = 0;
  bool Firewall = false;  // the scope adds and removes the inbound UDP firewall rule

  friend bool operator==(const Layout&, const Layout&) = default;
};

inline const base::Error ErrKnownFolderMissing = base::Error::New("install: known folder missing");

// value cleaned, when it is non-empty and absolute; otherwise "%w: %s %q" over
// ErrKnownFolderMissing with the folder's name and the raw value.
base::Result<std::string> absDir(std::string_view name, std::string_view value);

// The layout of scope. The user scope needs LocalAppData, UserPrograms and UserDesktop (in
// that order; the first missing one is the error, even when no desktop entry is wanted); the
// machine scope ProgramFiles and CommonPrograms. Any other scope fails "install: unknown
// scope %q".
base::Result<Layout> LayoutFor(std::string_view scope, const Env& env);

// Whether two paths name the same file for the installer: false when either is empty, else
// both cleaned by text and compared byte for byte (links are not resolved).
bool samePath(std::string_view a, std::string_view b);

// The layout whose Exe is self (machine tried first, then user; a scope whose folders are
// missing is skipped), or nullopt when the running copy is not an installed one (also for a
// file beside an installed copy such as "kestrova.new").
std::optional<Layout> Detect(std::string_view self, const Env& env);

// The per-user configuration and data folders, in this order: RoamingAppData/kestrova and
// LocalAppData/kestrova, each only when its base is non-empty and absolute (cleaned). The
// installation folder and a folder chosen with the data-directory option are not included.
std::vector<std::string> DataDirs(const Env& env);

}  // namespace kestrova::install
