// The in-session control panel: a small frameless window at the top centre of the screen that
// lists every live session (viewer, rights, elapsed time, transport, encoder, sound), the
// consent engine's notices, the chat, file transfers and received-file notices, the
// secure-desktop state and the annotations switch, and offers the local user's actions.
//
// The panel learns what happens from two feeds: the session host's events (forwarded by the
// controller to onSessionEvent after its own handling) and the consent engine's events (to
// which start subscribes). The page "/panel.html" calls the page methods by name and follows
// the event "panel:state", which carries the whole PanelState after every change.
//
// Locks: one mutex guards the state. Every caller (page calls, the session host's event
// delivery, the consent engine's dispatcher) changes the state under it, builds the snapshot
// under it and emits after releasing it; no collaborator is ever called with it held. Window
// creation, placement and closing run only on the panel's job task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/consent/records.h"
#include "agent/overlay/overlay.h"
#include "agent/session/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/host/securedesktop.h"  // kSecureAnswerShown
#include "kep/sas.h"
#include "platform/filemanager/filemanager.h"
#include "platform/paths/style.h"
#include "platform/webview/webview.h"

namespace kestrova::host {

inline const base::Error ErrAnnotationsUnavailable =
    base::Error::New("host: annotations are not available");
inline const base::Error ErrNoReceivedFile = base::Error::New("host: no such received file");
inline const base::Error ErrUnusablePath = base::Error::New("show in folder: unusable path");
// A page call that needs the session host or the consent engine while the controller has
// given none (before the first request, or after the panel stopped).
inline const base::Error ErrPanelNotRunning =
    base::Error::New("host: the session host is not running");

// The name the pages call the panel by.
inline constexpr std::string_view kPanelServiceName = "/internal/desktop/host.Panel";
inline constexpr std::string_view kPanelStateEvent = "panel:state";
inline constexpr std::string_view kPanelURL = "/panel.html";
inline constexpr std::string_view kPanelTitle = "Kestrova";
inline constexpr int kPanelWidth = 440;
inline constexpr int kPanelHeight = 656;
inline constexpr int kPanelPillHeight = 46;
inline constexpr int kPanelTopMargin = 8;
inline constexpr size_t kPanelJobs = 64;
inline constexpr size_t kPanelMaxChat = 100;
inline constexpr size_t kPanelMaxTransfers = 16;
inline constexpr size_t kPanelMaxFileNotices = 20;

struct SessionView {
  std::string SID;  // 22 characters of unpadded base64url
  std::string PeerID;
  std::string ViewerName;
  std::vector<std::string> Granted;
  bool Active = false;
  bool ExtraTrust = false;
  std::string ExtraName;  // left out when empty
  int64_t SinceMs = 0;
  bool MicActive = false;    // the viewer's microphone plays here
  bool AudioActive = false;  // this computer's sound is sent
  bool RelayOnly = false;
  std::string Transport;  // "", "direct" or "relay"
  std::string Encoder;
  bool operator==(const SessionView&) const = default;
};

struct NoticeView {
  std::string SID;
  std::string Kind;  // "rate_limited" or "cap_blocked"
  std::string Cap;   // left out when empty
  bool operator==(const NoticeView&) const = default;
};

struct ChatLine {
  std::string SID;
  std::string From;  // "viewer" or "host"
  std::string Text;
  int64_t TsMs = 0;
  bool operator==(const ChatLine&) const = default;
};

struct TransferView {
  std::string SID;
  std::string XferID;
  std::string Name;
  int64_t Size = 0;
  int64_t Done = 0;
  bool Upload = false;  // the viewer sends the file to this computer
  bool operator==(const TransferView&) const = default;
};

struct FileNoticeView {
  std::string SID;
  std::string XferID;
  std::string Kind;  // "received", "sent", "cancelled" or "failed"
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;     // left out when empty
  std::string Class;      // left out when empty
  bool Mismatch = false;  // left out when false
  std::string Mark;       // left out when empty
  std::string Code;       // left out when empty
  bool CanShow = false;   // left out when false
  bool operator==(const FileNoticeView&) const = default;
};

// The panel's snapshot for the pages; JSON gives the keys in their fixed order, every array
// present (possibly empty), the optional members left out as described on the records.
struct PanelState {
  std::vector<SessionView> Sessions;
  bool Paused = false;
  bool InputSuspended = false;
  std::vector<NoticeView> Notices;
  bool Compact = false;
  std::vector<ChatLine> Chat;
  bool SecureDesktop = false;
  bool SecureApproval = false;
  std::string SecureAnswer;  // left out when empty
  std::vector<TransferView> Transfers;
  std::vector<FileNoticeView> Files;
  bool AnnotationsAvailable = false;
  bool Annotations = false;
  bool PartnerDrawing = false;
  int64_t SnapshotAt = 0;
  bool operator==(const PanelState&) const = default;

