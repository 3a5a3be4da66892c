// Construction, negotiation, the fingerprint proof, media and file-channel bookkeeping.
#include "agent/rtc/peer.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "platform/crypto/crypto.h"

namespace kestrova::rtc {

namespace internal {

uint64_t rtpClock::advance(base::Duration d) {
  const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  constexpr uint64_t kSecond = 1'000'000'000;
  // Whole seconds first so that the product below cannot overflow for any duration.
  const uint64_t whole = ns / kSecond;
  const uint64_t scaled = (ns % kSecond) * kVideoClockRate + rem_;
  const uint64_t ticks = whole * kVideoClockRate + scaled / kSecond;
  rem_ = scaled % kSecond;
  ts_ += static_cast<uint32_t>(ticks);
  return ticks;
}

namespace {

std::string lineValue(std::string_view sdp, std::string_view prefix) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = trim(sdp.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace

std::string parseUfrag(std::string_view sdp) { return lineValue(sdp, "a=ice-ufrag:"); }
std::string parseMid(std::string_view sdp) { return lineValue(sdp, "a=mid:"); }

std::string candidateType(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) tokens.push_back(line.substr(b, i - b));
  }
  for (size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (tokens[k] != "typ") continue;
    std::string_view t = tokens[k + 1];
    if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") return std::string(t);
    return "unknown";
  }
  return "unknown";
}

}  // namespace internal

namespace {

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e;
  });
}

base::Error validateCandidate(const Candidate& c) {
  if (c.Candidate.empty() || c.Candidate.size() > 2048 || !printable(c.Candidate)) {
    return base::Errorf("%w: candidate", ErrBadCandidate);
  }
  if (c.SDPMid.size() > 256 || c.Ufrag.size() > 2048 || !printable(c.SDPMid) ||
      !printable(c.Ufrag)) {
    return base::Errorf("%w: mid or ufrag", ErrBadCandidate);
  }
  if (c.SDPMLineIndex < 0 || c.SDPMLineIndex > 65535) {
    return base::Errorf("%w: m-line index", ErrBadCandidate);
  }
  return {};
}

bool sameFingerprint(const kep::DTLSFingerprint& a, const kep::DTLSFingerprint& b) {
  return crypto::ConstantTimeEqual(a.digest, b.digest);
}

