// The system's side of installing: the known folders an installation is placed in, and the
// registry roots its bookkeeping is kept under.
//
// The folders, as this system has them (each link-resolved, so that they compare equal to the
// running executable's own resolved path):
//
//   ProgramFiles     "/opt"
//   LocalAppData     the XDG data home ($XDG_DATA_HOME, default ~/.local/share)
//   RoamingAppData   the XDG config home ($XDG_CONFIG_HOME, default ~/.config)
//   CommonPrograms   "/usr/local/share/applications" (application-menu entries of all users)
//   UserPrograms     LocalAppData + "/applications"
//   PublicDesktop    empty: there is no desktop shared by all users
//   UserDesktop      XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop
//
// A folder the system cannot give (no home folder) stays empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kestrova::setup {

struct Env {
  std::string ProgramFiles;
  std::string LocalAppData;
  std::string RoamingAppData;
  std::string CommonPrograms;
  std::string UserPrograms;
  std::string PublicDesktop;
  std::string UserDesktop;

  friend bool operator==(const Env&, const Env&) = default;
};

// A registry root: HiveMachine for every user of the computer, HiveUser for the current user.
// The registry refuses any other value.
using Hive = int;
inline constexpr Hive HiveMachine = 1;
inline constexpr Hive HiveUser = 2;

// The known folders of the current user, read from the environment and the file system.
Env SystemEnv();

// A calendar date: Month 1 to 12, Day 1 to 31.
struct Date {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// The date of t in the system's local time zone.
Date LocalDate(base::Time t);

namespace internal {
// The desktop folder named by the XDG_DESKTOP_DIR line of a user-dirs.dirs text: a value in
// double quotes that is "$HOME" followed by "/" and a relative path, or an absolute path;
// backslash escapes the next character. nullopt when no line gives a usable value (the last
// valid line wins).
std::optional<std::string> ParseUserDirsDesktop(std::string_view text, std::string_view home);
}  // namespace internal

}  // namespace kestrova::setup
