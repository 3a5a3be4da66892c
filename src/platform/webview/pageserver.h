// The loopback page server of Chromium app windows: the embedded pages, with the headers the
// asset handler and its middleware give each page, on an ephemeral port of 127.0.0.1, and the
// bridge's WebSocket (wsbridge.h) on kBridgePath.
//
// Only GET and HEAD are served (405 otherwise). Every request whose Host is not exactly
// "127.0.0.1:<port>" is refused with 421: a page of another site whose name an attacker points
// at 127.0.0.1 (DNS rebinding) sends its own name as Host and so never reads our pages.
//
// Any local user can reach a loopback port: a connection whose socket (as the kernel's socket
// diagnostics tell) belongs to another user than this process's is closed as it is accepted,
// before it takes one of the server's places, so other users cannot crowd out the windows'
// own requests with connections that never finish one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/net/http.h"
#include "platform/webview/webview.h"
#include "platform/webview/wsbridge.h"

namespace kestrova::webview {

class PageServer {
 public:
  // assets already wrapped in its middleware; bridge may be null (no bridge path) and must
  // outlive the server. The connections' time-outs run on clock.
  static base::Result<std::unique_ptr<PageServer>> Start(AssetHandler assets, WsBridge* bridge,
                                                         base::Clock& clock = base::SystemClock());
  // Close()
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "127.0.0.1:<port>"
  const std::string& Host() const { return host_; }
  // "http://127.0.0.1:<port>"
  const std::string& Origin() const { return origin_; }
  // The address of a page: path_query as in WindowOptions::url, then '#' and fragment.
  std::string PageURL(std::string_view path_query, std::string_view fragment) const;

  // Stops serving and closes every connection, the bridge's included.
  void Close();

 private:
  PageServer() = default;
  void ServeAsset(const net::ServerRequest& req, net::ResponseWriter& w) const;

  AssetHandler assets_;
  WsBridge* bridge_ = nullptr;
  std::unique_ptr<net::HttpServer> server_;
  // Written once in Start, while the server already runs.
  std::mutex mu_;
  std::string host_;
  std::string origin_;
};

}  // namespace kestrova::webview
