// The viewer's session windows: one window per outgoing session, named by an unguessable
// window token. The main page asks for a window and leaves its connect request under the
// token; the session page binds its viewer session to the token once it has one, and closing
// the window ends that session.
//
// Page calls arrive on the web-view binding's worker threads, several at once, and a window's
// closing event on the UI thread: every operation may be called from any thread. The mutex
// guards the map only; windows are shown, focused and closed and sessions cancelled outside it,
// so that a window event raised from inside those calls cannot deadlock against the map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/webview/webview.h"

namespace kestrova::sessionwin {

inline const base::Error ErrBadTitle = base::Error::New("sessionwin: bad window title");
inline const base::Error ErrNotSessionID = base::Error::New("sessionwin: not a session id");
inline const base::Error ErrNoSuchWindow = base::Error::New("sessionwin: no such window");
inline const base::Error ErrAlreadyBound =
    base::Error::New("sessionwin: the window already shows a session");

// The name pages call the service by.
inline constexpr std::string_view kServiceName = "/internal/desktop/sessionwin.Service";
inline constexpr size_t kMaxTitleRunes = 100;
inline constexpr size_t kTokenBytes = 16;
inline constexpr size_t kSessionIDBytes = 16;

// One session window.
class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Focus() = 0;
  virtual void Close() = 0;
};

// Makes session windows. on_closed runs at most once, when the window has closed; it may run on
// any thread, even before Open has returned.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual base::Result<std::shared_ptr<Window>> Open(const std::string& url,
                                                     const std::string& title,
                                                     std::function<void()> on_closed) = 0;
};

// Ends viewer sessions: the viewer bridge.
class Ender {
 public:
  virtual ~Ender() = default;
  virtual base::Error Cancel(std::string_view sid) = 0;
};

// Fills its argument with cryptographically random bytes or fails.
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // opener and ender must not be null. random defaults to the kernel's source.
  static std::shared_ptr<Service> New(std::shared_ptr<Opener> opener, std::shared_ptr<Ender> ender,
                                      RandomSource random = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens a window on "/session.html?w=<token>" titled title (valid UTF-8, 1 to 100 code
  // points), shows and focuses it, and returns its token: 16 random bytes in unpadded
  // base64url. Errors: ErrBadTitle, "sessionwin: window token: %w", "sessionwin: open window:
  // %w" (nothing is remembered then).
  base::Result<std::string> Open(std::string_view title);
  // Binds the viewer session sid (strict unpadded base64url of 16 bytes) to the window token.
  // A token binds once: a second Bind fails with ErrAlreadyBound, even with the same sid.
  // Errors: ErrNotSessionID, ErrNoSuchWindow, ErrAlreadyBound.
  base::Error Bind(std::string_view token, std::string_view sid);
  // Asks the window to close; the token stays known until its closing event has run. A token
  // whose window is still being opened is not known yet.
  base::Error Close(std::string_view token);

  // The page-bound form: Open, Bind and Close under kServiceName. The service must outlive
  // the binding (it holds a weak reference and fails calls once the service is gone).
  webview::Service PageService();

  // How many windows are known now.
  size_t OpenWindows() const;

 private:
  Service(std::shared_ptr<Opener> opener, std::shared_ptr<Ender> ender, RandomSource random);

  struct entry {
    std::shared_ptr<Window> win;
    std::string sid;
  };
  // The known windows, apart from the service: a window's closing runs on the opener's task
  // and holds only this, so the service (and with it the opener, which waits for its tasks)
  // is never destroyed on that task.
  struct table {
    explicit table(std::shared_ptr<Ender> e) : ender(std::move(e)) {}
    // The window's closing event: forgets the token and ends the bound session, once.
    void closed(const std::string& token);

    const std::shared_ptr<Ender> ender;
    mutable std::mutex mu;
    std::map<std::string, entry, std::less<>> windows;
  };

  const std::shared_ptr<Opener> opener_;
  const RandomSource random_;
  const std::shared_ptr<table> table_;
};

}  // namespace kestrova::sessionwin
