#include "agent/mediapath/host.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "agent/capture/windows/dxgi/capturer.h"
#include "agent/encode/openh264/openh264.h"
#include "agent/media/redact/redact.h"
#include "agent/rtc/peer.h"
#include "agent/session/quality/quality.h"
#include "base/task.h"
#include "platform/webrtc/gst/gst.h"

namespace kestrova::mediapath {
namespace {

constexpr base::Duration kHostConnectWait = base::seconds(20);
// How often the session re-evaluates its quality controller between estimates.
constexpr base::Duration kQualityTickEvery = base::milliseconds(250);

// The encoder chain as the pipeline sees it.
class chainEncoder final : public pipeline::Encoder, public pipeline::QPHinter {
 public:
  chainEncoder(std::unique_ptr<encode::Chain> chain, encode::EncoderConfig cfg, Probe* probe)
      : chain_(std::move(chain)), cfg_(std::move(cfg)), probe_(probe) {}
  ~chainEncoder() override {
    base::IgnoreError(chain_->Close(), "the path is going away; nothing waits for its output");
  }

  base::Result<std::vector<uint8_t>> Encode(const pipeline::Frame& frame, bool idr) override {
    if (probe_) probe_->EncodeBegin();
    base::Result<std::vector<uint8_t>> r;
    if (!idr && frame.Unchanged()) r = chain_->Repeat();
    if (!r || r->empty()) r = chain_->Encode(frame.I420(), idr);
    if (probe_) probe_->EncodeEnd();
    return r;
  }
  base::Error Reconfigure(int64_t w, int64_t h) override {
    // The chain was opened for the screen's size (the rate setters reach it directly); opening
    // the codec again for the same size would only delay the first picture.
    const bool first = std::exchange(first_, false);
    if (first && cfg_.Width == w && cfg_.Height == h) return base::Error();
    cfg_.Width = w;
    cfg_.Height = h;
    if (probe_) probe_->ReconfigureBegin();
    base::Error err = chain_->Reconfigure(cfg_);
    if (probe_) probe_->ReconfigureEnd();
    return err;
  }
  void SetBitrate(int64_t bps) override {
    cfg_.BitrateBps = bps;
    chain_->SetBitrate(bps);
  }
  void SetFramerate(double fps) override {
    cfg_.MaxFPS = fps;
    chain_->SetFramerate(fps);
  }
  void HintQP(int64_t minQP, int64_t maxQP) override {
    base::IgnoreError(chain_->SetQPRange(minQP, maxQP),
                      "a hint: the encoder keeps its own range when it refuses one");
  }
  encode::Stats Stats() const { return chain_->Stats(); }

 private:
  std::unique_ptr<encode::Chain> chain_;
  encode::EncoderConfig cfg_;
  Probe* probe_;
  bool first_ = true;
};

// The peer as the pipeline's sink.
class peerSink final : public pipeline::SampleSink {
 public:
  peerSink(std::shared_ptr<rtc::Peer> peer, Probe* probe) : peer_(std::move(peer)), probe_(probe) {}
  base::Error WriteSample(std::span<const uint8_t> bytes, base::Duration duration) override {
    if (probe_) probe_->SendBegin();
    base::Error err = peer_->WriteSample(bytes, duration);
    if (probe_) probe_->SendEnd();
    return err;
  }

 private:
  std::shared_ptr<rtc::Peer> peer_;
  Probe* probe_;
};

// The stack with the chosen congestion control, handing the connection's estimator to the
// host end as well as to the peer.
class estimatorTap final : public webrtc::Stack {
 public:
  estimatorTap(std::unique_ptr<webrtc::Stack> inner, webrtc::Options::Congestion c,
               std::function<void(std::shared_ptr<webrtc::Estimator>)> got)
      : inner_(std::move(inner)), congestion_(c), got_(std::move(got)) {}
  webrtc::Capabilities Caps() const override { return inner_->Caps(); }
  base::Result<webrtc::Certificate> NewCertificate() override { return inner_->NewCertificate(); }
  base::Result<std::unique_ptr<webrtc::PeerConnection>> NewPeerConnection(
      const webrtc::Options& options, webrtc::PeerHandlers handlers) override {
    webrtc::Options o = options;
    o.congestion = congestion_;
    o.onEstimator = [prev = options.onEstimator, got = got_](
                        const std::string& id, std::shared_ptr<webrtc::Estimator> est) {
      if (got) got(est);
      if (prev) prev(id, std::move(est));
    };
    return inner_->NewPeerConnection(o, std::move(handlers));
  }