  std::string JSON() const;
};

// The consent engine as the panel uses it; PanelEngineOf adapts the engine itself.
class PanelEngine {
 public:
  virtual ~PanelEngine() = default;
  virtual base::Error Revoke(const consent::SessionID& sid, const consent::Cap& cap) = 0;
  virtual base::Error BlockCap(const consent::SessionID& sid, const consent::Cap& cap) = 0;
  virtual base::Error UnblockCap(const consent::SessionID& sid, const consent::Cap& cap) = 0;
  // Delivers every engine event to fn until the returned function is called.
  virtual std::function<void()> Subscribe(std::function<void(const consent::Event&)> fn) = 0;
};

// engine must outlive the result.
std::shared_ptr<PanelEngine> PanelEngineOf(consent::Engine& engine);

// Shows a path in the file manager; the panel's reveal operation.
using RevealFunc = std::function<base::Error(const std::string& path)>;

// What the panel needs of the host controller, filled by the controller when it builds the
// panel. Windows and Shield are required; every function may be called from any thread and
// none is called with the panel's mutex held. A session-host operation that is absent makes
// the page call fail with ErrPanelNotRunning (Pause and DisconnectAll only do nothing).
struct PanelHooks {
  consentwin::WindowFactory* Windows = nullptr;  // must outlive the panel
  consentwin::Shield* Shield = nullptr;          // must outlive the panel
  // Absent: the guard's ExcludeFromCapture.
  consentwin::ExcludeFunc Exclude;
  // Pushes a page event with its JSON payload ("panel:state", "host:notice").
  std::function<void(std::string_view event, const std::string& json)> Emit;

  // The controller's input-pause flag (read by the secure-desktop switch).
  std::function<void(bool paused)> SetInputPaused;
  // The session host's operations.
  std::function<void(bool paused)> PauseInput;
  std::function<base::Error(const kep::SessionID& sid, std::string_view reason)> Disconnect;
  std::function<void(std::string_view reason)> DisconnectAll;
  std::function<base::Error(const kep::SessionID& sid, std::string_view text)> SendChat;
  std::function<base::Error(const kep::SessionID& sid, std::string_view xfer)> CancelTransfer;

  // The name of the peer's extra-trust binding ("" without one).
  std::function<std::string(const std::string& peer_id)> ExtraName;

  // The annotation overlay model; absent: annotations are not available.
  overlay::Model* Overlay = nullptr;
  // Stores the annotations setting (settings update, audit record, "host:settings").
  // Absent: nothing is stored.
  std::function<base::Error(bool on)> StoreAnnotations;
  // Applies the switch (the session host's SetAnnotations, or the model alone before the
  // host exists). Absent: the model alone.
  std::function<void(bool on)> ApplyAnnotations;

  // Absent: RevealInFolder with the native path style and the desktop's file manager, the
  // opener reaped on a panel task.
  RevealFunc Reveal;

  base::Clock* Clock = &base::SystemClock();
  // How long a window without a native handle yet may take to get one
  // (consentwin::Window::AwaitHWND); consentwin::kDefaultHandleWait when 0 or less.
  base::Duration HandleWait{};
  base::Logger Log;
};

struct panelLife;
namespace internal {
struct panelAccess;
}

class Panel {
 public:
  // Fails with "host: PanelHooks.Windows is required" or "...Shield is required".
  static base::Result<std::unique_ptr<Panel>> New(PanelHooks hooks);
  // Stops the panel if it runs and waits for the openers it started.
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // ---- Page methods (the page sees a failed call for an error)

  PanelState GetState();
  // Session IDs are 22-character unpadded base64url texts of 16 bytes ("session id: %w");
  // capabilities one of the ten protocol names ("capability %q: %w" around consent's
  // ErrBadRequest). Both are checked before anything changes.
  base::Error Revoke(std::string_view sid, std::string_view cap);
  base::Error Pause(bool on);
  base::Error Disconnect(std::string_view sid);
  base::Error DisconnectAll();
  base::Error BlockCap(std::string_view sid, std::string_view cap);
  base::Error UnblockCap(std::string_view sid, std::string_view cap);
  base::Error SetCompact(bool on);
  // The line is listed only after the session host accepted it ("send chat: %w").
  base::Error SendChat(std::string_view sid, std::string_view text);
  // "cancel transfer: %w" around the session host's error.
  base::Error CancelTransfer(std::string_view sid, std::string_view xfer);
  // ErrNoReceivedFile unless a listed notice of the pair can be shown; "show in folder: %w"
  // around the reveal operation's error.
  base::Error ShowInFolder(std::string_view sid, std::string_view xfer);
  base::Error DismissFileNotice(std::string_view sid, std::string_view xfer);
  // ErrAnnotationsUnavailable without a model. Switching on, a failed store is returned and
  // nothing changes; switching off applies whatever the store said and returns its error.
  base::Error SetAnnotations(bool on);

