// One accepted session as the session host keeps it: who it is with, what it was granted and
// offers, its own cancellation and task group, the one-slot stop queue through which every cause
// of its end arrives, and the parts that the session loop fills in as it proceeds.
//
// Stop requests come from any task and never block: the first one that finds the slot free wins
// and later ones are dropped. The session's cancellation keeps the host context's values but not
// its cancellation, so stopping the host reaches a session only as the stop request
// "host_closed".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audio/audio.h"
#include "agent/capture/capture.h"
#include "agent/consent/records.h"
#include "agent/input/input.h"
#include "agent/media/pipeline/pipeline.h"
#include "agent/rtc/event.h"
#include "agent/rtc/peer.h"
#include "agent/session/audit_internal.h"
#include "agent/session/clipsync_internal.h"
#include "agent/session/config.h"
#include "agent/session/control/control.h"
#include "agent/session/ctlport_internal.h"
#include "agent/session/cursor.h"
#include "agent/session/files_internal.h"
#include "agent/session/inputgate/inputgate.h"
#include "agent/session/preencoded.h"
#include "agent/session/video.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "kep/codes.h"
#include "kep/session.h"
#include "signalclient/peer.h"

namespace kestrova::session {

class Host;

namespace internal {

// Why a session is asked to end: the end reason, its cause, and the party ("host", "viewer" or
// empty).
struct stopReq {
  std::string reason;
  base::Error err;
  std::string by;
};

inline constexpr size_t kEventQueue = 1024;

// Why the session loop ends a session, in the texts the viewer-facing events carry.
inline const base::Error ErrEventOverflow = base::Error::New("rtc event queue overflow");
inline const base::Error ErrNoAnswer = base::Error::New("no sdp.answer");
inline const base::Error ErrConnectTimeout = base::Error::New("ICE and DTLS did not complete");
inline const base::Error ErrNoDataChannels = base::Error::New("peer has no data channels");
inline const base::Error ErrControlNotOpened = base::Error::New("ke.control did not open");
inline const base::Error ErrControlClosed = base::Error::New("ke.control closed");
// How long a lost connection or control channel waits for the viewer's own end (a
// "session.end" on the control channel or the request's end through the service).
inline constexpr base::Duration kViewerEndGrace = base::seconds(1);
inline const base::Error ErrNoStack = base::Error::New("session: no WebRTC stack configured");

// The driver's result: the end reason and its cause.
struct ending {
  std::string reason;
  base::Error err;
};

// The control handler's overlay collaborator: the host's annotation model under this session's
// ID.
class overlaySink final : public control::Overlay {
 public:
  overlaySink(overlay::Model& model, consent::SessionID sid) : m_(&model), sid_(sid) {}
  bool Enabled() override { return m_->Enabled(); }
  void OnOverlay(const base::Context&, const kep::ControlMessage& msg) override {
    m_->Apply(sid_, msg);
  }

 private:
  overlay::Model* m_;
  consent::SessionID sid_;
};

// The peer's video track as the pipeline's and the pre-encoded source's sample sink.
class peerSink final : public pipeline::SampleSink {
 public:
  explicit peerSink(std::shared_ptr<rtc::Peer> p) : p_(std::move(p)) {}
  base::Error WriteSample(std::span<const uint8_t> bytes, base::Duration d) override {
    return p_->WriteSample(bytes, d);
  }

 private:
  std::shared_ptr<rtc::Peer> p_;
};

class sess final : public control::Chat {
 public:
  // Made by the host's newSess; ctx is the serving task's context, whose values the session
  // keeps without its cancellation.
  sess(Host& host, const base::Context& ctx, std::shared_ptr<Incoming> in, Event req,
       std::vector<kep::Cap> granted);
  ~sess() override;
  sess(const sess&) = delete;
  sess& operator=(const sess&) = delete;

  // ---- identity
  Host* h;
  std::shared_ptr<Incoming> in;
  kep::SessionID sid{};
  consent::SessionID csid;  // the same 16 bytes as the consent engine names them
  std::string sidText;      // unpadded base64url of sid
  signalclient::Peer peer;
  std::vector<kep::Cap> granted;  // at acceptance
  Event req;                      // the request's base event
  bool relayOnly = false;
  bool extra = false;                  // admitted by extra trust
  std::vector<kep::Feature> features;  // offered to this session
  // The desktop's live list decided features: the control handler follows it while it runs.
  bool liveFeatures = false;

  // ---- life
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<base::TaskGroup> wg;  // the session's own tasks, under ctx
  base::Queue<stopReq> stopCh{1};
  base::Queue<rtc::Event> rtcEv{kEventQueue};
  std::mutex mu;
  bool active = false;  // guarded by mu: the control channel is open
  std::atomic<bool> ctrlOpened{false};
  sessionAudit aud;  // the start time and whether "session.start" was written
  std::string by;    // who ended it, set by the task that takes the stop request

