#include "agent/session/config.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "kep/messages.h"

namespace kestrova::session {

namespace {

base::Error fail(const char* text) { return base::Error::New(text); }

std::vector<kep::Feature> defaultFeatures(const Config& c) {
  std::vector<kep::Feature> fs;
  auto add = [&](const char* name) { fs.emplace_back(name); };
  add("video.h264");
  if (c.Injector) add("input.v1");
  if (c.Clipboard) add("clipboard.text");
  if (c.Files) {
    add("fs.v1");
    add("file.v1");
  }
  if (c.Chat) add("chat.v1");
  if (c.Injector && c.SASAvailable) add("input.sas");
  if (c.Audio && c.Audio->CanListen()) add("audio.opus");
  if (c.Audio && c.Audio->CanSpeak()) add("audio.mic");
  if (c.Record) add("record.v1");
  if (c.Cursor) add("cursor.v1");
  if (c.Overlay) add("overlay.v1");
  return fs;
}

base::Error checkFeatures(const Config& c) {
  const auto& fs = c.Features;
  if ((kep::HasFeature(fs, "fs.v1") || kep::HasFeature(fs, "file.v1")) &&
      (!c.Files || c.Files->DataDir.empty())) {
    return fail("session: fs.v1 and file.v1 need Config.Files with DataDir");
  }
  if (kep::HasFeature(fs, "clipboard.text") && !c.Clipboard) {
    return fail("session: clipboard.text needs Config.Clipboard");
  }
  if ((kep::HasFeature(fs, "audio.opus") && !(c.Audio && c.Audio->CanListen())) ||
      (kep::HasFeature(fs, "audio.mic") && !(c.Audio && c.Audio->CanSpeak()))) {
    return fail("session: audio.opus and audio.mic need Config.Audio with a device and a codec");
  }
  if (kep::HasFeature(fs, "chat.v1") && !c.Chat) return fail("session: chat.v1 needs Config.Chat");
  if (kep::HasFeature(fs, "overlay.v1") && !c.Overlay) {
    return fail("session: overlay.v1 needs Config.Overlay");
  }
  if (kep::HasFeature(fs, "input.touch") &&
      dynamic_cast<input::TouchInjector*>(c.Injector) == nullptr) {
    return fail("session: input.touch needs an Injector with a touch screen (input.TouchInjector)");
  }
  if (kep::HasFeature(fs, "input.sysaction") &&
      dynamic_cast<input::SystemActionInjector*>(c.Injector) == nullptr) {
    return fail(
        "session: input.sysaction needs an Injector with system actions "
        "(input.SystemActionInjector)");
  }
  if ((kep::HasFeature(fs, "input.text") || kep::HasFeature(fs, "input.keys.basic")) &&
      !c.Injector) {
    return fail("session: input.text and input.keys.basic need Config.Injector");
  }
  if (kep::HasFeature(fs, "input.sas") && !(c.Injector && c.SASAvailable)) {
    return fail("session: input.sas needs Config.Injector and Config.SASAvailable");
  }
  return {};
}

}  // namespace

base::Result<Config> Normalize(Config cfg) {
  if (!cfg.Signal) return base::Fail(fail("session: Config.Signal is required"));
  if (!cfg.Prompter) return base::Fail(fail("session: Config.Prompter is required"));
  if (!cfg.Video) {
    if (!cfg.Capture) return base::Fail(fail("session: Config.Capture is required"));
    if (!cfg.Encoders) return base::Fail(fail("session: Config.Encoders is required"));
  }
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  if (cfg.HostName.empty()) cfg.HostName = kDefaultHostName;
  if (cfg.Features.empty()) cfg.Features = defaultFeatures(cfg);
  if (auto err = checkFeatures(cfg)) return base::Fail(err);
  if (!cfg.Redact) cfg.Redact = std::make_shared<redact::Registry>();
  if (cfg.Quality == quality::Settings{}) {
    cfg.Quality.Preset = "balanced";
    cfg.Quality.MaxFPS = 30;
  }
  const std::pair<base::Duration*, base::Duration> timeouts[] = {
      {&cfg.AnswerTimeout, kDefaultAnswerTimeout},
      {&cfg.ConnectTimeout, kDefaultConnectTimeout},
      {&cfg.ControlOpenTimeout, kDefaultControlOpenTimeout},
      {&cfg.EndTimeout, kDefaultEndTimeout},
  };
  for (const auto& [d, def] : timeouts) {
    if (*d < base::Duration::zero()) return base::Fail(fail("session: negative timeout"));
    if (*d == base::Duration::zero()) *d = def;
  }
  return cfg;
}

void Emit(const std::function<void(const Event&)>& onEvent, const Event& ev) {
  if (!onEvent) return;
  try {
    onEvent(ev);
  } catch (...) {
    // The receiver's failure is its own; an event it could not take is lost on purpose.
  }
}

namespace {

class liveRequest final : public Incoming {
 public:
  explicit liveRequest(std::shared_ptr<signalclient::IncomingRequest> r) : r_(std::move(r)) {}

  kep::SessionID SID() const override { return r_->SID(); }
  signalclient::Peer Peer() const override { return r_->Peer(); }
  std::string ViewerName() const override { return r_->ViewerName(); }
  std::string SAS() const override { return r_->SAS(); }
  std::vector<kep::Cap> Caps() const override { return r_->Caps(); }
  std::string Reason() const override { return r_->Reason(); }
  base::Error Accept(const base::Context& ctx, std::vector<kep::Cap> granted,
                     std::string_view hostName) override {
    return r_->Accept(ctx, std::move(granted), hostName);
  }
  base::Error Reject(const base::Context& ctx, std::string_view reason) override {
    return r_->Reject(ctx, reason);
  }
  base::Error Send(const base::Context& ctx, std::string_view type,
                   std::string_view body) override {
    return r_->Send(ctx, type, body);
  }
  base::Queue<signalclient::Message>& Messages() override { return r_->Messages(); }
  const base::Context& Done() const override { return r_->Done(); }
  base::Error Err() const override { return r_->Err(); }
  base::Error End(const base::Context& ctx, std::string_view reason) override {
    return r_->End(ctx, reason);
  }

 private:
  std::shared_ptr<signalclient::IncomingRequest> r_;
};

}  // namespace

std::shared_ptr<Incoming> liveIncoming(std::shared_ptr<signalclient::IncomingRequest> req) {
  if (!req) return nullptr;
  return std::make_shared<liveRequest>(std::move(req));
}

}  // namespace kestrova::session
