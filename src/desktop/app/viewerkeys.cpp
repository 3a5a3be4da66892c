#include "desktop/app/viewerkeys.h"

#include <atomic>
#include <utility>

#include "base/format.h"

namespace kestrova::app {

namespace {

// One session web-view window as the capture's window.
class webviewKeyWindow final : public keyhook::Window {
 public:
  explicit webviewKeyWindow(std::shared_ptr<webview::Window> w) : w_(std::move(w)) {}
  winhook::Handle HWND() const override { return static_cast<winhook::Handle>(w_->NativeHandle()); }
  void Emit(std::string_view event, std::string_view payload_json) override {
    w_->Emit(event, payload_json);
  }

 private:
  const std::shared_ptr<webview::Window> w_;
};

// The grab taken by the shared hook engine's own connection, which keeps receiving the keys
// it watches while the grab holds. The engine is held for as long as the grab.
class engineGrab final : public keyGrab {
 public:
  explicit engineGrab(std::shared_ptr<hookShare> share) : share_(std::move(share)) {}
  ~engineGrab() override { Release(); }
  base::Error Grab(uint64_t window) override {
    std::lock_guard l(mu_);
    if (!held_.hook) {
      auto h = share_->acquire();
      if (!h) return h.error();
      held_ = std::move(*h);
    }
    base::Error err = held_.hook->GrabKeyboard(static_cast<winhook::Handle>(window));
    if (err) letGo();
    return err;
  }
  void Release() override {
    std::lock_guard l(mu_);
    if (!held_.hook) return;
    base::IgnoreError(held_.hook->GrabKeyboard(0), "a stopped engine holds no grab");
    letGo();
  }

 private:
  void letGo() {
    auto release = std::exchange(held_.release, nullptr);
    held_.hook = nullptr;
    if (release) release();
  }
  const std::shared_ptr<hookShare> share_;
  std::mutex mu_;
  hookShare::Held held_;
};

}  // namespace

hookShare::hookShare(base::Context ctx, winhook::Options opts, StartFunc start)
    : ctx_(std::move(ctx)),
      start_(start ? std::move(start) : StartFunc([opts = std::move(opts)](const base::Context& c) {
        return winhook::Start(c, opts);
      })) {}

base::Result<hookShare::Held> hookShare::acquire() {
  std::shared_ptr<sharedHook> ended;  // let go of outside the mutex
  std::lock_guard l(mu_);
  if (current_ && current_->hook->Done().Done()) ended = std::exchange(current_, nullptr);
  if (!current_) {
    auto h = start_(ctx_);
    if (!h) return base::Fail(base::Errorf("start the hook engine: %w", h.error()));
    current_ = std::make_shared<sharedHook>();
    current_->hook = std::move(*h);
  }
  current_->holders++;
  auto sh = current_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  Held held;
  held.hook = sh->hook.get();
  held.release = [this, sh, once] {
    if (once->exchange(true)) return;
    release(sh);
  };
  return held;
}

void hookShare::release(const std::shared_ptr<sharedHook>& sh) {
  bool last = false;
  {
    std::lock_guard l(mu_);
    last = --sh->holders == 0;
    if (last && current_ == sh) current_.reset();
  }
  if (last) {
    base::IgnoreError(sh->hook->Close(), "the engine's final error was the hook thread's own");
  }
}

keyLifecycle::keyLifecycle(std::shared_ptr<hookShare> share,
                           std::shared_ptr<keyhook::Controller> ctl, base::Logger log)
    : share_(std::move(share)), ctl_(std::move(ctl)), log_(std::move(log)) {}

base::Error keyLifecycle::Start() {
  auto held = share_->acquire();
  if (!held) return held.error();
  auto remove = keyhook::Attach(held->hook, ctl_);
  if (!remove) {
    held->release();
    return base::Errorf("attach the system-key capture: %w", remove.error());
  }
  std::lock_guard l(mu_);
  release_ = std::move(held->release);
  remove_ = std::move(*remove);
  return {};
}

void keyLifecycle::Stop() {
  std::function<void()> release;
  winhook::RemoveFunc remove;
  {
    std::lock_guard l(mu_);
    release = std::exchange(release_, nullptr);
    remove = std::exchange(remove_, nullptr);
  }
  if (remove) remove();
  if (release) release();
}

std::shared_ptr<viewerKeys> viewerKeys::newViewerKeys(std::shared_ptr<hookShare> share,
                                                      base::Logger log,
                                                      std::shared_ptr<keyGrab> grab) {
  auto sink = std::make_shared<keyhook::trackerSink>();
  auto ctl = std::make_shared<keyhook::Controller>(sink);
  auto life = std::make_shared<keyLifecycle>(std::move(share), ctl, log);
  std::shared_ptr<viewerKeys> vk(new viewerKeys());
  vk->tracker_ = std::make_shared<keyhook::Tracker>(ctl, life);
  vk->log_ = std::move(log);
  vk->grab_ = std::move(grab);
  sink->SetTracker(vk->tracker_);
  if (vk->grab_) {
    std::weak_ptr<viewerKeys> weak = vk;
    ctl->SetWatcher([weak] {
      if (auto self = weak.lock()) self->regrab();
    });
  }
  return vk;
}

void viewerKeys::regrab() {
  const auto& ctl = tracker_->Controller();
  std::lock_guard l(grab_mu_);
  const uint64_t want = ctl->Enabled() ? ctl->SessionWindow() : 0;
  if (want == grabbed_) return;
  if (grabbed_ != 0) {
    ctl->SetForwarding(false);
    grab_->Release();
    grabbed_ = 0;
  }
  if (want == 0) return;
  if (base::Error err = grab_->Grab(want)) {
    log_.Warn("system-key capture: keyboard grab refused", {{"err", err}});
    return;
  }
  grabbed_ = want;
  ctl->SetForwarding(true);
}

std::function<void()> viewerKeys::track(std::shared_ptr<webview::Window> w) {
  auto kw = std::make_shared<webviewKeyWindow>(w);
  if (base::Error err = tracker_->Opened(kw)) {
    log_.Warn("system-key capture unavailable", {{"err", err}});
  }
  std::weak_ptr<keyhook::Tracker> weak = tracker_;
  const int sub = w->Subscribe([weak, kw](webview::WindowEvent e) {
    auto t = weak.lock();
    if (!t) return;
    switch (e) {
      case webview::WindowEvent::kFocused:
        t->Focused(kw);
        break;
      case webview::WindowEvent::kFocusLost:
      case webview::WindowEvent::kHidden:
      case webview::WindowEvent::kMinimised:
        t->FocusLost(kw);
        break;
      default:
        break;
    }
  });
  auto tracker = tracker_;
  return [tracker, kw, w, sub] {
    w->Unsubscribe(sub);
    tracker->Closed(kw);
  };
}

std::function<void()> track(const std::shared_ptr<viewerKeys>& keys,
                            std::shared_ptr<webview::Window> w) {
  if (!keys) return [] {};
  return keys->track(std::move(w));
}

std::shared_ptr<keyGrab> engineKeyGrab(std::shared_ptr<hookShare> share) {
  return std::make_shared<engineGrab>(std::move(share));
}

}  // namespace kestrova::app
