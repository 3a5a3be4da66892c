#include "platform/setup/ports.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/paths/style.h"

namespace kestrova::setup {

base::Error NoFirewall::AddRule(const std::string& name, const std::string& program) {
  log_.Info("firewall: no firewall interface on this system; added no rule",
            {{"rule", name}, {"program", program}});
  return {};
}

base::Error NoFirewall::DeleteRule(const std::string&, const std::string&) { return {}; }

base::Error TreeRemover::RemoveAfterExit(const std::string& dir) {
  const paths::Style& style = paths::PosixStyle();
  bool ok = style.IsAbs(dir) && style.Clean(dir) == dir && dir.size() >= 4 &&
            dir.find_first_of(std::string_view("\"%^!&|<>()\r\n", 12)) == std::string::npos;
  if (!ok) return base::Errorf("install: refusing to schedule the removal of %q", dir);
  std::error_code ec;
  // remove_all removes symbolic links themselves and never descends through them.
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Errorf("install: remove %s: %w", dir, base::Error::System(ec, "remove"));
  return {};
}

}  // namespace kestrova::setup
