// The web-view shell on GTK 3 and WebKit.
//
// Pages come only from the embedded origin app://main (a secure scheme served by the asset
// handler, every response with its Content-Type in the headers and "nosniff"); navigation
// elsewhere and new windows are refused, and the engine's process sandbox is on. Each page
// talks to the program through one script message handler with replies (message.h).
//
// Windows of the pages named in GtkConfig::chromium_pages (and, with the development switch,
// every window) are Chromium app windows (chromium_window.h) on the same services, events and
// page storage; their events, too, are called on the UI thread.
//
// GTK runs on one thread: New and Run must be called on the program's main thread; every
// other operation may be called from any thread. Operations that answer (NewWindow, Focus,
// Bounds, WorkArea) wait for the UI thread when called elsewhere, and fail or answer a default
// once the loop has ended.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/webview/chromium.h"
#include "platform/webview/webview.h"

namespace kestrova::webview {

// The script message handler through which pages post their messages; the pages' client uses
// the same text.
inline constexpr std::string_view kWebKitHandler = "kestrova";

inline const base::Error ErrNoDisplay = base::Error::New("webview: cannot open the display");

struct GtkConfig {
  // The web-view data folder; holds the shared page storage ("pagestore.json").
  std::filesystem::path data_dir;
  AssetHandler assets;
  // Wrapped around assets in order: the first is called first.
  std::vector<AssetMiddleware> middleware;
  bool sandbox = true;
  // URL paths ("/session.html") whose windows open in Chromium: their pages need what WebKit
  // lacks here (WebRTC).
  std::vector<std::string> chromium_pages;
  std::string chromium_executable = std::string(kChromiumPath);
  // The development switch (devswitch.h): every window in Chromium with a debugging port. The
  // environment can turn it on too; a production build ignores both.
  bool dev_chromium = false;
};

class Core;

class GtkApp final : public App {
 public:
  static base::Result<std::unique_ptr<GtkApp>> New(
      GtkConfig cfg, const base::Context& ctx = base::Context::Background());
  ~GtkApp() override;

  // Runs the UI loop until Quit, the context given to New ends or the connection to the
  // display breaks (its server went away: a logout); then closes every window.
  void Run();
  // Whether Run ended because the connection to the display broke. The toolkit keeps the
  // display it opened first for the life of the process, so every later New fails.
  bool DisplayLost() const;

  base::Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& opts) override;
  base::Error Bind(Service service) override;
  void Emit(std::string_view event, std::string_view payload_json) override;
  base::Result<Rect> WorkArea() override;
  void OnShutdown(std::function<void()> fn) override;
  void Quit() override;
  void Dispatch(std::function<void()> fn) override;

  // The shared page storage (for the other engine's bridge).
  Core& core();

  // Whether windows of page path_query open in Chromium.
  bool OpensInChromium(std::string_view path_query) const;
  // The debugging port of a Chromium window's browser under the development switch, once it
  // listens (devswitch.h); fails for other windows, without the switch, or when ctx ends.
  base::Result<uint16_t> DebuggingPort(const Window& w, const base::Context& ctx);

  // Runs script as the body of an async function in the page of w (one of this shell's own
  // windows, loaded) and returns what it returns, awaited, as JSON. The page tests read and
  // drive the page engine users get through this; the program itself never calls it. Must not
  // be called on the UI thread; fails when ctx ends first.
  base::Result<std::string> Evaluate(const Window& w, std::string_view script,
                                     const base::Context& ctx);

  struct Impl;

 private:
  explicit GtkApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::webview
