// The desktop side of the consent engine's question: one web-view window per open prompt,
// shielded from injected input, painted out of the captured video, and turning every way it
// can fail or be dismissed into a denial. Also the page service the consent page talks to, the
// adapters through which the window guard protects the program's own windows, and the
// Content-Security-Policy every embedded page is served with.
#pragma once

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

#include "agent/consent/engine.h"
#include "agent/consent/reply.h"
#include "agent/guard/guard.h"
#include "agent/media/redact/redact.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/webview/webview.h"

namespace kestrova::consentwin {

inline const base::Error ErrNoWindows = base::Error::New("consentwin: Config.Windows is required");
inline const base::Error ErrNoShield = base::Error::New("consentwin: Config.Shield is required");
inline const base::Error ErrNilEngine = base::Error::New("consentwin: nil engine");
inline const base::Error ErrAlreadyBound =
    base::Error::New("consentwin: prompter is already bound to an engine");
inline const base::Error ErrNotBound =
    base::Error::New("consentwin: prompter is not bound to an engine");
inline const base::Error ErrNoID = base::Error::New("consentwin: prompt without id");
inline const base::Error ErrDuplicate = base::Error::New("consentwin: duplicate prompt id");
inline const base::Error ErrNoHandle = base::Error::New("consentwin: window has no native handle");
inline const base::Error ErrNoPrompt = base::Error::New("consentwin: no open prompt with this id");
inline const base::Error ErrNilGuard = base::Error::New("consentwin: nil guard");
inline const base::Error ErrNilRegistry = base::Error::New("consentwin: nil redaction registry");
inline const base::Error ErrNoMonitor = base::Error::New("consentwin: no monitor");

using Handle = guard::Handle;
// Physical pixels of the virtual desktop, max exclusive.
using Rect = guard::Rect;

// The consent window's size, title and page.
inline constexpr int kWidth = 520;
inline constexpr int kHeight = 720;
inline constexpr std::string_view kTitle = "Kestrova";
inline constexpr std::string_view kPageURL = "consent.html?prompt=";
inline constexpr base::Duration kDefaultOpenDeadline = std::chrono::seconds(3);
inline constexpr base::Duration kDefaultHandleWait = std::chrono::seconds(15);
// The name pages call the service by.
inline constexpr std::string_view kServiceName = "/internal/desktop/consentwin.Service";

// What the window factory is asked to make.
struct WindowSpec {
  std::string PromptID;
  std::string URL;
  std::string Title;
  int Width = 0;
  int Height = 0;
  bool Frameless = false;
  bool operator==(const WindowSpec&) const = default;
};

// The callbacks a window makes, on the shell's UI thread; none of them may wait for anything.
// Shown and Focused may come from inside Show and Focus, Closing synchronously while a close is
// pending: true cancels the close and the window stays. The close Close asks for is pending
// until the UI thread gets to it, which may be long after Close has returned.
struct Events {
  std::function<void()> Shown;
  std::function<void()> Focused;
  std::function<void()> FocusLost;
  std::function<bool()> Closing;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void Beep() = 0;
  virtual void Close() = 0;
  virtual void Flash() = 0;
  virtual void Focus() = 0;
  // The native window; 0 when it has none.
  virtual Handle HWND() const = 0;
  // The native window of one that gets it only once another process has mapped it, waiting
  // until ctx ends; 0 when it has none by then. A window that has its handle from the start
  // needs nothing more than HWND.
  virtual Handle AwaitHWND(const base::Context& ctx) {
    (void)ctx;
    return HWND();
  }
  virtual void SetBounds(Rect r) = 0;
  virtual void Show() = 0;
};

class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  virtual base::Result<std::shared_ptr<Window>> New(const WindowSpec& spec, Events events) = 0;
  // The work area new windows are placed in.
  virtual base::Result<Rect> WorkArea() = 0;
};

class Protection {
 public:
  virtual ~Protection() = default;
  // Ends the protection; more calls do nothing.
  virtual void Close() = 0;
  // Ends when the protection ends for any reason.
  virtual const base::Context& Done() const = 0;
};

// Protects a window against injected input and registers its rectangle for redaction. The
// kinds are "consent" and "panel".
class Shield {
 public:
  virtual ~Shield() = default;
  virtual base::Result<std::shared_ptr<Protection>> Protect(Handle hwnd,
                                                            const guard::Kind& kind) = 0;
};

// The consent engine as the prompter sees it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Error MarkShown(const consent::PromptID& id) = 0;
  virtual base::Error MarkFocused(const consent::PromptID& id) = 0;
  virtual base::Error MarkFocusLost(const consent::PromptID& id) = 0;
  virtual base::Error Reply(const consent::PromptReply& reply) = 0;
};

// The engine's own operations behind Engine; engine must outlive the result.
std::shared_ptr<Engine> EngineOf(consent::Engine& engine);

using ExcludeFunc = std::function<std::pair<guard::AffinityResult, base::Error>(Handle)>;

