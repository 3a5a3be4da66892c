// The system service's configuration file. Whatever the text, a parse either fails or gives
// settings that keep the promised rules (a local display name or none, an account name that
// is valid and not root, an absolute authority-file path or none), and those settings written
// out again parse to themselves.
#include "desktop/service/service_config.h"

#include <string>

#include "base/log.h"
#include "fuzz_util.h"
#include "platform/svcmgr/svcmgr.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = service::parseServiceSettings(fuzz::AsText(data, size));
  if (!got) return 0;
  FUZZ_CHECK(got->secureDisplay.empty() || got->secureDisplay[0] == ':', got->secureDisplay);
  FUZZ_CHECK(svcmgr::ValidName(got->helperAccount) && got->helperAccount != "root",
             got->helperAccount);
  std::string text = "{";
  if (!got->secureDisplay.empty()) {
    text += "\"secure_display\":";
    base::AppendJSONString(text, got->secureDisplay);
    text += ',';
  }
  if (!got->secureDisplayAuth.empty()) {
    FUZZ_CHECK(got->secureDisplayAuth[0] == '/', got->secureDisplayAuth);
    text += "\"secure_display_auth\":";
    base::AppendJSONString(text, got->secureDisplayAuth);
    text += ',';
  }
  text += "\"helper_account\":";
  base::AppendJSONString(text, got->helperAccount);
  text += '}';
  auto again = service::parseServiceSettings(text);
  FUZZ_CHECK(again && *again == *got, text);
  return 0;
}
