// The session host's configuration, the collaborators it carries, and the events and snapshots
// it reports. These records are the whole contract between the session core and the desktop:
// the desktop never reaches into a running session except through the host's methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/audio/audio.h"
#include "agent/audit/audit.h"
#include "agent/capture/capture.h"
#include "agent/capture/cursor.h"
#include "agent/clipboard/clipboard.h"
#include "agent/consent/engine.h"
#include "agent/encode/encode.h"
#include "agent/fs/xfer/xfer.h"
#include "agent/input/input.h"
#include "agent/media/redact/redact.h"
#include "agent/overlay/overlay.h"
#include "agent/rtc/config.h"
#include "agent/rtc/event.h"
#include "agent/session/quality/quality.h"
#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/time.h"
#include "kep/messages.h"
#include "kep/rules.h"
#include "kep/sas.h"
#include "signalclient/session.h"

namespace kestrova::session {

// The pre-encoded video source that replaces capture and encoding; defined with that source.
class VideoStream;

// Factories of the sound objects. Listening (system sound to the viewer) needs a source and an
// encoder; speaking (the viewer's microphone played here) needs a sink and a decoder.
struct AudioConfig {
  std::function<base::Result<std::unique_ptr<audio::Source>>()> NewSource;
  std::function<base::Result<std::unique_ptr<audio::Encoder>>()> NewEncoder;
  std::function<base::Result<std::unique_ptr<audio::Sink>>()> NewSink;
  std::function<base::Result<std::unique_ptr<audio::Decoder>>()> NewDecoder;

  bool CanListen() const { return NewSource && NewEncoder; }
  bool CanSpeak() const { return NewSink && NewDecoder; }
};

// The per-session file service. DataDir and ExtraForbidden also bound the folders the local
// user may pick for files received from the viewer.
struct FilesConfig {
  std::string DataDir;  // required when file features are offered
  std::string Home;
  std::function<base::Result<std::string>()> DefaultDir;
  std::function<xfer::Limits()> Limits;
  std::vector<std::string> ExtraForbidden;
  // Folders where browsing and downloading are always sensitive requests, besides the
  // system's own sensitive places (the consent engine's ExtraSensitive).
  std::function<bool(std::string_view path)> ExtraSensitive;
};

// One verified viewer request and, once accepted, its relayed signalling session.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual kep::SessionID SID() const = 0;
  virtual signalclient::Peer Peer() const = 0;
  virtual std::string ViewerName() const = 0;
  virtual std::string SAS() const = 0;
  virtual std::vector<kep::Cap> Caps() const = 0;
  virtual std::string Reason() const = 0;
  virtual base::Error Accept(const base::Context& ctx, std::vector<kep::Cap> granted,
                             std::string_view hostName) = 0;
  virtual base::Error Reject(const base::Context& ctx, std::string_view reason) = 0;
  virtual base::Error Send(const base::Context& ctx, std::string_view type,
                           std::string_view body) = 0;
  virtual base::Queue<signalclient::Message>& Messages() = 0;
  // Ends when the signalling session ends.
  virtual const base::Context& Done() const = 0;
  virtual base::Error Err() const = 0;
  virtual base::Error End(const base::Context& ctx, std::string_view reason) = 0;
};

// Presents a verified request of the signalling client as an Incoming: the viewer's name, its
// reason and the capabilities asked are the request's own, everything else its session's.
std::shared_ptr<Incoming> liveIncoming(std::shared_ptr<signalclient::IncomingRequest> req);

// The source of viewer requests and of the current relay servers.
class Signal {
 public:
  virtual ~Signal() = default;
  // A queue of requests that closes when the signalling side stops or ctx ends.
  virtual std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> Incoming(
      const base::Context& ctx) = 0;
  // The current relay server set, when one is known.
  virtual std::optional<kep::TURNInfo> TURN() = 0;
};

// Where audit records go, normally the audit log.
class AuditWriter {
 public:
  virtual ~AuditWriter() = default;
  virtual base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                            const audit::Event& event) = 0;
};

// An AuditWriter over an audit log, which must outlive it.
class LogWriter final : public AuditWriter {
 public:
  explicit LogWriter(audit::Log& log) : log_(&log) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    return log_->Write(ctx, subject, event);
  }

 private:
  audit::Log* log_;
};

// Where a first-seen viewer key is pinned.
class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual base::Error Set(std::string_view peerID, const std::array<uint8_t, 32>& key) = 0;
};

// A file transfer's state as the "file" event carries it.
struct FileReport {
  bool Received = false;
  bool Failed = false;
  std::string XferID;
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // hexadecimal
  std::string Class;   // the danger class name
  bool Mismatch = false;
  bool Open = false;
  std::string Mark;  // "marked", "no_motw" or "mode_only"
  std::string Code;
  bool Started = false;
  bool Progress = false;
  bool Upload = false;  // from the viewer to this computer
  int64_t Done = 0;     // bytes
  bool ByOwner = false;
};