 private:
  std::unique_ptr<webrtc::Stack> inner_;
  webrtc::Options::Congestion congestion_;
  std::function<void(std::shared_ptr<webrtc::Estimator>)> got_;
};

// The session's quality controller as the pipeline's policy, joined the way the session joins
// it: every estimate the peer publishes goes in, a tick re-evaluates it between estimates, and
// a change of picture size asks for a key frame.
class followPolicy final : public pipeline::Policy {
 public:
  explicit followPolicy(std::unique_ptr<quality::Controller> c) : c_(std::move(c)) {}

  void OnEncoded(const pipeline::EncodeStats& stats) override {
    if (stats.Kind != pipeline::FrameKind::Captured) return;
    keyframeIf(c_->OnEncoded({.Bytes = stats.Bytes, .EncodeTime = stats.EncodeTime}));
  }
  void OnSourceSize(int64_t w, int64_t h) override {
    if (auto u = c_->SetSourceSize(w, h)) keyframeIf(*u);
  }
  pipeline::Target Target() override {
    const quality::Output o = c_->Output();
    return pipeline::Target{.BitrateBps = o.BitrateBps,
                            .FPS = o.FPS,
                            .Scale = o.Scale,
                            .MinQP = o.MinQP,
                            .MaxQP = o.MaxQP,
                            .ClearText = o.ClearText};
  }
  void onBitrate(int64_t bps) { keyframeIf(c_->OnTargetBitrate(bps)); }
  void tick() { keyframeIf(c_->Tick()); }
  void setPipeline(pipeline::Pipeline* p) { pipe_.store(p); }

 private:
  void keyframeIf(const quality::Update& u) {
    if (!u.RequestIDR) return;
    if (pipeline::Pipeline* p = pipe_.load()) p->RequestKeyframe();
  }
  std::unique_ptr<quality::Controller> c_;
  std::atomic<pipeline::Pipeline*> pipe_{nullptr};
};

}  // namespace

struct HostEnd::State {
  HostOptions opts;
  std::unique_ptr<webrtc::Stack> stack;
  std::shared_ptr<rtc::Peer> host;
  std::shared_ptr<chainEncoder> encoder;
  std::shared_ptr<followPolicy> policy;
  std::unique_ptr<pipeline::Pipeline> pipe;
  std::optional<kep::DTLSFingerprint> fingerprint;

  std::mutex mu;
  bool released = false;
  std::vector<webrtc::Candidate> held;
  std::shared_ptr<webrtc::Estimator> estimator;
  bool stopped = false;
  base::Error stopErr;
  std::unique_ptr<base::TaskGroup> tasks;

