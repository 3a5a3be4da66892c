#include "platform/webrtc/fake.h"

#include <condition_variable>

#include "base/task.h"

namespace kestrova::webrtc {

// ---- FakeEstimator

int64_t FakeEstimator::TargetBitrate() const {
  std::lock_guard lock(mu_);
  return target_;
}

void FakeEstimator::OnTargetBitrateChange(std::function<void(int64_t)> fn) {
  std::lock_guard lock(mu_);
  fn_ = std::move(fn);
}

void FakeEstimator::SetTarget(int64_t bps) {
  std::function<void(int64_t)> fn;
  {
    std::lock_guard lock(mu_);
    target_ = bps;
    fn = fn_;
  }
  if (fn) fn(bps);
}

// ---- FakeDataChannel

void FakeDataChannel::SetHandlers(DataChannelHandlers handlers) {
  std::deque<Pending> held;
  {
    std::lock_guard lock(mu_);
    handlers_ = std::move(handlers);
    hasHandlers_ = true;
    held.swap(pending_);
  }
  for (auto& p : held) Dispatch(std::move(p));
}

void FakeDataChannel::Dispatch(Pending p) {
  DataChannelHandlers h;
  {
    std::lock_guard lock(mu_);
    if (!hasHandlers_) {
      pending_.push_back(std::move(p));
      return;
    }
    h = handlers_;
  }
  Deliver(h, std::move(p));
}

base::Error FakeDataChannel::Send(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (!open_) return ErrNotOpen;
  if (sendErr_) return sendErr_;
  sent_.push_back({std::vector<uint8_t>(data.begin(), data.end()), false});
  return {};
}

base::Error FakeDataChannel::SendText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!open_) return ErrNotOpen;
  if (sendErr_) return sendErr_;
  sent_.push_back({std::vector<uint8_t>(text.begin(), text.end()), true});
  return {};
}

uint64_t FakeDataChannel::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

void FakeDataChannel::SetBufferedAmountLowThreshold(uint64_t n) {
  std::lock_guard lock(mu_);
  threshold_ = n;
}

base::Error FakeDataChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closeCalled_ = true;
    if (closed_) return {};
  }
  RemoteClose();
  return {};
}

void FakeDataChannel::Open() {
  {
    std::lock_guard lock(mu_);
    if (open_ || closed_) return;
    open_ = true;
  }
  Dispatch({Ev::kOpen, {}, false});
}

void FakeDataChannel::RemoteClose() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    open_ = false;
  }
  Dispatch({Ev::kClose, {}, false});
}

void FakeDataChannel::Receive(std::vector<uint8_t> data, bool text) {
  Dispatch({Ev::kMessage, std::move(data), text});
}

void FakeDataChannel::ReceiveText(std::string_view text) {
  Receive(std::vector<uint8_t>(text.begin(), text.end()), true);
}

void FakeDataChannel::SetBufferedAmount(uint64_t n) {
  bool low = false;
  {
    std::lock_guard lock(mu_);
    low = n <= threshold_ && buffered_ > threshold_;
    buffered_ = n;
  }
  if (low) Dispatch({Ev::kLow, {}, false});
}

void FakeDataChannel::FailSends(base::Error err) {
  std::lock_guard lock(mu_);
  sendErr_ = std::move(err);
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

uint64_t FakeDataChannel::lowThreshold() const {
  std::lock_guard lock(mu_);
  return threshold_;
}

bool FakeDataChannel::closeCalled() const {
  std::lock_guard lock(mu_);
  return closeCalled_;
}

bool FakeDataChannel::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- FakeRemoteTrack

base::Result<std::vector<uint8_t>> FakeRemoteTrack::Read(const base::Context& ctx) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || ended_ || ctx.Done(); });
  if (!q_.empty()) {
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  if (ended_) return base::Fail(ErrClosed);
  return base::Fail(ctx.Err());
}

void FakeRemoteTrack::Push(std::vector<uint8_t> payload) {
  std::lock_guard lock(mu_);
  q_.push_back(std::move(payload));
  cv_.notify_all();
}

void FakeRemoteTrack::RequestKeyframe() {
  std::lock_guard lock(mu_);
  ++keyframeRequests_;
}

int FakeRemoteTrack::keyframeRequests() const {
  std::lock_guard lock(mu_);
  return keyframeRequests_;
}

void FakeRemoteTrack::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// ---- FakePeerConnection

