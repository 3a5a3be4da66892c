// The driver of one accepted session and its main loop: the screen source, the WebRTC peer, the
// offer, and the one place where the session's life is decided.
#include <algorithm>
#include <utility>

#include "agent/session/host.h"
#include "agent/session/loop_internal.h"
#include "agent/session/session.h"
#include "kep/session.h"

namespace kestrova::session::internal {

namespace {

// Takes a value out of a factory, turning whatever it throws into its error.
template <class T, class F>
base::Result<T> produce(const F& fn) {
  std::optional<base::Result<T>> out;
  base::Error fault = base::CatchPanicVoid([&] { out.emplace(fn()); });
  if (fault) return base::Fail(fault);
  return std::move(*out);
}

Event eventOf(const EventKind& kind, std::string detail = {}, base::Error err = {}) {
  Event ev;
  ev.Kind = kind;
  ev.Detail = std::move(detail);
  ev.Err = std::move(err);
  return ev;
}

}  // namespace

std::pair<int64_t, int64_t> videoSize(const std::vector<capture::Monitor>& mons) {
  int64_t w = 0, h = 0;
  for (const auto& m : mons) {
    if (int64_t{m.W} * m.H > w * h) {
      w = m.W;
      h = m.H;
    }
  }
  return {w, h};
}

std::pair<int64_t, int64_t> sourceSize(const std::vector<capture::Monitor>& mons) {
  if (mons.empty()) return {0, 0};
  auto primary = std::find_if(mons.begin(), mons.end(), [](const auto& m) { return m.Primary; });
  const capture::Monitor& src = primary != mons.end() ? *primary : mons.front();
  return {src.W, src.H};
}

void sess::wake() {
  // A full slot already holds a wake-up the loop has not taken; this one collapses into it.
  wake_.TrySend(true);
}

void sess::run() {
  ending e = drive();
  finish(e.reason, e.err);
}

ending sess::drive() {
  // 1. A stop request made before the session got here wins before anything is opened.
  if (auto got = stopCh.TryRecv()) {
    by = got->by;
    return {got->reason, got->err};
  }
  Config& cfg = h->cfg_;
  // 2.
  const VideoSource& source = cfg.Required.Video;
  if (source.IsPreEncoded()) return driveEncoded();
  // 3.
  auto opened = produce<std::unique_ptr<capture::Capturer>>(source.Capture());
  if (!opened) return {"error", base::Errorf("open capture: %w", opened.error())};
  if (!*opened) {
    return {"error", base::Errorf("open capture: %w", capture::ErrUnavailable)};
  }
  capturer = std::shared_ptr<capture::Capturer>(std::move(*opened));
  auto stopCapture = [this] {
    base::IgnoreError(capturer->Stop(), "the capturer is given up after a failed start");
  };
  // 4.
  auto listed = capturer->Monitors();
  if (!listed || listed->empty()) {
    stopCapture();
    base::Error cause = listed ? base::Error() : listed.error();
    return {"error",
            base::Errorf("list monitors: %w", base::Join({cause, capture::ErrUnavailable}))};
  }
  // 5.
  mons = *listed;
  CursorSetup cs;
  cs.features = &features;
  cs.capturer = capturer.get();
  cs.configPointer = cfg.Parts.Pointer;
  cs.send = controlCursorSend([this]() -> control::Handler* { return handler().get(); });
  cs.hidden = protectedArea([this] { return deskDown.load(); }, cfg.Parts.Redact);
  cs.clock = cfg.Clock;
  cursor = setupCursor(std::move(cs));
  // 6.
  if (base::Error err = newPeer()) {
    stopCapture();
    return {"error", err};
  }
  // 7.
  enc = std::make_shared<encoderAdapter>(
      ctx, *source.Encoders(), cfg.Quality.Preset,
      [this](const std::string& desc) { emit(eventOf(EventEncoder, desc)); });
  // 8.
  policy = std::make_shared<qualityPolicy>(qc);
  // 9.
  pipeline::Config pc;
  pc.Capture = capturer;
  if (source.Capture()) {
    auto reopen = source.Capture();
    pc.Reopen = [reopen]() -> base::Result<std::shared_ptr<capture::Capturer>> {
      auto c = produce<std::unique_ptr<capture::Capturer>>(reopen);
      if (!c) return base::Fail(c.error());
      if (!*c) return base::Fail(capture::ErrUnavailable);
      return std::shared_ptr<capture::Capturer>(std::move(*c));
    };
  }
  pc.Redact = cfg.Parts.Redact;
  pc.Encoder = enc;
  pc.Sink = std::make_shared<peerSink>(rp);
  pc.Policy = policy;
  pc.OnScreenInfo = [this](const pipeline::ScreenInfo& si) { onScreenInfo(si); };
  if (cursor) {
    cursorPump* pump = cursor.get();
    pc.OnCursor = [pump](const capture::CursorState& st, const capture::Rect& mon) {
      pump->Observe(st, mon);
    };
  }
  pc.Monitor = -1;
  pc.Clock = cfg.Clock;
  auto made = pipeline::New(std::move(pc));
  if (!made) {
    stopCapture();
    return {"error", base::Errorf("pipeline: %w", made.error())};
  }
  // 10.
  pl = std::move(*made);
  policy->setPipeline(pl.get());
  return offer();
}

ending sess::driveEncoded() {
  Config& cfg = h->cfg_;
  auto opened = openEncoded(cfg.Required.Video.Stream());
  if (!opened) return {"error", opened.error()};
  video = *opened;
  std::erase_if(features, [](const kep::Feature& f) { return f == "cursor.v1"; });
  mons = video->monitors();
  if (base::Error err = newPeer()) return {"error", err};
  policy = std::make_shared<qualityPolicy>(qc);
  policy->setVideo(video);
  video->sink = std::make_shared<peerSink>(rp);
  video->policy = policy;
  video->onScreen = [this](const pipeline::ScreenInfo& si) { onScreenInfo(si); };
  return offer();
}

base::Error sess::newPeer() {
  Config& cfg = h->cfg_;
  // 1. The largest monitor by area; the first of equals wins.
  const auto [w, ht] = videoSize(mons);
  // 2.
  rtc::Config rc = cfg.RTC;
  rc.RelayOnly = relayOnly;
  rc.Monitor = {.Width = w, .Height = ht, .FPS = 30};
  rc.OnEvent = [this](const rtc::Event& ev) { onRTC(ev); };
  if (cfg.Parts.Files) {
    // Called on the stack's thread, possibly while activation is still making the service.
    rc.AcceptFile = [this](const std::string& id, std::shared_ptr<rtc::FileChannel> ch) {
      sessionFiles* running = filesRunning();
      return running && running->acceptRTC(id, std::move(ch));
    };
  }
  rc.AudioOut = offers("audio.opus");
  speaker = newSpeaker();
  if (speaker) {
    rc.AudioIn = true;
    rc.OnMicPacket = [sp = speaker](std::vector<uint8_t> pkt) { sp->Push(pkt); };
  }
  // 3.
  std::optional<kep::TURNInfo> turn;
  base::IgnoreError(base::CatchPanicVoid([&] { turn = cfg.Required.Signal.get().TURN(); }),
                    "without the current relay servers the template's still apply");
  if (turn && !turn->URLs.empty()) {
    rc.ICEServers.push_back(
        {.URLs = turn->URLs, .Username = turn->Username, .Credential = turn->Credential});
  }
  // 4.
  if (!cfg.WebRTC) return base::Errorf("create peer: %w", ErrNoStack);
  auto p = rtc::Peer::New(*cfg.WebRTC, rc);
  if (!p) return base::Errorf("create peer: %w", p.error());
  rp = *p;
  // 5. The source size is the primary monitor's (the first one's when none is primary).
  quality::Config qcfg;
  qcfg.Clock = cfg.Clock;
  qcfg.Settings = cfg.Quality;
  std::tie(qcfg.SourceWidth, qcfg.SourceHeight) = sourceSize(mons);
  auto q = quality::Controller::New(qcfg);
  if (!q) return base::Errorf("quality controller: %w", q.error());
  qc = std::move(*q);
  return {};
}

base::Error sess::send(std::string_view type, const kep::SessionBody& body) {
  auto text = kep::MarshalSessionBody(body);
  if (!text) return base::Errorf("marshal %s: %w", type, text.error());
  auto [sendCtx, cancelSend] = base::WithTimeout(ctx, *h->cfg_.Clock, h->cfg_.Timeouts.End);
  base::Error err = base::CatchPanic([&] { return in->Send(sendCtx, type, *text); });
  cancelSend();
  return err;
}

ending sess::offer() {
  auto sdp = rp->CreateOffer(ctx);
  if (!sdp) return {"error", base::Errorf("create offer: %w", sdp.error())};
  kep::SDPOffer body;
  body.SDP = *sdp;
  if (base::Error err = send(kep::kTypeSDPOffer, body)) {
    return {"error", base::Errorf("send offer: %w", err)};
  }
  // "connecting" is emitted by the loop once its answer timer runs.
  return loop();
}

ending sess::loop() {
  Config& cfg = h->cfg_;
  // Every source signals the one wake-up after it put its item; the loop looks at every
  // source before it waits, so no signal is lost.
  base::TimerPtr answerTimer = cfg.Clock->AfterFunc(cfg.Timeouts.Answer, [this] {
    answerFired_.store(true);
    wake();
  });
  base::TimerPtr connectTimer;
  base::OnDoneGuard onCancel(ctx, [this] { wake(); });
  base::OnDoneGuard onViewerGone(in->Done(), [this] { wake(); });

  // The forwarder of the request's relayed messages: one at a time, so the request's own
  // queue keeps its bound.
  relayed_ = std::make_unique<base::Queue<signalclient::Message>>(1);
  auto [fwdCtx, stopFwd] = base::WithCancel(ctx);
  base::TaskGroup forwarder(fwdCtx);
  forwarder.Go([this](const base::Context& c) {
    base::Queue<signalclient::Message>& src = in->Messages();
    for (;;) {
      auto m = src.Recv(c);
      if (!m) {
        if (base::Is(m.error(), base::ErrQueueClosed)) relayed_->Close();
        wake();
        return base::Error();
      }
      base::Error err = relayed_->Send(c, std::move(*m));
      wake();
      if (err) return base::Error();
    }
  });
  struct cleanup {
    base::TimerPtr& a;
    base::TimerPtr& c;
    base::CancelFunc stop;
    base::TaskGroup& fwd;
    ~cleanup() {
      if (a) a->Stop();
      if (c) c->Stop();
      stop();
      base::IgnoreError(fwd.Wait(), "the forwarder reports through the relayed queue");
    }
  } atEnd{answerTimer, connectTimer, stopFwd, forwarder};
  emit(eventOf(EventConnecting));

  bool relayOpen = true;
  for (;;) {
    if (auto got = stopCh.TryRecv()) {
      by = got->by;
      return {got->reason, got->err};
    }
    if (ctx.Done()) return {"host_closed", {}};
    if (in->Done().Done()) {
      const base::Error err = in->Err();
      by = endedByOf(err);
      return {endReasonOf(err), {}};
    }
    if (answerFired_.exchange(false) && !answered) return {"timeout", ErrNoAnswer};
    if (connectFired_.exchange(false) && !activated) return {"timeout", ErrConnectTimeout};
    if (relayOpen) {
      if (auto m = relayed_->TryRecv()) {
        bool first = false;
        kep::DTLSFingerprint fp;
        if (base::Error err = onSignal(*m, first, fp)) return {"error", err};
        if (first) {
          connectTimer = cfg.Clock->AfterFunc(cfg.Timeouts.Connect, [this] {
            connectFired_.store(true);
            wake();
          });
          wg->Go([this, fp](const base::Context&) {
            verify(fp);
            return base::Error();
          });
        }
        continue;
      }
      if (relayed_->Closed() && relayed_->Len() == 0) relayOpen = false;
    }
    if (auto v = verified_.TryRecv()) {
      if (*v) return {"error", base::Errorf("verify DTLS fingerprint: %w", *v)};
      if (base::Error err = activate()) return {"error", err};
      activated = true;
      continue;
    }
    if (auto ev = rtcEv.TryRecv()) {
      if (auto end = onRTCEvent(*ev)) return std::move(*end);
      continue;
    }
    // The wake-up queue is never closed, so the wait ends only with a signal.
    auto woke = wake_.Recv(base::Context::Background());
    (void)woke;
  }
}

base::Error sess::onSignal(const signalclient::Message& m, bool& firstAnswer,
                           kep::DTLSFingerprint& fp) {
  std::shared_ptr<const kep::SessionBody> body = m.Parsed;
  if (!body) {
    auto parsed = kep::ParseSessionBody(m.Type, m.Body);
    if (!parsed) return {};  // the signalling client delivers only parsed bodies it checked
    body = std::move(*parsed);
  }
  if (const auto* c = dynamic_cast<const kep::ICECandidate*>(body.get())) {
    // A refused candidate is reported by the peer itself as "candidate_rejected".
    base::IgnoreError(rp->AddRemoteCandidate({.Candidate = c->Candidate,
                                              .SDPMid = c->SDPMid,
                                              .SDPMLineIndex = c->SDPMLineIndex,
                                              .Ufrag = c->Ufrag}),
                      "the peer reports rejected candidates through its events");
    return {};
  }
  if (const auto* a = dynamic_cast<const kep::SDPAnswer*>(body.get())) {
    auto got = rp->SetRemoteAnswer(a->SDP);
    if (!got) return base::Errorf("apply sdp.answer: %w", got.error());
    if (!answered) {
      answered = true;
      firstAnswer = true;
      fp = *got;
    }
    return {};
  }
  if (dynamic_cast<const kep::ICEDone*>(body.get())) {
    base::IgnoreError(rp->RemoteCandidatesDone(),
                      "a peer that cannot take the end of candidates fails through its events");
  }
  return {};
}

void sess::verify(const kep::DTLSFingerprint& fp) {
  auto [vctx, cancelV] = base::WithTimeout(ctx, *h->cfg_.Clock, h->cfg_.Timeouts.Connect);
  base::Error err = rp->VerifyRemoteFingerprint(vctx, fp);
  cancelV();
  verified_.TrySend(std::move(err));
  wake();
}

std::optional<ending> sess::onRTCEvent(const rtc::Event& ev) {
  using K = rtc::EventKind;
  switch (ev.Kind) {
    case K::ice_candidate: {
      kep::ICECandidate body;
      body.Candidate = ev.Candidate.Candidate;
      body.SDPMid = ev.Candidate.SDPMid;
      body.SDPMLineIndex = ev.Candidate.SDPMLineIndex;
      body.Ufrag = ev.Candidate.Ufrag;
      if (base::Error err = send(kep::kTypeICECandidate, body)) {
        return ending{"error", base::Errorf("send ice.candidate: %w", err)};
      }
      return std::nullopt;
    }
    case K::ice_gathering_done:
      if (base::Error err = send(kep::kTypeICEDone, kep::ICEDone{})) {
        return ending{"error", base::Errorf("send ice.done: %w", err)};
      }
      return std::nullopt;
    case K::connected:
      return std::nullopt;
    case K::restart_offer: {
      if (inputGate) inputGate->Interrupt(inputgate::InterruptICERestart);
      kep::SDPOffer body;
      body.SDP = ev.SDP;
      body.ICERestart = true;
      if (base::Error err = send(kep::kTypeSDPOffer, body)) {
        return ending{"error", base::Errorf("send restart offer: %w", err)};
      }
      return std::nullopt;
    }
    case K::timeout:
      return ending{"timeout", ev.Err};
    case K::failed:
      return transportEnding({"error", base::Errorf("%s: %w", ev.Reason, ev.Err)});
    case K::keyframe_requested:
      if (pl) pl->RequestKeyframe();
      if (video) video->RequestKeyframe();
      return std::nullopt;
    case K::unexpected_channel:
      emit(eventOf(EventViolation, std::string(DetailUnexpectedChannel)));
      base::IgnoreError(aud.violation(DetailUnexpectedChannel, ""),
                        "a failed audit write is reported through the host's warning");
      return std::nullopt;
    case K::closed:
      if (ev.Err) return transportEnding({"error", ev.Err});
      return std::nullopt;
    case K::transport: {
      Event out = eventOf(EventTransport);
      out.Pair = ev.Transport;
      emit(std::move(out));
      return std::nullopt;
    }
    case K::candidate_rejected:
      emit(eventOf(EventWarning, std::string(DetailCandidateRejectedPrefix) + ev.Reason));
      return std::nullopt;
  }
  return std::nullopt;
}

// A viewer ends a session by sending "session.end" (or ending it through the service) and
// closing its connection right behind it, so the loss of the connection or of the control
// channel can overtake the end on its way. While the session is active, the control handler
// and the request get a moment: a handler that finishes with a reason the viewer gave, or a
// request that ends, decides the end; otherwise it is the loss.
stopReq sess::afterTransportLoss(stopReq lost) {
  std::shared_ptr<control::Handler> hd = handler();
  if (!hd || !ctrlOpened.load()) return lost;
  auto [grace, cancelGrace] = base::WithTimeout(ctx, *h->cfg_.Clock, kViewerEndGrace);
  rtc::waitFirst({&hd->Done(), &in->Done(), &grace});
  if (hd->Done().Done() && !hd->EndedByClose()) {
    const std::string reason = hd->Reason().String();
    if (!reason.empty() && reason != "error" && reason != "host_closed") return handlerEnd(reason);
  }
  // The handler ended without the viewer's word (by the loss itself): the request may still.
  rtc::waitFirst({&in->Done(), &grace});
  cancelGrace();
  if (in->Done().Done()) {
    const base::Error err = in->Err();
    return {endReasonOf(err), {}, endedByOf(err)};
  }
  return lost;
}

ending sess::transportEnding(ending failed) {
  stopReq r = afterTransportLoss({failed.reason, failed.err, ""});
  by = r.by;
  return {r.reason, r.err};
}

void sess::onRTC(const rtc::Event& ev) {
  if (!rtcEv.TrySend(ev)) {
    stop({"error", ErrEventOverflow, ""});
  }
  wake();
}

void sess::onScreenInfo(const pipeline::ScreenInfo& si) {
  // 1.
  deskDown.store(!si.Available);
  if (cursor) cursor->Wake();
  // 2. The engine's flag is the union over the host's sessions.
  const bool secure = !si.Available && si.Reason == "secure_desktop";
  h->markSecureDesktop(sid, secure);
  // 3.
  if (secure && inputGate) inputGate->Interrupt(inputgate::InterruptSecureDesktop);
  // 4.
  if (inputGate) inputGate->SetMonitors(si.Monitors);
  // 5.
  if (auto hd = handler()) hd->RefreshScreenInfo();
  // 6.
  Event ev = eventOf(EventScreen, si.Reason);
  ev.Monitors = static_cast<int>(si.Monitors.size());
  ev.Available = si.Available;
  emit(std::move(ev));
}

}  // namespace kestrova::session::internal