  void onEvent(const rtc::Event& ev) {
    if (ev.Kind == rtc::EventKind::keyframe_requested) {
      std::lock_guard l(mu);
      if (pipe) pipe->RequestKeyframe();
      return;
    }
    if (ev.Kind != rtc::EventKind::ice_candidate) return;
    const webrtc::Candidate c{ev.Candidate.Candidate, ev.Candidate.SDPMid,
                              ev.Candidate.SDPMLineIndex, ev.Candidate.Ufrag};
    {
      std::lock_guard l(mu);
      if (!released) {
        held.push_back(c);
        return;
      }
    }
    if (opts.OnCandidate) opts.OnCandidate(c);
  }
};

HostEnd::HostEnd(std::unique_ptr<State> s) : s_(std::move(s)) {}

HostEnd::~HostEnd() {
  base::IgnoreError(Stop(), "destroyed without Stop: no one asks for the cause");
}

base::Result<std::unique_ptr<HostEnd>> HostEnd::New(HostOptions opts) {
  auto st = std::make_unique<State>();
  st->opts = std::move(opts);
  State* s = st.get();
  std::unique_ptr<HostEnd> end(new HostEnd(std::move(st)));

  auto stack = webrtc::NewGstStack();
  if (!stack) return base::Fail(stack.error());
  s->stack = std::make_unique<estimatorTap>(std::move(*stack), s->opts.Congestion,
                                            [s](std::shared_ptr<webrtc::Estimator> est) {
                                              std::lock_guard l(s->mu);
                                              s->estimator = std::move(est);
                                            });

  // The capturer and the screen it shows.
  dxgi::Options copts;
  copts.Clock = s->opts.Clock;
  if (Probe* p = s->opts.Probe) copts.Timings = [p](const dxgi::FrameTiming&) { p->Captured(); };
  std::shared_ptr<capture::Capturer> cap = dxgi::New(std::move(copts));
  auto mons = cap->Monitors();
  if (!mons) return base::Fail(mons.error());
  if (mons->empty()) return base::Fail(base::Error::New("mediapath: no monitor"));
  const capture::Monitor& mon = mons->front();

  auto redactions = redact::NewRegistry();
  for (size_t i = 0; i < s->opts.Protected.size(); ++i) {
    if (base::Error err = redactions->Set("protected-" + std::to_string(i), s->opts.Protected[i],
                                          redact::kSourceConsent)) {
      return base::Fail(err);
    }
  }

  // The encoder chain on the distribution's library only (nothing is fetched).
  auto reg = encode::NewRegistry();
  openh264::Options eo;
  eo.Loader = openh264::Loader{};
  eo.Loader->Dir = "/nonexistent/kestrova-openh264";
  eo.Encoder.Threads = s->opts.EncoderThreads;
  eo.Encoder.Clock = s->opts.Clock;
  if (base::Error err = openh264::Register(*reg, eo)) return base::Fail(err);
  encode::EncoderConfig ecfg;
  ecfg.Width = mon.W;
  ecfg.Height = mon.H;
  ecfg.MaxFPS = static_cast<double>(s->opts.FPS);
  ecfg.BitrateBps = s->opts.BitrateBps;
  auto chain = reg->Open(base::Context::Background(), encode::kMIMEH264, ecfg,
                         {encode::WithClock(*s->opts.Clock)});
  if (!chain) return base::Fail(chain.error());
  s->encoder = std::make_shared<chainEncoder>(std::move(*chain), ecfg, s->opts.Probe);

  if (s->opts.FollowEstimate) {
    quality::Config qcfg;
    qcfg.Clock = s->opts.Clock;
    qcfg.SourceWidth = mon.W;
    qcfg.SourceHeight = mon.H;
    auto q = quality::Controller::New(qcfg);
    if (!q) return base::Fail(q.error());
    s->policy = std::make_shared<followPolicy>(std::move(*q));
  }

  rtc::Config rcfg;
  rcfg.Clock = s->opts.Clock;
  rcfg.Loopback = s->opts.Loopback;
  rcfg.Monitor = {.Width = mon.W, .Height = mon.H, .FPS = s->opts.FPS};
  rcfg.MaxBitrate = s->opts.MaxBitrate;
  rcfg.OnEvent = [s](const rtc::Event& ev) { s->onEvent(ev); };
  auto peer = rtc::Peer::New(*s->stack, rcfg);
  if (!peer) return base::Fail(peer.error());
  s->host = *peer;

  pipeline::Config pcfg;
  pcfg.Capture = cap;
  pcfg.Redact = redactions;
  pcfg.Encoder = s->encoder;
  pcfg.Sink = std::make_shared<peerSink>(s->host, s->opts.Probe);
  pcfg.Policy = s->policy;
  pcfg.CSCWorkers = s->opts.CSCWorkers;
  pcfg.Clock = s->opts.Clock;
  auto pipe = pipeline::New(std::move(pcfg));
  if (!pipe) return base::Fail(pipe.error());
  {
    std::lock_guard l(s->mu);
    s->pipe = std::move(*pipe);
  }
  if (s->policy) s->policy->setPipeline(s->pipe.get());
  return end;
}

base::Result<std::string> HostEnd::Offer(const base::Context& ctx) {
  return s_->host->CreateOffer(ctx);
}

void HostEnd::ReleaseCandidates() {
  std::vector<webrtc::Candidate> held;
  {
    std::lock_guard l(s_->mu);
    s_->released = true;
    held.swap(s_->held);
  }
  if (s_->opts.OnCandidate) {
    for (const auto& c : held) s_->opts.OnCandidate(c);
  }
}

base::Error HostEnd::SetAnswer(const std::string& sdp) {
  auto fp = s_->host->SetRemoteAnswer(sdp);
  if (!fp) return fp.error();
  std::lock_guard l(s_->mu);
  s_->fingerprint = *fp;
  return base::Error();
}

base::Error HostEnd::AddCandidate(const webrtc::Candidate& c) {
  return s_->host->AddRemoteCandidate({c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment});
}

base::Error HostEnd::Connect(const base::Context& ctx) {
  std::optional<kep::DTLSFingerprint> fp;
  {
    std::lock_guard l(s_->mu);
    fp = s_->fingerprint;
    if (s_->stopped) return rtc::ErrConnectionFailed;
  }
  if (!fp) return base::Error::New("mediapath: no answer set");
  {
    auto [wait, cancel] = base::WithTimeout(ctx, *s_->opts.Clock, kHostConnectWait);
    if (base::Error err = s_->host->VerifyRemoteFingerprint(wait, *fp)) return err;
  }
  State* s = s_.get();
  std::lock_guard l(s->mu);
  if (s->stopped) return rtc::ErrConnectionFailed;
  s->tasks = std::make_unique<base::TaskGroup>();
  s->tasks->Go([s](const base::Context& c) -> base::Error {
    base::Error err = s->pipe->Run(c);
    return c.Done() ? base::Error() : err;
  });
  if (s->policy) {
    // The peer's newest estimate, as the session takes it; its wait ends with the task's
    // context or when the peer closes.
    s->tasks->Go([s](const base::Context& c) -> base::Error {
      while (auto bps = s->host->TargetBitrate(c)) s->policy->onBitrate(*bps);
      return base::Error();
    });
    s->tasks->Go([s](const base::Context& c) -> base::Error {
      while (!s->opts.Clock->Sleep(c, kQualityTickEvery)) s->policy->tick();
      return base::Error();
    });
  }
  return base::Error();
}

std::shared_ptr<webrtc::Estimator> HostEnd::Estimator() const {
  std::lock_guard l(s_->mu);
  return s_->estimator;
}

pipeline::Metrics HostEnd::Metrics() const {
  return s_->pipe ? s_->pipe->Metrics() : pipeline::Metrics{};
}

encode::Stats HostEnd::EncoderStats() const {
  return s_->encoder ? s_->encoder->Stats() : encode::Stats{};
}

base::Error HostEnd::Stop() {
  base::TaskGroup* tasks = nullptr;
  {
    std::lock_guard l(s_->mu);
    if (s_->stopped) return s_->stopErr;
    s_->stopped = true;
    tasks = s_->tasks.get();
  }
  base::Error err;
  if (tasks) {
    tasks->Cancel();
    if (s_->pipe) s_->pipe->wake();
    err = tasks->Wait();
  }
  if (s_->host) s_->host->Close();
  std::lock_guard l(s_->mu);
  s_->stopErr = err;
  return err;
}

}  // namespace kestrova::mediapath
