#include "agent/mediapath/mediapath.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "agent/capture/windows/dxgi/capturer.h"
#include "agent/encode/openh264/openh264.h"
#include "agent/media/redact/redact.h"
#include "agent/rtc/peer.h"
#include "base/context.h"
#include "base/task.h"
#include "platform/webrtc/gst/gst.h"

namespace kestrova::mediapath {
namespace {

constexpr base::Duration kConnectWait = base::seconds(20);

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
    auto r = chain_->Encode(frame.I420(), idr);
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

}  // namespace

struct Path::State {
  Options opts;
  std::unique_ptr<webrtc::Stack> stack;
  std::shared_ptr<rtc::Peer> host;
  std::unique_ptr<webrtc::PeerConnection> viewer;
  std::shared_ptr<chainEncoder> encoder;
  std::unique_ptr<pipeline::Pipeline> pipe;
  std::unique_ptr<webrtc::TestDecoder> decoder;

  std::mutex mu;
  std::condition_variable cv;
  bool forward = false;  // candidates go straight across once the answer is set
  std::vector<webrtc::Candidate> viewerHeld;
  std::vector<rtc::Candidate> hostHeld;
  std::shared_ptr<webrtc::RemoteTrack> video;
  bool stopped = false;
  base::Error stopErr;

  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> decoded{0};
  std::unique_ptr<base::TaskGroup> tasks;

  void toViewer(const rtc::Candidate& c) {
    base::IgnoreError(viewer->AddICECandidate({c.Candidate, c.SDPMid, c.SDPMLineIndex, c.Ufrag}),
                      "a candidate the viewer cannot use leaves the others to connect");
  }
  void toHost(const webrtc::Candidate& c) {
    base::IgnoreError(
        host->AddRemoteCandidate({c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment}),
        "a candidate the host refuses leaves the others to connect");
  }

  void onHostEvent(const rtc::Event& ev) {
    if (ev.Kind == rtc::EventKind::keyframe_requested) {
      std::lock_guard l(mu);
      if (pipe) pipe->RequestKeyframe();
      return;
    }
    if (ev.Kind != rtc::EventKind::ice_candidate) return;
    {
      std::lock_guard l(mu);
      if (!forward) {
        hostHeld.push_back(ev.Candidate);
        return;
      }
    }
    toViewer(ev.Candidate);
  }

  webrtc::PeerHandlers viewerHandlers() {
    webrtc::PeerHandlers h;
    h.onLocalCandidate = [this](std::optional<webrtc::Candidate> c) {
      if (!c) return;
      {
        std::lock_guard l(mu);
        if (!forward) {
          viewerHeld.push_back(*c);
          return;
        }
      }
      toHost(*c);
    };
    h.onRemoteTrack = [this](std::shared_ptr<webrtc::RemoteTrack> t) {
      if (t->Kind() != "video") return;
      std::lock_guard l(mu);
      video = std::move(t);
      cv.notify_all();
    };
    return h;
  }

  base::Error connect() {
    const base::Context bg = base::Context::Background();
    auto cert = stack->NewCertificate();
    if (!cert) return cert.error();
    webrtc::Options vo;
    vo.loopback = true;
    vo.certificate = *cert;
    vo.bandwidth = {.min = 150'000, .initial = 1'500'000, .max = 20'000'000};
    // A browser's jitter buffer adapts to next to nothing on loopback; the stack's fixed
    // default (200 ms) would be counted as the host's latency.
    vo.receiveLatency = base::milliseconds(10);
    auto vpc = stack->NewPeerConnection(vo, viewerHandlers());
    if (!vpc) return vpc.error();
    viewer = std::move(*vpc);

    auto offer = host->CreateOffer(bg);
    if (!offer) return offer.error();
    if (base::Error err = viewer->SetRemoteDescription(bg, webrtc::SDPType::kOffer, *offer)) {
      return err;
    }
    auto answer = viewer->CreateAnswer(bg);
    if (!answer) return answer.error();
    if (base::Error err = viewer->SetLocalDescription(bg, webrtc::SDPType::kAnswer, *answer)) {
      return err;
    }
    auto fp = host->SetRemoteAnswer(*answer);
    if (!fp) return fp.error();
    std::vector<webrtc::Candidate> vh;
    std::vector<rtc::Candidate> hh;
    {
      std::lock_guard l(mu);
      forward = true;
      vh.swap(viewerHeld);
      hh.swap(hostHeld);
    }
    for (const auto& c : vh) toHost(c);
    for (const auto& c : hh) toViewer(c);
    auto [ctx, cancel] = base::WithTimeout(bg, *opts.Clock, kConnectWait);
    return host->VerifyRemoteFingerprint(ctx, *fp);
  }

  // The viewer's receiving end: access units from the track into the decoder.
  base::Error readTrack(const base::Context& ctx) {
    std::shared_ptr<webrtc::RemoteTrack> track;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return video != nullptr || stopped; });
      track = video;
    }
    if (!track) return base::Error();
    // The host's first key frame may have gone out before the track was linked here; a
    // viewer that cannot decode asks again, as a browser does.
    track->RequestKeyframe();
    while (!ctx.Done()) {
      auto au = track->Read(ctx);
      if (!au) return ctx.Done() ? base::Error() : au.error();
      received.fetch_add(1);
      if (base::Error err = decoder->Push(*au)) return err;
    }
    return base::Error();
  }

  // The viewer's display end: decoded pictures to the caller.
  base::Error readPictures(const base::Context& ctx) {
    base::Duration asked{0};
    while (!ctx.Done()) {
      auto pic = decoder->Pull(base::milliseconds(50));
      if (!pic) return pic.error();
      if (!*pic) {
        // Until the first picture, ask again now and then: a static screen sends nothing
        // else for a second.
        const base::Duration now = opts.Clock->Monotonic();
        if (decoded.load() == 0 && now - asked >= base::milliseconds(200)) {
          std::shared_ptr<webrtc::RemoteTrack> track;
          {
            std::lock_guard l(mu);
            track = video;
          }
          if (track) {
            track->RequestKeyframe();
            asked = now;
          }
        }
        continue;
      }
      const base::Duration at = opts.Clock->Monotonic();
      decoded.fetch_add(1);
      if (opts.OnPicture) opts.OnPicture(**pic, at);
    }
    return base::Error();
  }
};

