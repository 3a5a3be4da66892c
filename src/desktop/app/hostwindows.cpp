#include "desktop/app/hostwindows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/task.h"

namespace kestrova::app {
namespace {

// How often a wait for a window's handle looks again without an event: the events come through
// the UI thread, which may be busy.
constexpr std::chrono::milliseconds kHandleRecheck{100};

// What the window's event subscription and closing hook share with the window: they may still
// run on the UI thread while the window object goes away.
struct windowEvents {
  explicit windowEvents(consentwin::Events e) : ev(std::move(e)) {}

  void call(const std::function<void()>& fn) const {
    if (!fn) return;
    base::IgnoreError(base::CatchPanicVoid(fn),
                      "a throwing window callback counts as absent; the shell's events go on");
  }
  // Focused fires on the way into the focus only: the window system's focus event and Focus
  // finding the focus taken describe the same change.
  void focused() {
    if (!has_focus.exchange(true)) call(ev.Focused);
  }
  void focusLost() {
    has_focus = false;
    call(ev.FocusLost);
  }
  bool keepOpen() const {
    if (!ev.Closing) return false;
    bool keep = false;
    auto err = base::CatchPanicVoid([&] { keep = ev.Closing(); });
    return !err && keep;
  }

  // Every window event, and the end of a wait, wakes whoever waits for the handle.
  void wake() {
    std::lock_guard lock(mu);
    ++generation;
    cv.notify_all();
  }
  uint64_t seen() {
    std::lock_guard lock(mu);
    return generation;
  }
  void waitAfter(uint64_t seen_gen, std::chrono::milliseconds most) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, most, [&] { return generation != seen_gen; });
  }

  const consentwin::Events ev;
  std::atomic<bool> has_focus{false};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
};

class webviewWindow final : public consentwin::Window {
 public:
  webviewWindow(webview::App* app, std::shared_ptr<webview::Window> win, consentwin::Events ev)
      : app_(app), win_(std::move(win)), ev_(std::make_shared<windowEvents>(std::move(ev))) {
    std::shared_ptr<windowEvents> ev_ref = ev_;
    win_->SetClosingHook([ev_ref] { return ev_ref->keepOpen(); });
    sub_ = win_->Subscribe([ev_ref](webview::WindowEvent e) {
      ev_ref->wake();
      switch (e) {
        case webview::WindowEvent::kFocused:
          ev_ref->focused();
          break;
        case webview::WindowEvent::kFocusLost:
        case webview::WindowEvent::kHidden:
        case webview::WindowEvent::kMinimised:
          ev_ref->focusLost();
          break;
        case webview::WindowEvent::kShown:
        case webview::WindowEvent::kClosed:
          break;
      }
    });
  }

  // A window its owner let go of stays as it is, but no longer calls back into the owner.
  ~webviewWindow() override {
    win_->Unsubscribe(sub_);
    win_->SetClosingHook(nullptr);
  }

  void Beep() override { win_->Beep(); }
  void Close() override { win_->Close(); }
  void Flash() override {
    // Through the toolkit, which owns the window's hints and would otherwise overwrite the
    // urgency with its own state when it maps the window.
    if (HWND() != 0) win_->SetUrgent(true);
  }
  void Focus() override {
    if (win_->Focus()) ev_->focused();
  }
  consentwin::Handle HWND() const override { return win_->NativeHandle(); }
  // A Chromium window (the development switch) has its handle only once the browser maps it.
  consentwin::Handle AwaitHWND(const base::Context& ctx) override {
    std::shared_ptr<windowEvents> ev_ref = ev_;
    base::OnDoneGuard stop(ctx, [ev_ref] { ev_ref->wake(); });
    for (;;) {
      const uint64_t seen = ev_->seen();
      if (const consentwin::Handle h = HWND(); h != 0) return h;
      if (ctx.Done() || win_->Closed()) return 0;
      ev_->waitAfter(seen, kHandleRecheck);
    }
  }
  void SetBounds(consentwin::Rect r) override {
    const consentwin::Rect c = r.Canon();
    win_->SetBounds(webview::Rect{static_cast<int>(c.MinX), static_cast<int>(c.MinY),
                                  static_cast<int>(c.MaxX - c.MinX),
                                  static_cast<int>(c.MaxY - c.MinY)});
  }
  void Show() override {
    if (win_->Closed()) return;
    win_->Show();
    // Queued behind the show on the UI thread, so that it follows the window's appearance.
    std::shared_ptr<windowEvents> ev_ref = ev_;
    app_->Dispatch([ev_ref] { ev_ref->call(ev_ref->ev.Shown); });
  }

 private:
  webview::App* const app_;
  const std::shared_ptr<webview::Window> win_;
  const std::shared_ptr<windowEvents> ev_;
  int sub_ = 0;
};

class webviewWindows final : public consentwin::WindowFactory {
 public:
  explicit webviewWindows(webview::App* app) : app_(app) {}

  base::Result<std::shared_ptr<consentwin::Window>> New(const consentwin::WindowSpec& spec,
                                                        consentwin::Events events) override {
    if (app_ == nullptr) return base::Fail(ErrNoApplication);
    webview::WindowOptions o;
    o.title = spec.Title;
    o.url = spec.URL;
    o.width = spec.Width;
    o.height = spec.Height;
    o.frameless = spec.Frameless;
    o.resizable = false;
    o.always_on_top = true;
    o.hidden = true;
    o.no_window_buttons = true;
    o.disable_context_menu = true;
    o.content_protection = true;
    auto win = app_->NewWindow(o);
    if (!win) return base::Fail(win.error());
    return std::shared_ptr<consentwin::Window>(
        std::make_shared<webviewWindow>(app_, std::move(*win), std::move(events)));
  }

  base::Result<consentwin::Rect> WorkArea() override { return consentwin::ActiveWorkArea(); }

 private:
  webview::App* const app_;
};

}  // namespace

std::unique_ptr<consentwin::WindowFactory> NewWebviewWindows(webview::App* app) {
  return std::make_unique<webviewWindows>(app);
}

}  // namespace kestrova::app