struct Config {
  WindowFactory* Windows = nullptr;      // required; must outlive the prompter
  consentwin::Shield* Shield = nullptr;  // required; must outlive the prompter
  // Absent: the guard's ExcludeFromCapture.
  ExcludeFunc Exclude;
  base::Clock* Clock = &base::SystemClock();
  // How long the page has to fetch its prompt; 3 s when 0 or less.
  base::Duration OpenDeadline{};
  // How long a window without a native handle yet may take to get one (Window::AwaitHWND);
  // 15 s when 0 or less.
  base::Duration HandleWait{};
  // Each asked once per window (absent: never).
  std::function<bool()> Sound;
  std::function<bool()> Flash;
  // Whether the secure-desktop input path is available; shown to the page (absent: false).
  std::function<bool()> SecureInput;
  // Puts a peer on the block list; its presence enables "deny_block".
  std::function<void(const std::string& peer_id)> OnBlock;
  base::Logger Log;  // default: discards
};

struct ScopeView {
  bool Roots = false;
  std::string Path;
  bool Recursive = false;
  std::string Name;
  int64_t Size = 0;
  int64_t MTimeMs = 0;
  std::string SHA256;
  bool operator==(const ScopeView&) const = default;
};

struct PeerView {
  std::string PeerID, PeerKey, ViewerName, SAS;
  std::string Status;  // "new", "known", "key_changed", "unknown"
  int64_t KnownCount = 0;
  int64_t LastSeenMs = 0;  // 0: omitted
  bool RevocationUnchecked = false;
  bool operator==(const PeerView&) const = default;
};

// What the consent page receives about its prompt.
struct PromptView {
  std::string PromptID;
  std::string Kind;  // "session", "permission", "unknown"
  int64_t DeadlineMs = 0;
  std::vector<std::string> Decisions;
  std::vector<std::string> Offered;
  std::vector<std::string> Initial;
  bool WantsFiles = false;
  std::string Cap;
  std::optional<ScopeView> Scope;  // permission prompts only
  std::string Reason;
  std::string FileClass;
  bool Sensitive = false;
  bool SecureInput = false;
  PeerView Peer;
  bool operator==(const PromptView&) const = default;

  // One JSON object, members in a fixed order, empty optional members left out.
  std::string JSON() const;
};

struct PrompterState;

// The consent engine's prompter. Safe for concurrent use. Per open prompt it runs one task that
// makes the engine calls the window's events ask for, in arrival order.
class Prompter final : public consent::Prompter {
 public:
  // Fails with ErrNoWindows or ErrNoShield.
  static base::Result<std::unique_ptr<Prompter>> New(Config cfg);
  // Takes every window down (without denials: the engine that owns the prompts is going too)
  // and joins the prompts' tasks.
  ~Prompter() override;
  Prompter(const Prompter&) = delete;
  Prompter& operator=(const Prompter&) = delete;

  // Binds the engine once: ErrNilEngine, ErrAlreadyBound.
  base::Error Bind(std::shared_ptr<Engine> engine);

  // Returns once the window is on screen and protected. Errors: ErrNoID, ErrNotBound,
  // ErrDuplicate (the existing window is not touched), "consentwin: open prompt: %w" around
  // "create window: %w", ErrNoHandle or "protect window: %w"; after a failure nothing of the
  // prompt is left.
  base::Error Open(const consent::Prompt& p) override;
  // Takes the prompt's window down; an unknown ID does nothing.
  void Close(const consent::PromptID& id) override;

  // The page's view of an open prompt (ErrNoPrompt otherwise). From the first call on the open
  // deadline no longer applies.
  base::Result<PromptView> GetPrompt(const consent::PromptID& id);
  // The user's answer, made on the caller's task; scope_choice is raw JSON (empty or null for
  // none). The window stays until the engine closes the prompt.
  base::Error Answer(const consent::PromptID& id, std::string_view decision,
                     std::string_view scope_choice);

  explicit Prompter(std::shared_ptr<PrompterState> s);

 private:
  std::shared_ptr<PrompterState> s_;
};

// The page service over one prompter (which must outlive it).
class Service {
 public:
  explicit Service(Prompter& p) : p_(&p) {}
  base::Result<PromptView> GetPrompt(const consent::PromptID& id) { return p_->GetPrompt(id); }
  base::Error Decide(const consent::PromptID& id, std::string_view decision,
                     std::string_view scope_choice) {
    return p_->Answer(id, decision, scope_choice);
  }
  // The binding the shell registers: "GetPrompt" with [id] and "Decide" with [id, decision,
  // scope choice] (an object or null; absent means none).
  webview::Service Binding();

 private:
  Prompter* p_;
};

// The guard as a Shield; ErrNilGuard without one. The guard must outlive the shield.
base::Result<std::unique_ptr<Shield>> NewGuardShield(guard::Guard* g);

// The guard's rectangle sink over the redaction registry: entries "<kind>:0x<handle>" with the
// kind as their source. ErrNilRegistry without a registry; no logger means the process's
// default one.
base::Result<std::unique_ptr<guard::RectSink>> NewRedactSink(
    std::shared_ptr<redact::Registry> reg, std::optional<base::Logger> log = std::nullopt);

// The work area of the monitor holding the active window, else of the one holding 0,0.
base::Result<Rect> ActiveWorkArea();
// Draws the user's attention to the window (on X11, its urgency hint). ErrNoHandle for 0.
base::Error FlashWindow(Handle hwnd);

// The asset server's middleware that gives every page its Content-Security-Policy.
webview::AssetHandler CSPMiddleware(webview::AssetHandler next);

// The policy values.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src "
    "'none'; worker-src 'none'";
inline constexpr std::string_view kMainPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; font-src "
    "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "object-src 'none'; worker-src 'none'";
static_assert(kPagePolicy.size() == 201);
static_assert(kMainPolicy.size() == 207);

}  // namespace kestrova::consentwin
