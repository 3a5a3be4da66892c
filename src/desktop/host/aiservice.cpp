#include "desktop/host/aiservice.h"

#include <string_view>

#include "base/json.h"

namespace kestrova::host {

std::string AIService::AISnapshot() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("seq").Int(0);
  w.Key("state").BeginObject();
  w.Key("seq").Int(0);
  w.Key("phase").String("idle");
  w.Key("pointsMicro").Int(0);
  w.Key("elapsedMs").Int(0);
  w.Key("ratePerMin").Int(0);
  w.Key("low").Bool(false);
  w.Key("beta").Bool(false);
  w.Key("verified").Bool(false);
  w.Key("mode").String("");
  w.Key("modes").BeginArray().EndArray();
  w.EndObject();
  w.Key("log").BeginArray().EndArray();
  w.Key("terms").Bool(false);
  w.EndObject();
  return w.Take();
}

std::string AIService::AIBalance() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("state").String("disabled");
  w.Key("enabled").Bool(false);
  w.Key("pointsMicro").Int(0);
  w.Key("ratePerMin").Int(0);
  w.Key("firstMinuteMicro").Int(0);
  w.EndObject();
  return w.Take();
}

std::string AIService::AIHotkey() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("chord").String("");
  w.Key("presets").BeginArray().EndArray();
  w.EndObject();
  return w.Take();
}

webview::Service AIService::Binding() const {
  webview::Service svc;
  svc.name = "/internal/desktop/host.AIService";
  using R = base::Result<std::string>;
  auto answer = [&svc](std::string name, std::function<R()> fn) {
    svc.methods.emplace_back(
        std::move(name),
        [fn = std::move(fn)](const webview::CallContext&, std::string_view) -> R { return fn(); });
  };
  const AIService self = *this;
  answer("AIEnabled", [self]() -> R { return std::string(self.AIEnabled() ? "true" : "false"); });
  answer("AISnapshot", [self]() -> R { return self.AISnapshot(); });
  answer("AIBalance", [self]() -> R { return self.AIBalance(); });
  answer("AIHotkey", [self]() -> R { return self.AIHotkey(); });
  answer("AIStop", [self]() -> R {
    if (auto err = self.AIStop()) return base::Fail(err);
    return std::string("null");
  });
  for (const char* name : kRefused) answer(name, []() -> R { return base::Fail(ErrNoAssistant); });
  return svc;
}

}  // namespace kestrova::host
