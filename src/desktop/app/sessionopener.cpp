#include "desktop/app/sessionopener.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace kestrova::app {

sessionOpener::sessionOpener(webview::App& app, std::shared_ptr<viewerKeys> keys)
    : app_(app), keys_(std::move(keys)), tasks_(std::make_shared<base::TaskGroup>()) {}

sessionOpener::~sessionOpener() { base::IgnoreError(tasks_->Wait(), "close tasks report nothing"); }

base::Result<std::shared_ptr<sessionwin::Window>> sessionOpener::Open(
    const std::string& url, const std::string& title, std::function<void()> on_closed) {
  webview::WindowOptions opts;
  opts.title = title;
  opts.url = url;
  opts.width = kSessionWindowWidth;
  opts.height = kSessionWindowHeight;
  // On a small screen (a laptop's 768 lines less a panel) the full size would put the toolbar
  // and the picture's bottom off it.
  if (auto area = app_.WorkArea(); area && area->width > 0 && area->height > 0) {
    opts.width = std::min(opts.width, area->width);
    opts.height = std::min(opts.height, area->height);
  }
  opts.min_width = 0;
  opts.min_height = 0;
  opts.frameless = true;
  opts.disable_context_menu = true;
  auto w = app_.NewWindow(opts);
  if (!w) return base::Fail(w.error());
  std::shared_ptr<webview::Window> win = *w;

  // The untrack function and the close callback, run once by whichever closing comes first.
  struct closing {
    std::atomic<bool> fired{false};
    std::function<void()> untrack;
    std::function<void()> on_closed;
  };
  auto c = std::make_shared<closing>();
  c->untrack = track(keys_, win);
  c->on_closed = std::move(on_closed);
  // Taken out once run: the window's hooks hold c, and c must then no longer hold the window.
  auto run = [c] {
    auto untrack = std::exchange(c->untrack, nullptr);
    auto on_closed = std::exchange(c->on_closed, nullptr);
    if (untrack) untrack();
    if (on_closed) on_closed();
  };
  // A window may outlive its opener: its close is then handled where it is reported.
  auto fire = [c, run, weak = std::weak_ptr<base::TaskGroup>(tasks_)] {
    if (c->fired.exchange(true)) return;
    if (auto tasks = weak.lock()) {
      tasks->Go([run](const base::Context&) -> base::Error {
        run();
        return {};
      });
      return;
    }
    run();
  };
  win->SetClosingHook([fire] {
    fire();
    return false;
  });
  // A window can also go without a close request: the user or the window manager closes it,
  // or the browser ends.
  // not an error: the subscription ends with the window
  (void)win->Subscribe([fire](webview::WindowEvent e) {
    if (e == webview::WindowEvent::kClosed) fire();
  });
  if (win->Closed()) fire();
  return std::shared_ptr<sessionwin::Window>(std::make_shared<sessionWindow>(win));
}

}  // namespace kestrova::app
