#include "identity/keystore/keystore.h"

#include <array>
#include <filesystem>

#include "base/format.h"
#include "platform/paths/paths.h"
#include "platform/sealer/filekey.h"

namespace kestrova::keystore {

namespace {

bool IsSeparator(char c) { return c == '-' || c == '.' || c == '_'; }

// Device names that Windows reserves in every folder. Refused on every platform, so that a
// store copied or synchronised between systems never holds a name one of them cannot open.
constexpr std::array<std::string_view, 24> kReservedStems{
    "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || IsSeparator(c))) return false;
  }
  if (IsSeparator(name.front()) || IsSeparator(name.back())) return false;
  const std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view reserved : kReservedStems) {
    if (stem == reserved) return false;
  }
  return true;
}

base::Result<std::shared_ptr<Store>> NewDPAPI(std::string_view dir) {
  // The folder is checked before the sealer is located, so that a bad argument is reported
  // as such whatever the environment.
  if (dir.empty() || !std::filesystem::path(dir).is_absolute()) {
    return base::Fail(base::Errorf("keystore: directory must be an absolute path, got %q", dir));
  }
  auto sealer = sealer::NewUserSealer();
  if (!sealer) return base::Fail(base::Errorf("keystore: %w", sealer.error()));
  return NewSealed(dir, *sealer);
}

base::Result<std::shared_ptr<Store>> Default(std::string_view app_name) {
  if (!ValidName(AsciiLower(app_name))) {
    return base::Fail(base::Errorf("keystore: invalid application name %q", app_name));
  }
  auto data = paths::LocalAppData();
  if (!data) return base::Fail(base::Errorf("keystore: locate $XDG_DATA_HOME: %w", data.error()));
  return NewDPAPI((*data / app_name).string());
}

}  // namespace kestrova::keystore