// What happened; every event about a request or a session carries SID and PeerID.
struct EventKind : kep::TextEnum<EventKind> {
  using TextEnum::TextEnum;
};
inline const EventKind EventRequest{"request"};
inline const EventKind EventRejected{"rejected"};
inline const EventKind EventAccepted{"accepted"};
inline const EventKind EventConnecting{"connecting"};
inline const EventKind EventActive{"active"};
inline const EventKind EventScreen{"screen"};
inline const EventKind EventTransport{"transport"};
inline const EventKind EventWarning{"warning"};
inline const EventKind EventViolation{"violation"};
inline const EventKind EventEncoder{"encoder"};
inline const EventKind EventAudio{"audio"};
inline const EventKind EventFile{"file"};
inline const EventKind EventChat{"chat"};
inline const EventKind EventEnded{"ended"};

// Detail codes of "warning".
inline constexpr std::string_view DetailAuditWriteFailed = "audit_write_failed";
inline constexpr std::string_view DetailAuditUnavailable = "audit_unavailable";
inline constexpr std::string_view DetailPinNotStored = "pin_not_stored";
inline constexpr std::string_view DetailSessionEndNotSent = "session_end_not_sent";
inline constexpr std::string_view DetailInputError = "input_error";
inline constexpr std::string_view DetailInputDroppedPrefix = "input_dropped_";
inline constexpr std::string_view DetailCandidateRejectedPrefix = "candidate_rejected:";
inline constexpr std::string_view DetailClipboardWriteFailed = "clipboard_write_failed";
inline constexpr std::string_view DetailClipboardReadFailed = "clipboard_read_failed";
inline constexpr std::string_view DetailClipboardTooLarge = "clipboard_too_large";
inline constexpr std::string_view DetailClipboardNotSent = "clipboard_not_sent";
inline constexpr std::string_view DetailAudioListenEnded = "audio_listen_ended";
inline constexpr std::string_view DetailAudioListenError = "audio_listen_error";
inline constexpr std::string_view DetailAudioSpeakError = "audio_speak_error";
// Detail code of "violation" besides the control handler's audit kinds.
inline constexpr std::string_view DetailUnexpectedChannel = "unexpected_channel";

// One flat record; a field not set for a kind stays empty.
struct Event {
  EventKind Kind;
  std::string SID;  // unpadded base64url of the 16 bytes
  std::string PeerID;
  std::string ViewerName;
  std::string SAS;
  std::vector<kep::Cap> Caps;
  std::vector<kep::Cap> Granted;
  bool ExtraTrust = false;
  bool RelayOnly = false;
  std::optional<rtc::Transport> Pair;
  std::string Reason;
  std::string Detail;
  int Monitors = 0;
  bool Available = false;
  std::optional<FileReport> File;
  std::string Text;
  std::string ChatID;
  base::Error Err;
};

// One running session as Sessions of the host reports it. The revocation flags are filled only
// for extra-trust sessions.
struct Info {
  kep::SessionID SID{};
  std::string PeerID;
  std::string ViewerName;
  std::vector<kep::Cap> Granted;
  bool Active = false;  // the control channel is open
  std::array<uint8_t, 32> PeerKey{};
  bool ExtraTrust = false;
  std::string SAS;
  bool RevocationInvalid = false;
  bool RevocationUnknown = false;
};

inline constexpr std::string_view kDefaultHostName = "kestrova";
inline constexpr base::Duration kDefaultAnswerTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultConnectTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultControlOpenTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultEndTimeout = std::chrono::seconds(10);
// Each audit write.
inline constexpr base::Duration kAuditWriteTimeout = std::chrono::seconds(2);

// Where a session's pictures come from: the screen, captured and encoded here, or a pre-encoded
// stream that replaces both.
class VideoSource {
 public:
  using CaptureFunc = std::function<base::Result<std::unique_ptr<capture::Capturer>>()>;
  using StreamFunc = std::function<base::Result<std::shared_ptr<VideoStream>>()>;

  // Each session opens a capturer with capture and an encoder of encoders, which must outlive
  // the host.
  static VideoSource Screen(CaptureFunc capture, encode::Registry& encoders) {
    VideoSource v;
    v.capture_ = std::move(capture);
    v.encoders_ = &encoders;
    return v;
  }
  // Each session takes its pictures, already encoded, from a stream of its own.
  static VideoSource PreEncoded(StreamFunc stream) {
    VideoSource v;
    v.stream_ = std::move(stream);
    v.preEncoded_ = true;
    return v;
  }

  bool IsPreEncoded() const { return preEncoded_; }
  const CaptureFunc& Capture() const { return capture_; }   // empty for a stream
  encode::Registry* Encoders() const { return encoders_; }  // null for a stream
  const StreamFunc& Stream() const { return stream_; }      // empty for the screen

 private:
  VideoSource() = default;
  CaptureFunc capture_;
  encode::Registry* encoders_ = nullptr;
  StreamFunc stream_;
  bool preEncoded_ = false;
};

// What a host cannot run without. Signal and Prompter must outlive the host.
struct Required {
  std::reference_wrapper<session::Signal> Signal;
  std::reference_wrapper<consent::Prompter> Prompter;
  VideoSource Video;
};

