// Shortcut files: Desktop Entry files (application-menu entries and desktop icons) that start
// a program, with an "Uninstall" action that runs it with "--uninstall".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::setup {

class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // Creates (or replaces) the shortcut file link that starts target in workdir.
  virtual base::Error Create(const std::string& link, const std::string& target,
                             const std::string& workdir, const std::string& description) = 0;
};

// Writes Desktop Entry files directly; the link's folder is created (0755) when missing. A
// file inside desktop (the user's desktop folder) is made executable (0755), which desktops
// require before they start it; others are 0644. Fails "install: shortcut %s: %w". Values
// with control characters are refused (the file format cannot hold them).
class DesktopEntryShortcuts final : public Shortcuts {
 public:
  explicit DesktopEntryShortcuts(std::string desktop = "") : desktop_(std::move(desktop)) {}
  base::Error Create(const std::string& link, const std::string& target, const std::string& workdir,
                     const std::string& description) override;

 private:
  std::string desktop_;
};

// Refused by the entry writer: a value holding a control character.
inline const base::Error ErrControlCharacter =
    base::Error::New("install: control character in a shortcut value");

// The value of an Exec key that runs args (the program first): every argument in double
// quotes with '"', '`', '$' and '\' escaped by a backslash and '%' doubled, then the value's
// own escaping ('\' doubled). Arguments with control characters are refused.
base::Result<std::string> ExecValue(const std::vector<std::string>& args);
// The inverse: the arguments of an Exec value; nullopt when it is not well formed. Field codes
// other than "%%" are refused too.
std::optional<std::vector<std::string>> ParseExecValue(std::string_view value);

}  // namespace kestrova::setup