uint32_t randomTimestamp() {
  std::array<uint8_t, 4> b{};
  base::RandomFill(b);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

Peer::Peer(Config cfg)
    : cfg_(std::move(cfg)),
      rtp_(randomTimestamp()),
      events_(
          kMaxEvents, 0, nullptr, [this](Event ev) { deliverEvent(std::move(ev)); },
          /*paused=*/false) {}

Peer::~Peer() {
  Close();
  // The estimator belongs to the connection and may be kept by others; it must not call back.
  if (auto est = est_->get()) est->OnTargetBitrateChange(nullptr);
  // The finisher and asynchronous closings end once the connection is closed.
  base::IgnoreError(tasks_.Wait(), "the peer's tasks return no error");
  events_.stop();
}

base::Result<std::shared_ptr<Peer>> Peer::New(webrtc::Stack& stack, const Config& in) {
  auto [cfg, err] = in.normalize();
  if (err) return base::Fail(err);
  auto level = LevelIDC(cfg.Monitor.Width, cfg.Monitor.Height, cfg.Monitor.FPS);
  if (!level) return base::Fail(level.error());
  if (cfg.RelayOnly && !HasRelayServer(cfg.ICEServers)) return base::Fail(ErrNoRelayServer);

  std::shared_ptr<Peer> p(new Peer(std::move(cfg)));
  p->level_ = *level;
  p->hasAudio_ = p->cfg_.AudioOut;
  p->remoteCert_ = [raw = p.get()] { return raw->pc_->RemoteCertificate(); };
  p->makeRestartOffer_ = [raw = p.get()] { return raw->restartOffer(); };
  p->events_.start();

  auto abandon = [&p](base::Error e) -> base::Result<std::shared_ptr<Peer>> {
    p->events_.stop();
    for (auto& [label, ch] : p->channels_) ch->discard();
    if (p->pc_) p->pc_->Close();
    // Nothing was started that a close would have to report.
    p->closed_ = true;
    p->closedFlag_ = true;
    p->finished_.release();
    return base::Fail(std::move(e));
  };

  auto api = newAPI(stack, p->level_, p->est_, p->cfg_);
  if (!api) return abandon(api.error());
  auto cert = stack.NewCertificate();
  if (!cert) return abandon(base::Errorf("rtc: generate DTLS certificate: %w", cert.error()));
  p->cert_ = *cert;
  api->options.certificate = *cert;

  Peer* raw = p.get();
  webrtc::PeerHandlers h{
      .onLocalCandidate = [raw](std::optional<webrtc::Candidate> c) { raw->onLocalCandidate(c); },
      .onSelectedPair = [raw](webrtc::CandidatePair pair) { raw->onSelectedPair(pair); },
      .onICEState = [raw](webrtc::ICEState s) { raw->onICEState(s); },
      .onPeerState = [raw](webrtc::PeerState s) { raw->onPCState(s); },
      .onDataChannel = [raw](std::shared_ptr<webrtc::DataChannel> dc) { raw->onRemoteChannel(dc); },
      .onRemoteTrack = nullptr,
      .onKeyframeRequest = [raw] { raw->onKeyframeRequest(); },
  };
  if (p->cfg_.AudioIn) {
    h.onRemoteTrack = [raw](std::shared_ptr<webrtc::RemoteTrack> t) { raw->onRemoteTrack(t); };
  }
  auto pc = stack.NewPeerConnection(api->options, std::move(h));
  if (!pc && base::Is(pc.error(), webrtc::ErrHeaderExtension)) {
    return abandon(base::Errorf("rtc: configure TWCC header extension: %w", pc.error()));
  }
  if (!pc) return abandon(base::Errorf("rtc: create peer connection: %w", pc.error()));
  p->pc_ = std::move(*pc);
  if (base::Error e = p->setup()) return abandon(e);
  return p;
}

base::Error Peer::setup() {
  for (const char* label : kMessageChannelLabels) {
    auto dc = pc_->CreateDataChannel(label, webrtc::DataChannelOptions{});
    if (!dc) return base::Errorf("rtc: create channel %s: %w", label, dc.error());
    channels_[label] = rtc::Channel::newChannel(this, *dc);
  }
  // The tracks, the packetiser and the RTCP readers are the stack's, made from the options;
  // the estimator was handed over while the connection was made.
  auto est = est_->get();
  if (!est) return ErrNoEstimator;
  est->OnTargetBitrateChange([this](int64_t) { publishBitrate(); });
  publishBitrate();
  return {};
}

// ---- offer and answer

base::Result<std::string> Peer::CreateOffer(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(base::Errorf("rtc: create offer: %w", ctx.Err()));
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrPeerClosed);
    if (offered_) return base::Fail(ErrOfferCreated);
    offered_ = true;
  }
  auto offer = pc_->CreateOffer(ctx, false);
  if (!offer) return base::Fail(base::Errorf("rtc: create offer: %w", offer.error()));
  if (base::Error err = pc_->SetLocalDescription(ctx, webrtc::SDPType::kOffer, *offer)) {
    return base::Fail(base::Errorf("rtc: set local description: %w", err));
  }
  return offer;
}

base::Result<std::string> Peer::restartOffer() {
  const base::Context ctx = base::Context::Background();
  auto offer = pc_->CreateOffer(ctx, true);
  if (!offer) return base::Fail(base::Errorf("rtc: create restart offer: %w", offer.error()));
  if (base::Error err = pc_->SetLocalDescription(ctx, webrtc::SDPType::kOffer, *offer)) {
    return base::Fail(base::Errorf("rtc: set restart offer: %w", err));
  }
  return offer;
}

base::Result<kep::DTLSFingerprint> Peer::SetRemoteAnswer(const std::string& sdp) {
  auto fp = kep::ExtractDTLSFingerprint(sdp);
  if (!fp) return base::Fail(base::Errorf("rtc: answer: %w", fp.error()));
  bool verified = false;
  kep::DTLSFingerprint proven;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrPeerClosed);
    verified = verified_.load();
    proven = verifiedFingerprint_;
  }
  if (verified && !sameFingerprint(*fp, proven)) {
    fail(ErrFingerprintMismatch, "fingerprint_mismatch");
    return base::Fail(ErrFingerprintMismatch);
  }
  if (base::Error err =
          pc_->SetRemoteDescription(base::Context::Background(), webrtc::SDPType::kAnswer, sdp)) {
    return base::Fail(base::Errorf("rtc: set remote description: %w", err));
  }
  std::vector<Candidate> held;
  bool done = false;
  std::string ufrag;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrPeerClosed);
    answered_ = true;
    remoteUfrag_ = internal::parseUfrag(sdp);
    ufrag = remoteUfrag_;
    remoteCount_ = 0;
    held.swap(pending_);
    done = pendingDone_;
    pendingDone_ = false;
  }
  for (const Candidate& c : held) {
    if (!c.Ufrag.empty() && !ufrag.empty() && c.Ufrag != ufrag) continue;
    {
      std::lock_guard lock(mu_);
      ++remoteCount_;
    }
    base::IgnoreError(applyCandidate(c), "a refused held candidate was reported as an event");
  }
  if (done) {
    base::IgnoreError(pc_->AddICECandidate(webrtc::Candidate{}),
                      "the end of candidates only stops the stack waiting for more");
  }
  return fp;
}

