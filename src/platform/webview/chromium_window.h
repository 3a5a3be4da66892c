// Windows shown by Chromium behind the shell's window facade: each window is one browser
// process in app mode on a page of the loopback page server, talking to the program over the
// bridge (wsbridge.h) with the same calls, events and storage as the WebKit windows.
//
// The browser's top-level is tracked on X11 by its unique WM_CLASS (chromium_x11.h): its focus,
// unmapping and iconic state become window events, NativeHandle is its X11 window id (0 until
// it appears), and Close asks it politely (WM_DELETE_WINDOW) before the escalation (SIGTERM to
// the group after kTermAfter, SIGKILL after kKillAfter). kClosed is the browser's exit,
// reported once. Window events and the closing hook run on the tracker's or the process's
// thread, or through ChromiumConfig::dispatch. Size, position, urgency and beeps are the
// browser's own: those calls do nothing.
//
// The browser draws the window's frame with its own buttons, so the page is told to leave its
// own out: its address carries the query parameter kFrameNotice (the pages' client reads it).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "platform/webview/chromium.h"
#include "platform/webview/core.h"
#include "platform/webview/pageserver.h"
#include "platform/webview/webview.h"
#include "platform/webview/wsbridge.h"

namespace kestrova::webview {

// The query parameter added to every Chromium window's page address; the pages' client uses the
// same name and value.
inline constexpr std::string_view kFrameParam = "frame";
inline constexpr std::string_view kFrameBrowser = "browser";

// The page address with the frame notice added to its query.
std::string WithFrameNotice(std::string_view path_query);

struct ChromiumConfig {
  // The web-view data folder (profiles go under its "chromium" folder).
  std::filesystem::path data_dir;
  // The pages, already wrapped in their middleware (per-page headers).
  AssetHandler assets;
  std::string executable = std::string(kChromiumPath);
  base::Clock* clock = nullptr;
  // Called on the bridge's thread when a window's page has connected.
  std::function<void(const std::string& window)> on_connect;
  // Runs window events elsewhere (a shell's UI thread); null: on the thread that saw them.
  std::function<void(std::function<void()>)> dispatch;
  // The development switch (devswitch.h): every browser gets a debugging port on 127.0.0.1.
  // Only ever set when DevChromiumAllowed says so.
  bool debugging = false;
  // How long a browser may outlive the program (ChromiumLaunch::orphan_grace).
  base::Duration orphan_grace = kOrphanGrace;
};

class ChromiumHost {
 public:
  // core must outlive the host and its windows; their calls, events and storage go through it.
  static base::Result<std::unique_ptr<ChromiumHost>> Start(Core& core, ChromiumConfig cfg);
  // Ends every browser, the page server and the bridge.
  ~ChromiumHost();

  // Opens opts.url in a new browser window; fails with ErrNoChromium without the browser.
  base::Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& opts);

  // The debugging port of the window's browser (ChromiumConfig::debugging), waiting until the
  // browser has opened it or ctx ends. w must be a window of this host.
  base::Result<uint16_t> DebuggingPort(const Window& w, const base::Context& ctx);

  const PageServer& server() const { return *server_; }

 private:
  ChromiumHost(Core& core, ChromiumConfig cfg);
  class BrowserWindow;

  Core& core_;
  ChromiumConfig cfg_;
  base::Clock& clock_;
  std::shared_ptr<WsBridge> bridge_;
  std::unique_ptr<PageServer> server_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Window>> windows_;
  std::map<uint64_t, std::string> names_;
  std::map<uint64_t, std::shared_ptr<ChromiumProcess>> procs_;
};

}  // namespace kestrova::webview