  // The binding the shell registers under kPanelServiceName.
  webview::Service Binding();

  // ---- Operations of the host controller

  // Subscribes to the engine's events and starts the job task. Once; later calls do nothing.
  void start(std::shared_ptr<PanelEngine> engine);
  // Ends the subscription, closes the window whatever the sessions, and waits until the job
  // task has run out. Later jobs are dropped silently.
  void stop();
  void onSessionEvent(const session::Event& ev);
  void onEngineEvent(const consent::Event& ev);
  // Emits "panel:state" (the annotations setting changed elsewhere).
  void refresh();
  // Whether the secure desktop is shown through the system service; only a change emits.
  void setSecureDesktop(bool shown);
  // Shows "approve", "deny" or "timeout" for 8 s; a newer answer gets its own 8 s.
  void showSecureAnswer(std::string answer);
  // The panel window's native handle and its protection; 0 and null while no window exists.
  consentwin::Handle windowHandle();
  std::shared_ptr<consentwin::Protection> protection();

 private:
  friend struct internal::panelAccess;
  enum class JobKind : uint8_t { kOpen, kPlace, kClose, kForcedClose, kMark };
  struct Job {
    JobKind kind;
    std::function<void()> mark;  // kMark: called when the job task reaches it
  };

  explicit Panel(PanelHooks hooks);
  void emitState();
  void queue(JobKind kind);
  void runJob(const Job& job);
  void openWindow();
  void place();
  void closeWindow(bool forced);
  // Marks the window as closed by the panel (ours), then asks it to close.
  void closeNative(const std::shared_ptr<consentwin::Window>& win, std::atomic<bool>& ours);
  bool onClosing();
  void fail(const base::Error& err);
  std::shared_ptr<PanelEngine> engine();
  PanelState snapshotLocked();
  void removeSessionLocked(const std::string& sid);
  bool hasViewLocked(const std::string& sid) const;
  bool fileEventLocked(const session::Event& ev);
  base::Error capCall(std::string_view sid, std::string_view cap,
                      base::Error (PanelEngine::*op)(const consent::SessionID&,
                                                     const consent::Cap&));
  base::Error reveal(const std::string& path);

  PanelHooks h_;
  base::Clock* clock_;
  base::Logger log_;
  std::shared_ptr<panelLife> life_;

  std::mutex mu_;
  std::vector<SessionView> sessions_;
  std::vector<NoticeView> notices_;
  std::vector<ChatLine> chat_;
  bool paused_ = false;
  bool suspend_ = false;
  bool suspendApproval_ = false;
  bool secure_ = false;
  std::string secureAnswer_;
  uint64_t secureAnswerSeq_ = 0;
  base::TimerPtr answerTimer_;
  bool compact_ = false;
  std::shared_ptr<consentwin::Window> win_;
  // Set once the panel closes win_; the window's closing hook reads it whenever it runs.
  std::shared_ptr<std::atomic<bool>> winClosed_;
  std::shared_ptr<consentwin::Protection> prot_;
  bool wantOpen_ = false;
  std::vector<TransferView> transfers_;
  std::vector<FileNoticeView> fileNotices_;
  std::map<std::pair<std::string, std::string>, std::string> stored_;
  std::shared_ptr<PanelEngine> engine_;
  std::function<void()> cancel_;
  bool started_ = false;
  bool stopped_ = false;

  base::Queue<Job> jobs_{kPanelJobs};
  base::TaskGroup jobTask_;
  // The openers started to show files, each waited for until the panel goes.
  base::TaskGroup reapers_;
};

// Whether path may be handed to the file manager under style's rules. Windows: an absolute
// drive path ("C:\" then components separated by "\"), no "/" after the drive. POSIX: an
// absolute path of valid UTF-8. Both: no empty, "." or ".." component, no trailing
// separator, none of '"', TAB, CR, LF, and no control character of the Latin-1 range
// (U+0000 to U+001F, U+007F to U+009F).
bool UsablePath(const paths::Style& style, std::string_view path);

// Shows path in its folder through fm: the path must be usable ("%w: %q" around
// ErrUnusablePath), a start failure is "start the file manager: %w". An opener that was
// started is handed to reap, which must wait for it; the call does not wait itself.
base::Error RevealInFolder(const paths::Style& style, filemanager::FileManager& fm,
                           const std::string& path,
                           const std::function<void(std::unique_ptr<filemanager::Started>)>& reap);

}  // namespace kestrova::host
