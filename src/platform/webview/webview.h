// The web-view shell: windows that show the program's embedded pages, the services those pages
// call, the events pushed to them and the string store they share.
//
// Code outside src/platform sees only this facade. The GTK backend (gtk_app.h) implements it
// over WebKit; FakeApp (fake.h) implements it for tests that need no display.
//
// Threads: every operation may be called from any thread. A backend runs its own UI work on the
// thread that runs its loop; window events and the closing hook are called there and must not
// block. Bound methods run on worker threads (bindings.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::webview {

// The first part of every bound method's full name; the pages' client uses the same text.
inline constexpr std::string_view kModulePath = "kestrova";
// The scheme and host the embedded pages are served from; no other origin is ever loaded.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://main";

inline const base::Error ErrNoSuchMethod = base::Error::New("webview: no such method");
inline const base::Error ErrClosed = base::Error::New("webview: application closed");
inline const base::Error ErrBadName = base::Error::New("webview: bad name");

// A rectangle in physical pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

enum class WindowEvent : uint8_t { kShown, kFocused, kFocusLost, kHidden, kMinimised, kClosed };
std::string_view WindowEventName(WindowEvent e);

struct WindowOptions {
  // Tells windows apart in call contexts and logs; may be empty.
  std::string name;
  std::string title;
  // The page's path on the embedded origin with its query, e.g. "/consent.html?prompt=7".
  std::string url;
  // Logical pixels; 0 for a minimum means none.
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool frameless = false;
  bool resizable = true;
  bool always_on_top = false;
  // Created hidden: nothing appears until Show.
  bool hidden = false;
  // No minimise and maximise buttons.
  bool no_window_buttons = false;
  bool disable_context_menu = true;
  // Asks that the window be left out of screen capture (see ContentProtected).
  bool content_protection = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& Name() const = 0;
  // The native window id (X11 window); 0 when the window has none (yet, or any more).
  virtual uint64_t NativeHandle() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Brings a minimised or maximised window back to its normal state and shows it.
  virtual void Restore() = 0;
  // Asks for the input focus and reports whether the window has it afterwards.
  virtual bool Focus() = 0;
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  // Closes the window unless the closing hook keeps it; the user's close button does the same.
  virtual void Close() = 0;
  // In physical pixels. Reaches the native window before it returns, so that another connection
  // to the display measuring the window right after finds it there.
  virtual void SetBounds(Rect r) = 0;
  virtual Rect Bounds() const = 0;
  virtual void SetUrgent(bool urgent) = 0;
  virtual void Beep() = 0;
  virtual bool Visible() const = 0;
  virtual bool Closed() const = 0;
  // Whether the backend keeps this window out of screen capture.
  virtual bool ContentProtected() const = 0;

  // Called before every close on the UI thread; returning true keeps the window open.
  virtual void SetClosingHook(std::function<bool()> keep_open) = 0;
  // fn is called on the UI thread with every event of this window until the returned id is
  // passed to Unsubscribe.
  virtual int Subscribe(std::function<void(WindowEvent)> fn) = 0;
  virtual void Unsubscribe(int id) = 0;

  // Sends a page event to this window's page only. payload_json is one JSON value.
  virtual void Emit(std::string_view event, std::string_view payload_json) = 0;
};

// What a bound method learns about its call.
struct CallContext {
  // Ends when the application shuts down.
  base::Context ctx;
  // The name of the window whose page made the call.
  std::string window;
};

// Takes the call's arguments (a JSON array) and returns the result as one JSON value.
using Method = std::function<base::Result<std::string>(const CallContext&, std::string_view args)>;

struct Service {
  // The package path and type, e.g. "/internal/desktop/app.App"; a page calls
  // kModulePath + name + "." + method.
  std::string name;
  std::vector<std::pair<std::string, Method>> methods;
  // One window's calls to this service run one after another in the order the page made them.
  bool ordered = false;
  // Turns an error into the JSON the page receives; unset, the page gets the error's text.
  std::function<std::string(const base::Error&)> marshal_error;
};

// One request for an embedded file.
struct AssetRequest {
  // The URL path, exactly as requested (no normalisation), and the query without its '?'.
  std::string path;
  std::string query;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // Extra headers; a later header of the same name (case-insensitive) replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets name to value, replacing any header of that name.
  void SetHeader(std::string_view name, std::string_view value);
  const std::string* Header(std::string_view name) const;
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;
struct EmbeddedFile;  // pages.h
// Wraps the next handler (for example to add a page's Content-Security-Policy).
using AssetMiddleware = std::function<AssetHandler(AssetHandler next)>;

// Serves files from an in-memory table keyed by URL path ("/main.html"); "/" serves
// "/index.html". Unknown paths get 404. The content type follows the file's extension.
AssetHandler EmbeddedAssets(std::vector<std::pair<std::string, std::string>> files);
// The same over a table compiled into the program (pages.h: EmbeddedFileAssets(PageFiles())).
AssetHandler EmbeddedFileAssets(std::span<const EmbeddedFile> files);
std::string_view ContentTypeFor(std::string_view path);

class App {
 public:
  virtual ~App() = default;

  // Fails with ErrClosed once the application has shut down.
  virtual base::Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& opts) = 0;
  // Makes the service's methods callable by pages. Names must be unique: binding a full
  // method name twice fails with ErrBadName.
  virtual base::Error Bind(Service service) = 0;
  // Sends a page event to every open window.
  virtual void Emit(std::string_view event, std::string_view payload_json) = 0;
  // The work area of the active monitor (the one with the focused window, else the one under
  // the pointer, else the primary), in physical pixels.
  virtual base::Result<Rect> WorkArea() = 0;
  // fn runs once when the application begins to shut down.
  virtual void OnShutdown(std::function<void()> fn) = 0;
  virtual void Quit() = 0;
  // Runs fn on the UI thread (at once when already there); dropped after shut-down.
  virtual void Dispatch(std::function<void()> fn) = 0;
};

}  // namespace kestrova::webview