namespace {
constexpr char kDefaultOffer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
    "00\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF "
    "102\r\na=mid:video0\r\na=ice-ufrag:fake\r\na=ice-pwd:fakefakefakefakefakefake\r\n";
}  // namespace

FakePeerConnection::FakePeerConnection(Options options, PeerHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)), offerSDP_(kDefaultOffer) {}

base::Error FakePeerConnection::TakeFailure(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  base::Error err = it->second;
  failures_.erase(it);
  return err;
}

base::Result<std::shared_ptr<DataChannel>> FakePeerConnection::CreateDataChannel(
    const std::string& label, const DataChannelOptions& options) {
  if (base::Error err = TakeFailure("CreateDataChannel")) return base::Fail(err);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  auto ch = std::make_shared<FakeDataChannel>(label, options);
  channels_.push_back(ch);
  return std::shared_ptr<DataChannel>(ch);
}

base::Result<std::string> FakePeerConnection::CreateOffer(const base::Context& ctx,
                                                          bool iceRestart) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (base::Error err = TakeFailure("CreateOffer")) return base::Fail(err);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  ++offers_;
  if (iceRestart) ++restartOffers_;
  return offerSDP_;
}

base::Result<std::string> FakePeerConnection::CreateAnswer(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (base::Error err = TakeFailure("CreateAnswer")) return base::Fail(err);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  if (remote_.empty()) return base::Fail(base::Error::New("webrtc: no remote offer"));
  return offerSDP_;
}

base::Error FakePeerConnection::SetLocalDescription(const base::Context& ctx, SDPType,
                                                    const std::string& sdp) {
  if (ctx.Done()) return ctx.Err();
  if (base::Error err = TakeFailure("SetLocalDescription")) return err;
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  local_ = sdp;
  return {};
}

base::Error FakePeerConnection::SetRemoteDescription(const base::Context& ctx, SDPType,
                                                     const std::string& sdp) {
  if (ctx.Done()) return ctx.Err();
  if (base::Error err = TakeFailure("SetRemoteDescription")) return err;
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  remote_ = sdp;
  return {};
}

std::string FakePeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  return local_;
}

base::Error FakePeerConnection::AddICECandidate(const Candidate& candidate) {
  if (base::Error err = TakeFailure("AddICECandidate")) return err;
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  remoteCandidates_.push_back(candidate);
  return {};
}

std::vector<uint8_t> FakePeerConnection::RemoteCertificate() const {
  std::lock_guard lock(mu_);
  return remoteCert_;
}

base::Error FakePeerConnection::WriteVideo(std::span<const uint8_t> accessUnit,
                                           base::Duration duration) {
  if (base::Error err = TakeFailure("WriteVideo")) return err;
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  video_.push_back({std::vector<uint8_t>(accessUnit.begin(), accessUnit.end()), duration});
  return {};
}

base::Error FakePeerConnection::WriteAudio(std::span<const uint8_t> frame,
                                           base::Duration duration) {
  if (base::Error err = TakeFailure("WriteAudio")) return err;
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  audio_.push_back({std::vector<uint8_t>(frame.begin(), frame.end()), duration});
  return {};
}

void FakePeerConnection::Close() {
  std::vector<std::shared_ptr<FakeDataChannel>> chans;
  std::vector<std::shared_ptr<FakeRemoteTrack>> tracks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    chans = channels_;
    tracks = tracks_;
  }
  for (auto& t : tracks) t->End();
  for (auto& c : chans) c->RemoteClose();
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(const std::string& label) const {
  std::lock_guard lock(mu_);
  for (const auto& c : channels_) {
    if (c->Label() == label) return c;
  }
  return nullptr;
}

std::vector<Candidate> FakePeerConnection::remoteCandidates() const {
  std::lock_guard lock(mu_);
  return remoteCandidates_;
}

std::string FakePeerConnection::remoteDescription() const {
  std::lock_guard lock(mu_);
  return remote_;
}

int FakePeerConnection::offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}

int FakePeerConnection::restartOffers() const {
  std::lock_guard lock(mu_);
  return restartOffers_;
}

std::vector<FakePeerConnection::Sample> FakePeerConnection::videoSamples() const {
  std::lock_guard lock(mu_);
  return video_;
}

std::vector<FakePeerConnection::Sample> FakePeerConnection::audioSamples() const {
  std::lock_guard lock(mu_);
  return audio_;
}

