#include <utility>

#include "agent/session/host.h"
#include "agent/session/session.h"

namespace kestrova::session::internal {

bool sess::allowed(const kep::Cap& cap) {
  consent::Action a;
  a.cap = cap;
  auto g = h->engine_->Check(csid, a);
  return g && g->Allows(cap);
}

std::function<bool()> sess::gate(const kep::Cap& cap) {
  auto held = std::make_shared<consent::Grant>();
  return [this, cap, held] {
    if (held->Allows(cap)) return true;
    consent::Action a;
    a.cap = cap;
    auto g = h->engine_->Check(csid, a);
    if (!g || !g->Allows(cap)) return false;
    *held = *g;
    return true;
  };
}

namespace {

Event audioEvent(std::string_view dir, bool on) {
  Event ev;
  ev.Kind = EventAudio;
  ev.Detail = std::string(dir) + (on ? ":on" : ":off");
  return ev;
}

Event warning(std::string_view detail, base::Error err) {
  Event ev;
  ev.Kind = EventWarning;
  ev.Detail = std::string(detail);
  ev.Err = std::move(err);
  return ev;
}

}  // namespace

std::shared_ptr<audio::Speaker> sess::newSpeaker() {
  const auto& ac = h->cfg_.Parts.Audio;
  if (!ac || !ac->CanSpeak() || !offers("audio.mic")) return nullptr;
  auto sp = std::make_shared<audio::Speaker>();
  sp->NewSink = ac->NewSink;
  sp->NewDecoder = ac->NewDecoder;
  sp->Gate = gate(kep::CapAudioSpeak);
  sp->OnState = [this](bool on) { emit(audioEvent("speak", on)); };
  sp->OnError = [this](base::Error err) { emit(warning(DetailAudioSpeakError, std::move(err))); };
  sp->clock = h->cfg_.Clock;
  return sp;
}

base::Error sess::sendAudio(std::span<const uint8_t> packet, base::Duration d) {
  if (audioOut) return audioOut(packet, d);
  if (!rp) return rtc::ErrNoAudioTrack;
  return rp->WriteAudio(packet, d);
}

void sess::startAudio() {
  const auto& ac = h->cfg_.Parts.Audio;
  if (!ac) return;
  if (offers("audio.opus") && ac->CanListen()) {
    auto l = std::make_shared<audio::Listener>();
    l->NewSource = ac->NewSource;
    l->NewEncoder = ac->NewEncoder;
    l->Gate = gate(kep::CapAudioListen);
    l->Send = [this](std::span<const uint8_t> p, base::Duration d) { return sendAudio(p, d); };
    l->OnState = [this](bool on) { emit(audioEvent("listen", on)); };
    l->OnError = [this](base::Error err) { emit(warning(DetailAudioListenError, std::move(err))); };
    l->clock = h->cfg_.Clock;
    wg->Go([this, l](const base::Context& c) {
      base::Error err = l->Run(c);
      if (err && !ctx.Done()) emit(warning(DetailAudioListenEnded, err));
      return base::Error();  // audio never ends the session
    });
  }
  if (auto sp = speaker) {
    wg->Go([sp](const base::Context& c) {
      sp->Run(c);
      return base::Error();
    });
  }
}

}  // namespace kestrova::session::internal