Path::Path(std::unique_ptr<State> s) : s_(std::move(s)) {}

Path::~Path() { base::IgnoreError(Stop(), "destroyed without Stop: no one asks for the cause"); }

base::Result<std::unique_ptr<Path>> Path::Start(Options opts) {
  auto st = std::make_unique<State>();
  st->opts = std::move(opts);
  State* s = st.get();
  std::unique_ptr<Path> path(new Path(std::move(st)));

  auto stack = webrtc::NewGstStack();
  if (!stack) return base::Fail(stack.error());
  s->stack = std::move(*stack);
  auto dec = webrtc::TestDecoder::New();
  if (!dec) return base::Fail(dec.error());
  s->decoder = std::move(*dec);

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

  // The host's peer and the viewer, connected and proven.
  rtc::Config rcfg;
  rcfg.Clock = s->opts.Clock;
  rcfg.Loopback = true;
  rcfg.Monitor = {.Width = mon.W, .Height = mon.H, .FPS = s->opts.FPS};
  rcfg.MaxBitrate = 20'000'000;
  rcfg.OnEvent = [s](const rtc::Event& ev) { s->onHostEvent(ev); };
  auto peer = rtc::Peer::New(*s->stack, rcfg);
  if (!peer) return base::Fail(peer.error());
  s->host = *peer;
  if (base::Error err = s->connect()) return base::Fail(err);

  pipeline::Config pcfg;
  pcfg.Capture = cap;
  pcfg.Redact = redactions;
  pcfg.Encoder = s->encoder;
  pcfg.Sink = std::make_shared<peerSink>(s->host, s->opts.Probe);
  pcfg.CSCWorkers = s->opts.CSCWorkers;
  pcfg.Clock = s->opts.Clock;
  auto pipe = pipeline::New(std::move(pcfg));
  if (!pipe) return base::Fail(pipe.error());
  {
    std::lock_guard l(s->mu);
    s->pipe = std::move(*pipe);
  }

  s->tasks = std::make_unique<base::TaskGroup>();
  s->tasks->Go([s](const base::Context& ctx) { return s->readTrack(ctx); });
  s->tasks->Go([s](const base::Context& ctx) { return s->readPictures(ctx); });
  s->tasks->Go([s](const base::Context& ctx) -> base::Error {
    base::Error err = s->pipe->Run(ctx);
    return ctx.Done() ? base::Error() : err;
  });
  return path;
}

pipeline::Metrics Path::Metrics() const {
  return s_->pipe ? s_->pipe->Metrics() : pipeline::Metrics{};
}
encode::Stats Path::EncoderStats() const {
  return s_->encoder ? s_->encoder->Stats() : encode::Stats{};
}
uint64_t Path::Received() const { return s_->received.load(); }
uint64_t Path::Decoded() const { return s_->decoded.load(); }

base::Error Path::Stop() {
  {
    std::lock_guard l(s_->mu);
    if (s_->stopped) return s_->stopErr;
    s_->stopped = true;
    s_->cv.notify_all();
  }
  base::Error err;
  if (s_->tasks) {
    s_->tasks->Cancel();
    if (s_->pipe) s_->pipe->wake();
    err = s_->tasks->Wait();
  }
  if (s_->host) s_->host->Close();
  if (s_->viewer) s_->viewer->Close();
  std::lock_guard l(s_->mu);
  s_->stopErr = err;
  return err;
}

// ---- Reading pictures

std::optional<x11::Stamp> ReadStamp(const webrtc::DecodedPicture& pic, int x, int y) {
  return x11::ReadBarcode(pic.Y, pic.W, pic.W, pic.H, x, y);
}

int64_t CountMagenta(const webrtc::DecodedPicture& pic, const capture::Rect& r) {
  // Pure magenta is U 202, V 222 in limited-range BT.601; grey, the redaction fill and the
  // stamps all sit near 128.
  const int cw = (pic.W + 1) / 2, ch = (pic.H + 1) / 2;
  const capture::Rect c = r.Intersect({0, 0, pic.W, pic.H});
  int64_t n = 0;
  for (int y = c.min_y / 2; y < (c.max_y + 1) / 2 && y < ch; ++y) {
    for (int x = c.min_x / 2; x < (c.max_x + 1) / 2 && x < cw; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x);
      if (pic.U[i] > 170 && pic.V[i] > 185) ++n;
    }
  }
  return n;
}

base::Duration Percentile(std::vector<base::Duration> v, double p) {
  if (v.empty()) return base::Duration{0};
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  const size_t i = rank < 1 ? 0 : std::min(v.size() - 1, static_cast<size_t>(rank) - 1);
  return v[i];
}

base::Duration StampTime(const x11::Stamp& s, base::Duration after) {
  constexpr int64_t kSpan = int64_t{1} << 48;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(after).count();
  const int64_t low = static_cast<int64_t>(s.micros) & (kSpan - 1);
  int64_t t = (now & ~(kSpan - 1)) | low;
  if (t > now) t -= kSpan;
  return std::chrono::microseconds(t);
}

}  // namespace kestrova::mediapath