  // ---- parts, filled as the session proceeds. Each is set once, on the serving task, before
  // any task that reads it starts; teardown releases them only in the destructor.
  std::shared_ptr<capture::Capturer> capturer;
  std::vector<capture::Monitor> mons;
  std::unique_ptr<cursorPump> cursor;
  std::shared_ptr<quality::Controller> qc;
  std::shared_ptr<encoderAdapter> enc;
  std::shared_ptr<qualityPolicy> policy;
  std::unique_ptr<pipeline::Pipeline> pl;
  std::shared_ptr<encodedMedia> video;
  // Activation's collaborators of the control handler (they outlive it).
  std::unique_ptr<control::EnginePolicy> ctlPolicy;
  std::unique_ptr<session::screens> screensAd;
  std::unique_ptr<session::video> videoAd;
  std::unique_ptr<filesAdapter> filesAd;
  std::unique_ptr<overlaySink> overlayAd;
  std::unique_ptr<violationAudit> violations;
  std::unique_ptr<handlerPort> port;
  std::unique_ptr<inputgate::EnginePolicy> gatePolicy;
  std::unique_ptr<dropAudit> drops;
  std::unique_ptr<input::Tracker> tracker;
  std::shared_ptr<inputgate::Gate> inputGate;
  std::unique_ptr<sessionFiles> files;
  // files once its service runs, for other tasks (the desktop's cancel, the stack's file
  // channels) while activation may still be setting it.
  std::atomic<sessionFiles*> filesReady{nullptr};
  sessionFiles* filesRunning() const { return filesReady.load(std::memory_order_acquire); }
  std::unique_ptr<clipSession> clip;
  bool activated = false;  // the serving task's own
  // The peer's verified answer and the relayed messages, for the loop only.
  bool answered = false;
  std::shared_ptr<rtc::Peer> rp;
  std::atomic<bool> deskDown{false};
  std::shared_ptr<audio::Speaker> speaker;
  // Where the sound listener's packets go; unset: the WebRTC peer's audio track.
  std::function<base::Error(std::span<const uint8_t>, base::Duration)> audioOut;

  // The control handler; the session loop sets it once it is made. Read from any task.
  void setHandler(std::shared_ptr<control::Handler> handler);
  std::shared_ptr<control::Handler> handler() const { return handlerPtr_.load(); }

  // Puts r without waiting; false when an earlier request already holds the slot.
  bool stop(stopReq r);
  // Wakes the session loop (any task, never blocks).
  void wake();

  // ---- the driver and the loop (loop.cpp)
  // Drives the session and finishes it with the driver's result.
  void run();
  ending drive();
  ending driveEncoded();
  base::Error newPeer();
  ending offer();
  ending loop();
  base::Error onSignal(const signalclient::Message& m, bool& firstAnswer, kep::DTLSFingerprint& fp);
  void verify(const kep::DTLSFingerprint& fp);
  // Returns an ending when the event ends the session.
  std::optional<ending> onRTCEvent(const rtc::Event& ev);
  // The ending after the connection or the control channel was lost, unless the viewer ended
  // the session just before (loop.cpp). Blocks at most kViewerEndGrace.
  stopReq afterTransportLoss(stopReq lost);
  // The same for the loop, which records the party itself.
  ending transportEnding(ending failed);
  // The peer's event hand-off; never blocks.
  void onRTC(const rtc::Event& ev);
  void onScreenInfo(const pipeline::ScreenInfo& si);
  base::Error send(std::string_view type, const kep::SessionBody& body);

  // ---- activation (activate.cpp)
  base::Error activate();
  base::Error startControl(const std::shared_ptr<rtc::Channel>& ctl);
  base::Error startFileService();
  base::Error startInput(rtc::Channel& inp);
  void startClipboard(const std::shared_ptr<rtc::Channel>& clipCh);
  void startTasks(const std::shared_ptr<rtc::Channel>& ctl);
  void openControl(const base::Context& c, std::shared_ptr<rtc::Channel> ctl);
  void feedQuality(const base::Context& c);
  void onViewerHello();
  void storePin();
  // Fills SID and PeerID when the event has none and hands it to the host.
  void emit(Event ev);
  bool offers(std::string_view feature) const;
  // The snapshot without the revocation flags (which the host fills outside its lock).
  Info info();

  // Whether the consent engine holds a still-valid grant of cap for this session.
  bool allowed(const kep::Cap& cap);
  // A gate for one task: keeps the last grant and asks the engine again only once it is no
  // longer valid.
  std::function<bool()> gate(const kep::Cap& cap);
  // The microphone player, when the host can play and this session offers "audio.mic".
  std::shared_ptr<audio::Speaker> newSpeaker();
  // Starts the sound listener and the speaker on session tasks; called at activation.
  void startAudio();

  // The control handler's chat sink.
  void OnChat(const base::Context& ctx, const control::ChatMessage& m) override;

  // Tears down what the session holds and reports its end to the viewer, the consent engine,
  // the audit log and the desktop. Runs once, on the serving task.
  void finish(std::string_view reason, base::Error err);

 private:
  base::Error sendAudio(std::span<const uint8_t> packet, base::Duration d);

  std::atomic<std::shared_ptr<control::Handler>> handlerPtr_;
  bool finished_ = false;
  base::Queue<bool> wake_{1};
  base::Queue<base::Error> verified_{1};
  // Relayed messages forwarded from the request's queue by a session task.
  std::unique_ptr<base::Queue<signalclient::Message>> relayed_;
  std::atomic<bool> answerFired_{false};
  std::atomic<bool> connectFired_{false};
};

// The five end reasons stay; anything else ends a session as "error".
std::string normalEndReason(std::string_view reason);
// The end reason carried by the signalling client's ended-session error: that reason when it is
// one of the five; "error" for any other error; "user" for none.
std::string endReasonOf(const base::Error& err);
// Who ended a request that ended of itself: "viewer" when it ended cleanly or the viewer's user
// ended it through the service (the remote side's ended-session error with reason "user");
// "" otherwise.
std::string endedByOf(const base::Error& err);
// The session's end for a control handler that finished with reason: a user's end is the
// viewer's.
stopReq handlerEnd(const std::string& reason);

}  // namespace internal
}  // namespace kestrova::session
