// A scriptable in-memory stack for tests of the peer and its channels.
//
// Nothing is sent anywhere: the fake records what the peer asks of it (options, offers,
// descriptions, candidates, sent messages, written samples) and lets the test play the stack's
// side (states, local candidates, remote channels, messages, key-frame requests, the remote
// certificate, failures of any operation). Callbacks run synchronously on the thread of the
// test call that triggers them, which keeps tests deterministic; a test that needs them on
// another thread calls the trigger from there.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/webrtc/stack.h"

namespace kestrova::webrtc {

class FakePeerConnection;

class FakeEstimator final : public Estimator {
 public:
  explicit FakeEstimator(int64_t target) : target_(target) {}
  int64_t TargetBitrate() const override;
  void OnTargetBitrateChange(std::function<void(int64_t)> fn) override;
  int64_t FeedbackReports() const override { return 0; }
  // Changes the target and reports it.
  void SetTarget(int64_t bps);

 private:
  mutable std::mutex mu_;
  int64_t target_;
  std::function<void(int64_t)> fn_;
};

class FakeDataChannel final : public DataChannel {
 public:
  FakeDataChannel(std::string label, DataChannelOptions options)
      : label_(std::move(label)), options_(options) {}

  std::string Label() const override { return label_; }
  DataChannelOptions Config() const override { return options_; }
  void SetHandlers(DataChannelHandlers handlers) override;
  base::Error Send(std::span<const uint8_t> data) override;
  base::Error SendText(std::string_view text) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t n) override;
  base::Error Close() override;

  // ---- the stack's side
  void Open();
  // Reports the channel closed (as when the remote side closed it).
  void RemoteClose();
  void Receive(std::vector<uint8_t> data, bool text);
  void ReceiveText(std::string_view text);
  // Sets the buffered amount; when it falls to or below the threshold, the low signal fires.
  void SetBufferedAmount(uint64_t n);
  // Makes the next sends fail with err (null: succeed again).
  void FailSends(base::Error err);

  struct Sent {
    std::vector<uint8_t> data;
    bool text = false;
  };
  std::vector<Sent> sent() const;
  uint64_t lowThreshold() const;
  bool closeCalled() const;
  bool isOpen() const;

 private:
  using Ev = ChannelEvent::Kind;
  using Pending = ChannelEvent;

  void Dispatch(Pending p);

  const std::string label_;
  const DataChannelOptions options_;
  mutable std::mutex mu_;
  DataChannelHandlers handlers_;
  bool hasHandlers_ = false;
  std::deque<Pending> pending_;
  bool open_ = false;
  bool closed_ = false;
  bool closeCalled_ = false;
  uint64_t buffered_ = 0;
  uint64_t threshold_ = 0;
  base::Error sendErr_;
  std::vector<Sent> sent_;
};

class FakeRemoteTrack final : public RemoteTrack {
 public:
  explicit FakeRemoteTrack(std::string kind) : kind_(std::move(kind)) {}
  std::string Kind() const override { return kind_; }
  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override;
  void RequestKeyframe() override;
  int keyframeRequests() const;
  void Push(std::vector<uint8_t> payload);
  // Ends the track: Read fails once the queued payloads are read.
  void End();

 private:
  const std::string kind_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool ended_ = false;
  int keyframeRequests_ = 0;
};

class FakePeerConnection final : public PeerConnection {
 public:
  FakePeerConnection(Options options, PeerHandlers handlers);

  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelOptions& options) override;
  base::Result<std::string> CreateOffer(const base::Context& ctx, bool iceRestart) override;
  base::Result<std::string> CreateAnswer(const base::Context& ctx) override;
  base::Error SetLocalDescription(const base::Context& ctx, SDPType type,
                                  const std::string& sdp) override;
  base::Error SetRemoteDescription(const base::Context& ctx, SDPType type,
                                   const std::string& sdp) override;
  std::string LocalDescription() const override;
  base::Error AddICECandidate(const Candidate& candidate) override;
  std::vector<uint8_t> RemoteCertificate() const override;
  base::Error WriteVideo(std::span<const uint8_t> accessUnit, base::Duration duration) override;
  base::Error WriteAudio(std::span<const uint8_t> frame, base::Duration duration) override;
  void Close() override;

  // ---- what the peer asked for
  const Options& options() const { return options_; }
  std::vector<std::shared_ptr<FakeDataChannel>> channels() const;
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const;
  std::vector<Candidate> remoteCandidates() const;
  std::string remoteDescription() const;
  int offers() const;
  int restartOffers() const;
  struct Sample {
    std::vector<uint8_t> data;
    base::Duration duration{};
  };
  std::vector<Sample> videoSamples() const;
  std::vector<Sample> audioSamples() const;
  bool closed() const;

  // ---- the stack's side
  // The SDP that CreateOffer returns (default: a small offer with one fingerprint line).
  void SetOfferSDP(std::string sdp);
  void SetRemoteCertificate(std::vector<uint8_t> der);
  // Makes the named operation fail with err: "CreateOffer", "SetLocalDescription",
  // "SetRemoteDescription", "AddICECandidate", "CreateDataChannel", "WriteVideo", "WriteAudio".
  void FailNext(const std::string& op, base::Error err);
  void EmitLocalCandidate(std::optional<Candidate> c);
  void EmitSelectedPair(CandidatePair p);
  void EmitICEState(ICEState s);
  void EmitPeerState(PeerState s);
  std::shared_ptr<FakeDataChannel> EmitRemoteChannel(const std::string& label,
                                                     DataChannelOptions options = {});
  std::shared_ptr<FakeRemoteTrack> EmitRemoteTrack(const std::string& kind);
  void EmitKeyframeRequest();

 private:
  base::Error TakeFailure(const std::string& op);

  const Options options_;
  const PeerHandlers handlers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::vector<std::shared_ptr<FakeRemoteTrack>> tracks_;
  std::map<std::string, base::Error> failures_;
  std::vector<Candidate> remoteCandidates_;
  std::string offerSDP_;
  std::string local_;
  std::string remote_;
  std::vector<uint8_t> remoteCert_;
  std::vector<Sample> video_;
  std::vector<Sample> audio_;
  int offers_ = 0;
  int restartOffers_ = 0;
  bool closed_ = false;
};

class FakeStack final : public Stack {
 public:
  FakeStack() = default;
  explicit FakeStack(Capabilities caps) : caps_(caps) {}

  Capabilities Caps() const override { return caps_; }
  base::Result<Certificate> NewCertificate() override;
  base::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(const Options& options,
                                                                  PeerHandlers handlers) override;

  // The estimator handed to onEstimator of the next connection (default: one at
  // options.bandwidth.initial). Set it to null to have no estimator handed over.
  void SetEstimator(std::shared_ptr<Estimator> est);
  void SkipEstimator();
  void FailNextConnection(base::Error err);
  void FailNextCertificate(base::Error err);

  // The connections made so far (still owned by the caller; valid until it destroys them).
  std::vector<FakePeerConnection*> connections() const;
  FakePeerConnection* last() const;
  std::shared_ptr<Estimator> lastEstimator() const;

 private:
  const Capabilities caps_{.acceptanceWaits = true, .iceTimeouts = true, .virtualNetwork = true};
  mutable std::mutex mu_;
  std::shared_ptr<Estimator> nextEst_;
  bool skipEst_ = false;
  std::shared_ptr<Estimator> lastEst_;
  base::Error failConn_;
  base::Error failCert_;
  std::vector<FakePeerConnection*> conns_;
};

}  // namespace kestrova::webrtc
