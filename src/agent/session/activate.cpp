// Activation of a session whose viewer proved its DTLS certificate: the three message channels
// wired to their consumers and the session's long-running tasks.
#include <algorithm>
#include <utility>

#include "agent/session/host.h"
#include "agent/session/session.h"
#include "kep/messages.h"

namespace kestrova::session::internal {

namespace {

inline constexpr base::Duration kQualityTick = base::milliseconds(250);

Event warningOf(std::string_view detail, base::Error err) {
  Event ev;
  ev.Kind = EventWarning;
  ev.Detail = std::string(detail);
  ev.Err = std::move(err);
  return ev;
}

}  // namespace

base::Error sess::activate() {
  // 1.
  if (!rp) return ErrNoDataChannels;
  std::shared_ptr<rtc::Channel> ctl = rp->Channel("ke.control");
  std::shared_ptr<rtc::Channel> inp = rp->Channel("ke.input");
  std::shared_ptr<rtc::Channel> clipCh = rp->Channel("ke.clipboard");
  if (!ctl || !inp || !clipCh) return ErrNoDataChannels;

  // 2. - 5.
  if (base::Error err = startControl(ctl)) return err;
  // 6.
  startAudio();
  // 7.
  if (filesAd) {
    if (base::Error err = startFileService()) return err;
  }
  // 8.
  if (base::Error err = startInput(*inp)) return err;
  // 9.
  startClipboard(clipCh);
  // 10. - 11.
  startTasks(ctl);
  return {};
}

base::Error sess::startControl(const std::shared_ptr<rtc::Channel>& ctl) {
  Config& cfg = h->cfg_;
  // 2.
  screensAd = std::make_unique<session::screens>(policy, mons, video);
  if (cfg.Parts.Files) filesAd = std::make_unique<filesAdapter>();
  control::Chat* chat = offers("chat.v1") ? this : nullptr;
  if (offers("overlay.v1") && cfg.Parts.Overlay) {
    overlayAd = std::make_unique<overlaySink>(*cfg.Parts.Overlay, csid);
  }
  videoAd = std::make_unique<session::video>(policy, enc);
  violations = std::make_unique<violationAudit>(&aud);
  ctlPolicy = std::make_unique<control::EnginePolicy>(*h->engine_);

  // 3. + 4.
  control::Config cc;
  cc.SID = csid;
  if (liveFeatures) {
    cc.Features = cfg.Features;
    Host* host = h;
    cc.Advertised = [host] { return host->featuresNow(); };
  } else {
    cc.Features = features;
  }
  cc.App = cfg.App;
  cc.Send = [ctl](const base::Context&, std::string_view text) { return ctl->SendText(text); };
  cc.policy = ctlPolicy.get();
  cc.screens = screensAd.get();
  cc.video = videoAd.get();
  cc.chat = chat;
  cc.overlay = overlayAd.get();
  cc.files = filesAd.get();
  cc.audit = violations.get();
  cc.OnViewerHello = [this] { onViewerHello(); };
  cc.clock = cfg.Clock;
  auto made = control::Handler::New(std::move(cc));
  if (!made) return base::Errorf("control handler: %w", made.error());
  // 5.
  std::shared_ptr<control::Handler> hd(std::move(*made));
  setHandler(hd);
  port = std::make_unique<handlerPort>(*hd);
  return {};
}

base::Error sess::startFileService() {
  Config& cfg = h->cfg_;
  filesDeps d;
  d.sid = csid;
  d.peerID = peer.ID;
  d.engine = h->engine_.get();
  d.cfg = *cfg.Parts.Files;
  std::weak_ptr<rtc::Peer> weakPeer = rp;
  d.bitrate = [weakPeer]() -> int64_t {
    auto p = weakPeer.lock();
    return p ? p->CurrentBitrate() : 0;
  };
  d.channels = peerChannels(*rp);
  d.emit = [this](Event ev) { emit(std::move(ev)); };
  d.record = [this](const audit::Event& e) {
    base::IgnoreError(tryWrite(aud.audit, aud.subject, e),
                      "a failed audit write is reported through the host's warning");
  };
  d.clock = cfg.Clock;
  files = std::make_unique<sessionFiles>(std::move(d));
  if (base::Error err = files->startFiles(*port, *filesAd)) return err;
  filesReady.store(files.get(), std::memory_order_release);
  return {};
}

base::Error sess::startInput(rtc::Channel& inp) {
  Config& cfg = h->cfg_;
  const bool input = cfg.Parts.Injector && (kep::HasFeature(cfg.Features, "input.v1") ||
                                            kep::HasFeature(cfg.Features, "input.text") ||
                                            kep::HasFeature(cfg.Features, "input.touch") ||
                                            kep::HasFeature(cfg.Features, "input.sysaction") ||
                                            kep::HasFeature(cfg.Features, "input.keys.basic"));
  if (!input) {
    // Without an injector the viewer's input is taken off the channel and dropped.
    inp.OnMessage([](rtc::Message) {});
    return {};
  }
  tracker = std::make_unique<input::Tracker>(*cfg.Parts.Injector);
  gatePolicy = std::make_unique<inputgate::EnginePolicy>(*h->engine_);
  drops = std::make_unique<dropAudit>(&aud);
  inputgate::Config gc;
  gc.SID = csid;
  gc.policy = gatePolicy.get();
  gc.injector = tracker.get();
  gc.audit = drops.get();
  gc.clock = cfg.Clock;
  control::Handler* raw = handler().get();
  gc.OnBadRequest = [raw] { raw->SendError(std::nullopt, kep::CodeBadRequest); };
  gc.OnMalformed = [raw](const base::Error&) {
    raw->AddStrike(control::AuditBadRequest, "", kep::CodeBadRequest);
  };
  gc.Negotiated = [raw](const kep::Feature& f) { return raw->Negotiated(f); };
  gc.OnError = [this](const base::Error& err) { emit(warningOf(DetailInputError, err)); };
  auto gate = inputgate::Gate::New(std::move(gc));
  if (!gate) return base::Errorf("input gate: %w", gate.error());
  inputGate = *gate;
  inputGate->SetMonitors(mons);
  std::shared_ptr<inputgate::Gate> g = inputGate;
  inp.OnMessage([g](rtc::Message m) {
    if (m.Text) return;       // input travels only as binary messages
    (void)g->Handle(m.Data);  // not an error: the counts are reported by the gate
  });
  inp.OnClose([g] { g->Interrupt(inputgate::InterruptChannelClosed); });
  return {};
}

void sess::startClipboard(const std::shared_ptr<rtc::Channel>& clipCh) {
  Config& cfg = h->cfg_;
  if (!h->clip_ || !kep::HasFeature(cfg.Features, "clipboard.text")) {
    clipCh->OnMessage([](rtc::Message) {});
    return;
  }
  clipDeps d;
  d.sid = csid;
  d.ex = h->clip_.get();
  d.policy = ctlPolicy.get();
  d.peer = port.get();
  d.out = [clipCh](std::string_view text) { return clipCh->SendText(text); };
  d.emit = [this](Event ev) { emit(std::move(ev)); };
  d.record = [this](const audit::Event& e) {
    base::IgnoreError(tryWrite(aud.audit, aud.subject, e),
                      "a failed audit write is reported through the host's warning");
  };
  d.clock = cfg.Clock;
  clip = std::make_unique<clipSession>(std::move(d));
  clipSession* cs = clip.get();
  clipCh->OnMessage([cs](rtc::Message m) {
    cs->handle(std::string_view(reinterpret_cast<const char*>(m.Data.data()), m.Data.size()));
  });
  wg->Go([cs](const base::Context& c) {
    cs->run(c);
    return base::Error();
  });
}

void sess::startTasks(const std::shared_ptr<rtc::Channel>& ctl) {
  // 10.
  // Through the handler, behind what the viewer sent before closing: a viewer's "session.end"
  // comes right before its close and must decide the reason, also when the handler has already
  // finished with it by the time the close comes (its end then reaches openControl).
  ctl->OnClose([this] {
    auto hd = handler();
    if (!hd || !hd->HandleClose()) stop({"error", ErrControlClosed, ""});
  });

  // 11. The media task.
  wg->Go([this](const base::Context& c) {
    if (video) {
      base::Error err = video->Run(c);
      if (err && !c.Done()) stop({"error", base::Errorf("video stream: %w", err), ""});
    } else if (pl) {
      base::Error err = pl->Run(c);
      if (err && !c.Done()) stop({"error", base::Errorf("pipeline: %w", err), ""});
    }
    return base::Error();
  });
  wg->Go([this](const base::Context& c) {
    feedQuality(c);
    return base::Error();
  });
  wg->Go([this, ctl](const base::Context& c) {
    openControl(c, ctl);
    return base::Error();
  });
}

void sess::feedQuality(const base::Context& c) {
  // The peer's bit-rate slot is read on a task of its own: its wait ends with c or when the
  // peer closes (the slot is then no longer read).
  std::shared_ptr<qualityPolicy> pol = policy;
  std::shared_ptr<rtc::Peer> p = rp;
  wg->Go([pol, p](const base::Context& rc) {
    while (auto bps = p->TargetBitrate(rc)) pol->onBitrate(*bps);
    return base::Error();
  });
  base::Clock& clock = *h->cfg_.Clock;
  while (!clock.Sleep(c, kQualityTick)) pol->tick();
}

void sess::openControl(const base::Context& c, std::shared_ptr<rtc::Channel> ctl) {
  Config& cfg = h->cfg_;
  // 1.
  {
    auto [limit, cancelLimit] = base::WithTimeout(c, *cfg.Clock, cfg.Timeouts.ControlOpen);
    const size_t first = rtc::waitFirst({&ctl->Opened().context(), &limit});
    cancelLimit();
    if (first != 0 && !ctl->Opened().released()) {
      if (c.Done()) return;
      // 2.
      stop({"error", ErrControlNotOpened, ""});
      return;
    }
  }
  // 3.
  std::shared_ptr<control::Handler> hd = handler();
  if (base::Error err = hd->Open()) {
    stop({"error", base::Errorf("open control handler: %w", err), ""});
    return;
  }
  // 4.
  ctrlOpened.store(true);
  if (inputGate) inputGate->SetActive(true);
  {
    std::lock_guard lock(mu);
    active = true;
  }
  Event ev;
  ev.Kind = EventActive;
  emit(std::move(ev));
  // 5. What arrived before now waited in the channel's queue and comes first.
  control::Handler* raw = hd.get();
  ctl->OnMessage([raw](rtc::Message m) {
    raw->HandleMessage(
        std::string_view(reinterpret_cast<const char*>(m.Data.data()), m.Data.size()));
  });
  // 6.
  rtc::waitFirst({&hd->Done(), &c});
  if (c.Done() && !hd->Done().Done()) return;
  if (!hd->Done().Done()) return;
  const std::string reason = hd->Reason().String();
  if (hd->EndedByClose()) {
    stop(afterTransportLoss({"error", ErrControlClosed, ""}));
  } else {
    stop(handlerEnd(reason));
  }
}

void sess::onViewerHello() {
  storePin();
  startCursor(
      cursor.get(), *wg,
      [this] {
        auto hd = handler();
        return hd && hd->Negotiated(kep::Feature("cursor.v1"));
      },
      [this] {
        if (pl) pl->SetSeparateCursor(true);
      });
}

void sess::storePin() {
  PinStore* pins = h->cfg_.Pins;
  if (!pins || peer.Pin != signalclient::PinNone) return;
  {
    std::lock_guard lock(mu);
    if (!active) return;
  }
  base::Error err = base::CatchPanic([&] { return pins->Set(peer.ID, peer.Key); });
  if (err) emit(warningOf(DetailPinNotStored, err));
}

}  // namespace kestrova::session::internal