// The desktop's switches, read while the host runs: each answer is the state now. The host
// calls them from its own tasks, never under its locks; what one throws counts as the answer
// that offers less: no chat, no Ctrl+Alt+Del, a refused viewer, relays only, an empty list.
class Switches {
 public:
  virtual ~Switches() = default;
  // Whether chat is on; asked for each new session when chat.v1 is configured.
  virtual bool ChatEnabled() = 0;
  // Whether Ctrl+Alt+Del can be sent; asked for each new session when input.sas is configured.
  virtual bool SASAvailable() = 0;
  // The features advertised now; only names also in Config.Features count. None: the
  // configured list, fixed for each session's life. A session that started with a list follows
  // it on Host::RefreshFeatures.
  virtual std::optional<std::vector<kep::Feature>> Advertised() = 0;
  // Whether a new session uses relays only; none: Config.RTC.RelayOnly. Read once per session.
  virtual std::optional<bool> RelayOnly() = 0;
  // Whether a viewer is refused before consent is asked.
  virtual bool Blocked(std::string_view peerID) = 0;
  virtual bool Busy(std::string_view sid, std::string_view peerID) = 0;
};

// Switches as plain functions; each missing one answers what it always meant: chat follows
// FeatureParts.Chat, Ctrl+Alt+Del is never available, the list is the configured one, the route
// is Config.RTC's, no viewer is blocked and the desktop is never busy.
struct SwitchFuncs {
  std::function<bool()> ChatEnabled;
  std::function<bool()> SASAvailable;
  std::function<std::vector<kep::Feature>()> Advertised;
  std::function<bool()> RelayOnly;
  std::function<bool(std::string_view peerID)> Blocked;
  std::function<bool(std::string_view sid, std::string_view peerID)> Busy;
};
std::shared_ptr<Switches> NewSwitches(SwitchFuncs funcs);

// The collaborators of the optional features. Each one missing leaves its features out of the
// default list, and Normalize refuses a listed feature whose collaborator is missing.
struct FeatureParts {
  input::Injector* Injector = nullptr;  // none: no input
  // With an Injector: Ctrl+Alt+Del (input.sas), offered while Switches::SASAvailable says so.
  bool SAS = false;
  std::shared_ptr<redact::Registry> Redact;  // none: an empty registry
  std::shared_ptr<clipboard::OS> Clipboard;  // none: no clipboard
  std::optional<AudioConfig> Audio;          // none: no audio
  std::optional<FilesConfig> Files;          // none: no files
  bool Chat = false;
  bool Record = false;
  bool Cursor = false;
  capture::PointerFunc Pointer;
  overlay::Model* Overlay = nullptr;
};

// How long a session waits; zero: the default.
struct Timeouts {
  base::Duration Answer = kDefaultAnswerTimeout;
  base::Duration Connect = kDefaultConnectTimeout;
  base::Duration ControlOpen = kDefaultControlOpenTimeout;
  base::Duration End = kDefaultEndTimeout;
};

// The session host's configuration; New normalises a copy (Normalize below).
struct Config {
  explicit Config(session::Required required) : Required(std::move(required)) {}

  session::Required Required;
  consent::AuditSink* ConsentAudit = nullptr;  // besides the host's own audit adapter
  consent::TrustSource* Trust = nullptr;
  // Absent: nothing is audited and the log counts as always ready.
  AuditWriter* Audit = nullptr;
  base::Clock* Clock = &base::SystemClock();
  std::string HostName;  // "kestrova" when empty
  kep::AppInfo App;
  std::vector<kep::Feature> Features;  // built from Parts when empty
  consent::Platform Platform{};
  FeatureParts Parts;
  std::shared_ptr<session::Switches> Switches;  // none: NewSwitches({})
  rtc::Config RTC;
  // The WebRTC stack every session's peer is made on; required for a session to connect.
  webrtc::Stack* WebRTC = nullptr;
  quality::Settings Quality;
  PinStore* Pins = nullptr;
  // Called on the task that produced the event; must not block for long.
  std::function<void(const Event&)> OnEvent;
  session::Timeouts Timeouts;
};

// Checks cfg and fills its defaults; the first failing check wins and nothing is half done.
base::Result<Config> Normalize(Config cfg);

// Hands ev to cfg.OnEvent; whatever OnEvent throws is dropped and never reaches the session.
void Emit(const std::function<void(const Event&)>& onEvent, const Event& ev);

// Writes one "settings.change" per changed setting, by the user, with an empty subject.
// Without a writer nothing is written. Returns the first failure; the other changes are still
// written.
base::Error RecordSettingsChange(AuditWriter* w, const settings::Settings& oldS,
                                 const settings::Settings& newS,
                                 base::Clock& clock = base::SystemClock());
// Records that the settings file has a version this program cannot read.
base::Error RecordSettingsUnsupportedVersion(AuditWriter* w,
                                             base::Clock& clock = base::SystemClock());
// The settings manager's audit sink over w, which must outlive it: "settings.tamper" and
// "settings.change_denied" as the session host records them, for a settings manager the
// program owns beside the host.
std::unique_ptr<settings::AuditSink> NewSettingsAudit(AuditWriter& w);

}  // namespace kestrova::session
