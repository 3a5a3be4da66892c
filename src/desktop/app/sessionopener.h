// The web-view side of the viewer's session windows: each opens the session page in a
// frameless window of its own, registered with the system-key capture for as long as it is
// open.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/task.h"
#include "desktop/app/viewerkeys.h"
#include "desktop/sessionwin/sessionwin.h"
#include "platform/webview/webview.h"

namespace kestrova::app {

// The window's size where the screen has room; a smaller work area shrinks it.
inline constexpr int kSessionWindowWidth = 1180;
inline constexpr int kSessionWindowHeight = 760;

// One session web-view window.
class sessionWindow final : public sessionwin::Window {
 public:
  explicit sessionWindow(std::shared_ptr<webview::Window> w) : w_(std::move(w)) {}
  void Show() override { w_->Show(); }
  // not an error: a window that cannot take focus stays where it is
  void Focus() override { (void)w_->Focus(); }
  void Close() override { w_->Close(); }

 private:
  const std::shared_ptr<webview::Window> w_;
};

class sessionOpener final : public sessionwin::Opener {
 public:
  // app must outlive the opener; keys may be null (no system-key capture).
  sessionOpener(webview::App& app, std::shared_ptr<viewerKeys> keys);
  // Waits for the close work still running.
  ~sessionOpener() override;

  // A window on url titled title. The first closing of the window, by Close or by the window
  // going away on its own (the user, the window manager, the browser ending), starts a task
  // that untracks it from the capture and then runs on_closed. A close is never cancelled.
  base::Result<std::shared_ptr<sessionwin::Window>> Open(const std::string& url,
                                                         const std::string& title,
                                                         std::function<void()> on_closed) override;

 private:
  webview::App& app_;
  const std::shared_ptr<viewerKeys> keys_;
  const std::shared_ptr<base::TaskGroup> tasks_;
};

}  // namespace kestrova::app
