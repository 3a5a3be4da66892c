// The viewer bridge's bound calls as a page delivers them: a method (chosen by the first byte)
// and its arguments as JSON text. Any input either runs the operation or is refused with a page
// error; every answer and every marshalled error is one valid JSON value, and a refusal always
// carries a code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "desktop/bridge/bridge.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace kestrova;

// Every request is refused, so no session ever starts: the calls stay on the argument checks.
class refusing final : public bridge::Signaling {
 public:
  base::Result<std::shared_ptr<bridge::Session>> RequestSession(const base::Context&,
                                                                std::string_view,
                                                                std::vector<kep::Cap>,
                                                                std::string_view) override {
    return base::Fail(base::Error::New("fuzz: no signaling"));
  }
};

class dropping final : public bridge::Emitter {
 public:
  void Emit(std::string_view, const bridge::Payload&) override {}
};

bridge::ViewerService& service() {
  static std::shared_ptr<bridge::ViewerService> svc = [] {
    bridge::Config cfg;
    cfg.Signaling = std::make_shared<refusing>();
    cfg.Emitter = std::make_shared<dropping>();
    cfg.Logger = base::Logger();
    return *bridge::NewViewerService(base::Context(), cfg);
  }();
  return *svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 11> kMethods = {
      "Connect",    "ConfirmKeyChange", "SendAnswer", "SendIce", "SendIceDone", "Activate",
      "IceServers", "ReportTransport",  "Cancel",     "End",     "Unknown"};
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  const std::string_view args = fuzz::AsText(data + 1, size - 1);
  auto r = bridge::Call(service(), method, args);
  if (r) {
    FUZZ_CHECK(base::ParseJSON(*r).has_value(), *r);
    return 0;
  }
  FUZZ_CHECK(!bridge::ErrorCode(r.error()).empty(), r.error().Text());
  const std::string obj = bridge::MarshalError(r.error());
  auto parsed = base::ParseJSON(obj);
  FUZZ_CHECK(parsed.has_value() && parsed->IsObject() && parsed->FindExact("code") != nullptr, obj);
  return 0;
}
