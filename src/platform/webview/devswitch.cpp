#include "platform/webview/devswitch.h"

#include <cstdlib>
#include <string>

namespace kestrova::webview {

bool DevSwitchesBuilt() {
#ifdef KESTROVA_DEV_SWITCHES
  return true;
#else
  return false;
#endif
}

bool DevChromiumRequested() {
  if (!DevSwitchesBuilt()) return false;
  const char* v = std::getenv(std::string(kDevChromiumVariable).c_str());
  return v != nullptr && std::string_view(v) == "1";
}

bool DevChromiumAllowed(bool asked) {
  return DevSwitchesBuilt() && (asked || DevChromiumRequested());
}

}  // namespace kestrova::webview