// ---- remote candidates

base::Error Peer::AddRemoteCandidate(const Candidate& c) {
  if (base::Error err = validateCandidate(c)) return err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrPeerClosed;
    if (!answered_) {
      // A late candidate of the generation before an ICE restart.
      if (!c.Ufrag.empty() && c.Ufrag == remoteUfrag_) return {};
      if (pending_.size() >= kMaxRemoteCandidates) return ErrTooManyCandidates;
      pending_.push_back(c);
      return {};
    }
    if (!c.Ufrag.empty() && !remoteUfrag_.empty() && c.Ufrag != remoteUfrag_) return {};
    if (remoteCount_ >= kMaxRemoteCandidates) return ErrTooManyCandidates;
    ++remoteCount_;
  }
  return applyCandidate(c);
}

base::Error Peer::applyCandidate(const Candidate& c) {
  webrtc::Candidate w{
      .candidate = c.Candidate,
      .sdpMid = c.SDPMid,
      .sdpMLineIndex = static_cast<uint16_t>(c.SDPMLineIndex),
      .usernameFragment = c.Ufrag,
  };
  if (base::Error err = pc_->AddICECandidate(w)) {
    push(Event{.Kind = EventKind::candidate_rejected,
               .Reason = internal::candidateType(c.Candidate)});
    return base::Errorf("%w: %w", ErrBadCandidate, err);
  }
  return {};
}

base::Error Peer::RemoteCandidatesDone() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrPeerClosed;
    if (!answered_) {
      pendingDone_ = true;
      return {};
    }
  }
  if (base::Error err = pc_->AddICECandidate(webrtc::Candidate{})) {
    return base::Errorf("rtc: end of candidates: %w", err);
  }
  return {};
}

// ---- the fingerprint proof

base::Error Peer::VerifyRemoteFingerprint(const base::Context& ctx,
                                          const kep::DTLSFingerprint& fp) {
  switch (waitFirst({&ctx, &terminalCh_.context(), &done_.context(), &connected_.context()})) {
    case 0:
      return base::Errorf("%w: %w", ErrTransportNotConnected, ctx.Err());
    case 1:
      return ErrConnectionFailed;
    case 2:
      return ErrPeerClosed;
    default:
      break;
  }
  if (closedFlag_.load()) return ErrPeerClosed;
  std::vector<uint8_t> der = remoteCert_();
  if (der.empty()) {
    fail(ErrNoRemoteCertificate, "fingerprint_mismatch");
    return ErrNoRemoteCertificate;
  }
  if (!sameFingerprint(kep::CertFingerprint(der), fp)) {
    fail(ErrFingerprintMismatch, "fingerprint_mismatch");
    return ErrFingerprintMismatch;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrPeerClosed;
    verifiedFingerprint_ = fp;
    verified_.store(true);
  }
  for (auto& [label, ch] : channels_) ch->openGate();
  return {};
}

// ---- media

base::Error Peer::WriteSample(std::span<const uint8_t> data, base::Duration duration) {
  if (closedFlag_.load()) return ErrPeerClosed;
  if (!verified_.load()) return ErrNotVerified;
  if (data.empty()) return {};
  std::lock_guard lock(pktMu_);
  if (duration.count() < 0) duration = base::Duration::zero();
  // The stack keeps time in nanoseconds and converts the running total, so the ticks it puts
  // on the wire are the ones rtp_ counts, remainder included, as long as the durations do not
  // run ahead of the clock (the stack stamps such a picture with the present instead).
  rtp_.advance(duration);
  if (base::Error err = pc_->WriteVideo(data, duration)) {
    return base::Errorf("rtc: write sample: %w", err);
  }
  return {};
}

uint32_t Peer::videoTimestamp() {
  std::lock_guard lock(pktMu_);
  return rtp_.timestamp();
}

