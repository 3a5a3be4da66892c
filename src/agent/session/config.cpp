#include "agent/session/config.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "kep/messages.h"

namespace kestrova::session {

namespace {

base::Error fail(const char* text) { return base::Error::New(text); }

std::vector<kep::Feature> defaultFeatures(const FeatureParts& p) {
  std::vector<kep::Feature> fs;
  auto add = [&](const char* name) { fs.emplace_back(name); };
  add("video.h264");
  if (p.Injector) add("input.v1");
  if (p.Clipboard) add("clipboard.text");
  if (p.Files) {
    add("fs.v1");
    add("file.v1");
  }
  if (p.Chat) add("chat.v1");
  if (p.Injector && p.SAS) add("input.sas");
  if (p.Audio && p.Audio->CanListen()) add("audio.opus");
  if (p.Audio && p.Audio->CanSpeak()) add("audio.mic");
  if (p.Record) add("record.v1");
  if (p.Cursor) add("cursor.v1");
  if (p.Overlay) add("overlay.v1");
  return fs;
}

base::Error checkFeatures(const std::vector<kep::Feature>& fs, const FeatureParts& p) {
  if ((kep::HasFeature(fs, "fs.v1") || kep::HasFeature(fs, "file.v1")) &&
      (!p.Files || p.Files->DataDir.empty())) {
    return fail("session: fs.v1 and file.v1 need FeatureParts.Files with DataDir");
  }
  if (kep::HasFeature(fs, "clipboard.text") && !p.Clipboard) {
    return fail("session: clipboard.text needs FeatureParts.Clipboard");
  }
  if ((kep::HasFeature(fs, "audio.opus") && !(p.Audio && p.Audio->CanListen())) ||
      (kep::HasFeature(fs, "audio.mic") && !(p.Audio && p.Audio->CanSpeak()))) {
    return fail(
        "session: audio.opus and audio.mic need FeatureParts.Audio with a device and a codec");
  }
  if (kep::HasFeature(fs, "chat.v1") && !p.Chat) {
    return fail("session: chat.v1 needs FeatureParts.Chat");
  }
  if (kep::HasFeature(fs, "overlay.v1") && !p.Overlay) {
    return fail("session: overlay.v1 needs FeatureParts.Overlay");
  }
  if (kep::HasFeature(fs, "input.touch") &&
      dynamic_cast<input::TouchInjector*>(p.Injector) == nullptr) {
    return fail("session: input.touch needs an Injector with a touch screen (input.TouchInjector)");
  }
  if (kep::HasFeature(fs, "input.sysaction") &&
      dynamic_cast<input::SystemActionInjector*>(p.Injector) == nullptr) {
    return fail(
        "session: input.sysaction needs an Injector with system actions "
        "(input.SystemActionInjector)");
  }
  if ((kep::HasFeature(fs, "input.text") || kep::HasFeature(fs, "input.keys.basic")) &&
      !p.Injector) {
    return fail("session: input.text and input.keys.basic need FeatureParts.Injector");
  }
  if (kep::HasFeature(fs, "input.sas") && !(p.Injector && p.SAS)) {
    return fail("session: input.sas needs FeatureParts.Injector and FeatureParts.SAS");
  }
  return {};
}

class funcSwitches final : public Switches {
 public:
  explicit funcSwitches(SwitchFuncs f) : f_(std::move(f)) {}
  bool ChatEnabled() override { return !f_.ChatEnabled || f_.ChatEnabled(); }
  bool SASAvailable() override { return f_.SASAvailable && f_.SASAvailable(); }
  std::optional<std::vector<kep::Feature>> Advertised() override {
    if (!f_.Advertised) return std::nullopt;
    return f_.Advertised();
  }
  std::optional<bool> RelayOnly() override {
    if (!f_.RelayOnly) return std::nullopt;
    return f_.RelayOnly();
  }
  bool Blocked(std::string_view peerID) override { return f_.Blocked && f_.Blocked(peerID); }
  bool Busy(std::string_view sid, std::string_view peerID) override {
    return f_.Busy && f_.Busy(sid, peerID);
  }

 private:
  SwitchFuncs f_;
};

}  // namespace

std::shared_ptr<Switches> NewSwitches(SwitchFuncs funcs) {
  return std::make_shared<funcSwitches>(std::move(funcs));
}

base::Result<Config> Normalize(Config cfg) {
  const VideoSource& video = cfg.Required.Video;
  if (video.IsPreEncoded()) {
    if (!video.Stream()) return base::Fail(fail("session: VideoSource.Stream is required"));
  } else if (!video.Capture()) {
    return base::Fail(fail("session: VideoSource.Capture is required"));
  }
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  if (cfg.HostName.empty()) cfg.HostName = kDefaultHostName;
  if (cfg.Features.empty()) cfg.Features = defaultFeatures(cfg.Parts);
  if (auto err = checkFeatures(cfg.Features, cfg.Parts)) return base::Fail(err);
  if (!cfg.Parts.Redact) cfg.Parts.Redact = std::make_shared<redact::Registry>();
  if (!cfg.Switches) cfg.Switches = NewSwitches({});
  if (cfg.Quality == quality::Settings{}) {
    cfg.Quality.Preset = "balanced";
    cfg.Quality.MaxFPS = 30;
  }
  const std::pair<base::Duration*, base::Duration> timeouts[] = {
      {&cfg.Timeouts.Answer, kDefaultAnswerTimeout},
      {&cfg.Timeouts.Connect, kDefaultConnectTimeout},
      {&cfg.Timeouts.ControlOpen, kDefaultControlOpenTimeout},
      {&cfg.Timeouts.End, kDefaultEndTimeout},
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