bool FakePeerConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakePeerConnection::SetOfferSDP(std::string sdp) {
  std::lock_guard lock(mu_);
  offerSDP_ = std::move(sdp);
}

void FakePeerConnection::SetRemoteCertificate(std::vector<uint8_t> der) {
  std::lock_guard lock(mu_);
  remoteCert_ = std::move(der);
}

void FakePeerConnection::FailNext(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(err);
}

void FakePeerConnection::EmitLocalCandidate(std::optional<Candidate> c) {
  if (handlers_.onLocalCandidate) handlers_.onLocalCandidate(std::move(c));
}

void FakePeerConnection::EmitSelectedPair(CandidatePair p) {
  if (handlers_.onSelectedPair) handlers_.onSelectedPair(std::move(p));
}

void FakePeerConnection::EmitICEState(ICEState s) {
  if (handlers_.onICEState) handlers_.onICEState(s);
}

void FakePeerConnection::EmitPeerState(PeerState s) {
  if (handlers_.onPeerState) handlers_.onPeerState(s);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::EmitRemoteChannel(const std::string& label,
                                                                       DataChannelOptions options) {
  auto ch = std::make_shared<FakeDataChannel>(label, options);
  {
    std::lock_guard lock(mu_);
    channels_.push_back(ch);
  }
  if (handlers_.onDataChannel) handlers_.onDataChannel(ch);
  return ch;
}

std::shared_ptr<FakeRemoteTrack> FakePeerConnection::EmitRemoteTrack(const std::string& kind) {
  auto t = std::make_shared<FakeRemoteTrack>(kind);
  {
    std::lock_guard lock(mu_);
    tracks_.push_back(t);
  }
  if (handlers_.onRemoteTrack) handlers_.onRemoteTrack(t);
  return t;
}

void FakePeerConnection::EmitKeyframeRequest() {
  if (handlers_.onKeyframeRequest) handlers_.onKeyframeRequest();
}

// ---- FakeStack

base::Result<Certificate> FakeStack::NewCertificate() {
  {
    std::lock_guard lock(mu_);
    if (failCert_) {
      base::Error err = failCert_;
      failCert_ = {};
      return base::Fail(err);
    }
  }
  Certificate c;
  c.certPEM = "-----BEGIN CERTIFICATE-----\nZmFrZQ==\n-----END CERTIFICATE-----\n";
  c.der = {'f', 'a', 'k', 'e'};
  return c;
}

base::Result<std::unique_ptr<PeerConnection>> FakeStack::NewPeerConnection(const Options& options,
                                                                           PeerHandlers handlers) {
  std::shared_ptr<Estimator> est;
  {
    std::lock_guard lock(mu_);
    if (failConn_) {
      base::Error err = failConn_;
      failConn_ = {};
      return base::Fail(err);
    }
    if (!skipEst_) {
      est = nextEst_ ? nextEst_ : std::make_shared<FakeEstimator>(options.bandwidth.initial);
    }
    nextEst_ = nullptr;
    skipEst_ = false;
    lastEst_ = est;
  }
  auto pc = std::make_unique<FakePeerConnection>(options, std::move(handlers));
  if (est && options.onEstimator) options.onEstimator("fake-pc", est);
  std::lock_guard lock(mu_);
  conns_.push_back(pc.get());
  return std::unique_ptr<PeerConnection>(std::move(pc));
}

void FakeStack::SetEstimator(std::shared_ptr<Estimator> est) {
  std::lock_guard lock(mu_);
  nextEst_ = std::move(est);
}

void FakeStack::SkipEstimator() {
  std::lock_guard lock(mu_);
  skipEst_ = true;
}

void FakeStack::FailNextConnection(base::Error err) {
  std::lock_guard lock(mu_);
  failConn_ = std::move(err);
}

void FakeStack::FailNextCertificate(base::Error err) {
  std::lock_guard lock(mu_);
  failCert_ = std::move(err);
}

std::vector<FakePeerConnection*> FakeStack::connections() const {
  std::lock_guard lock(mu_);
  return conns_;
}

FakePeerConnection* FakeStack::last() const {
  std::lock_guard lock(mu_);
  return conns_.empty() ? nullptr : conns_.back();
}

std::shared_ptr<Estimator> FakeStack::lastEstimator() const {
  std::lock_guard lock(mu_);
  return lastEst_;
}

}  // namespace kestrova::webrtc