base::Error Peer::WriteAudio(std::span<const uint8_t> data, base::Duration duration) {
  if (closedFlag_.load()) return ErrPeerClosed;
  if (!hasAudio_) return ErrNoAudioTrack;
  if (!verified_.load()) return ErrNotVerified;
  if (data.empty()) return {};
  if (base::Error err = pc_->WriteAudio(data, duration)) {
    return base::Errorf("rtc: write audio: %w", err);
  }
  return {};
}

void Peer::onRemoteTrack(std::shared_ptr<webrtc::RemoteTrack> track) {
  if (!track || track->Kind() != "audio") return;
  wg_.add();
  tasks_.Go([this, track](const base::Context&) {
    micReader(track);
    return base::Error();
  });
}

void Peer::micReader(std::shared_ptr<webrtc::RemoteTrack> track) {
  for (;;) {
    auto pkt = track->Read(done_.context());
    if (!pkt) break;
    if (Verified() && cfg_.OnMicPacket) {
      safeCall([&] { cfg_.OnMicPacket(std::move(*pkt)); });
    }
  }
  wg_.done();
}

void Peer::onKeyframeRequest() {
  if (!Verified()) return;
  bool expected = false;
  if (!keyframePending_.compare_exchange_strong(expected, true)) return;
  if (!push(Event{.Kind = EventKind::keyframe_requested})) keyframePending_.store(false);
}

// ---- bandwidth

void Peer::publishBitrate() {
  auto est = est_->get();
  if (!est || closedFlag_.load()) return;
  std::lock_guard lock(bitrateMu_);
  int64_t v = est->TargetBitrate();
  {
    std::lock_guard slot(slotMu_);
    bitrate_ = v;
  }
  slotCv_.notify_all();
}

std::optional<int64_t> Peer::TargetBitrate(const base::Context& ctx) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard l(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock lock(slotMu_);
  slotCv_.wait(lock, [&] { return bitrate_.has_value() || ctx.Done() || closedFlag_.load(); });
  if (!bitrate_) return std::nullopt;
  std::optional<int64_t> v = bitrate_;
  bitrate_.reset();
  return v;
}

int64_t Peer::CurrentBitrate() const {
  auto est = est_->get();
  return est ? est->TargetBitrate() : 0;
}

// ---- channels

std::shared_ptr<rtc::Channel> Peer::Channel(const std::string& label) const {
  auto it = channels_.find(label);
  return it == channels_.end() ? nullptr : it->second;
}

base::Error Peer::reserveFile(const std::string& id) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrPeerClosed;
  if (files_.contains(id)) return ErrFileChannelExists;
  if (files_.size() >= kMaxFileChannels) return ErrTooManyFileChannels;
  files_.emplace(id, nullptr);
  return {};
}

void Peer::dropFile(const std::string& id, const FileChannel* ch) {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end()) return;
  if (it->second == nullptr || it->second.get() == ch) files_.erase(it);
}

base::Result<std::shared_ptr<FileChannel>> Peer::CreateFileChannel(const std::string& xferID) {
  if (!ValidXferID(xferID)) return base::Fail(ErrBadXferID);
  if (!Verified()) return base::Fail(ErrNotVerified);
  if (base::Error err = reserveFile(xferID)) return base::Fail(err);
  auto dc =
      pc_->CreateDataChannel(std::string(kFileLabelPrefix) + xferID, webrtc::DataChannelOptions{});
  if (!dc) {
    dropFile(xferID, nullptr);
    return base::Fail(base::Errorf("rtc: create file channel: %w", dc.error()));
  }
  auto ch = FileChannel::newFileChannel(this, xferID, *dc);
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(xferID);
    if (it != files_.end() && it->second == nullptr) it->second = ch;
  }
  return ch;
}

bool Peer::acceptFile(std::shared_ptr<webrtc::DataChannel> dc) {
  auto id = xferIDOfLabel(dc->Label());
  if (!id || !cfg_.AcceptFile || !Verified()) return false;
  if (base::Error err = reserveFile(*id)) return false;
  auto ch = FileChannel::newFileChannel(this, *id, dc);
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(*id);
    if (it != files_.end() && it->second == nullptr) it->second = ch;
  }
  if (guardedAccept(cfg_.AcceptFile, *id, ch)) return true;
  dropFile(*id, ch.get());
  ch->OnMessage(nullptr);
  return false;
}

}  // namespace kestrova::rtc
