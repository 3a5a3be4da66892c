// The WebSocket bridge of pages shown outside WebKit (Chromium app windows): the same
// requests, replies, page events and storage changes as the script message handler, carried as
// JSON text frames over one WebSocket per window.
//
// Frames, page to program:
//   {"hello":"<64 hex digits>"}             first frame: the window's secret
//   {"id":<n>,"request":{...}}              one request (message.h); n is 0 .. 2^53-1
// program to page:
//   {"ready":true}                          the hello was accepted
//   {"id":<n>,"reply":{...}}                the reply to request n
//   {"event":{"name":"<event>","data":<JSON>}}
//
// The port is open to every local process, and a window's secret sits in its browser's
// command line, which every local user can read. So a connection is accepted only when all
// hold: its Host is the page server's and its Origin is the page server's origin (no other
// site's page, no DNS rebinding); its TCP socket belongs to this program's own user (the
// kernel's socket diagnostics name the owner of the peer socket); and its first frame, within
// kHelloTimeout, names the secret of a window that has no live connection (compared in
// constant time). A connection failing the first checks is answered 403 before any upgrade;
// a bad hello closes the WebSocket with 1008. Neither says which check failed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/net/http.h"
#include "platform/webview/core.h"

namespace kestrova::net {
class WebSocket;
}

namespace kestrova::webview {

inline const base::Error ErrBridgeRefused = base::Error::New("webview: bridge connection refused");

// The path of the bridge on the page server.
inline constexpr std::string_view kBridgePath = "/.kestrova/bridge";
inline constexpr base::Duration kHelloTimeout = base::seconds(10);

struct BridgeOptions {
  // The uid that owns the TCP socket with local address peer connected to local; null: the
  // kernel's socket diagnostics.
  std::function<base::Result<uint32_t>(std::string_view local, std::string_view peer)> socket_owner;
  // The uid connections must come from; null: this process's effective uid.
  std::optional<uint32_t> uid;
  // Called on the connection's thread once a window's page has connected (and after each
  // reconnection of a reloaded page).
  std::function<void(uint64_t id)> on_connect;
  base::Clock* clock = nullptr;
};

class WsBridge {
 public:
  // core must outlive the bridge.
  explicit WsBridge(Core& core, BridgeOptions options = {});
  // Close()
  ~WsBridge();
  WsBridge(const WsBridge&) = delete;
  WsBridge& operator=(const WsBridge&) = delete;

  // Registers a window (id as in Core, name as calls see it) and returns the secret its page
  // must present, as the text for the URL fragment. A new secret replaces any earlier one.
  std::string AddWindow(uint64_t id, std::string name);
  // Forgets the window and closes its connection.
  void RemoveWindow(uint64_t id);
  // Sends a page event to the window's page; dropped while no page is connected (a page asks
  // for the storage snapshot once connected, so it misses no change).
  void Emit(uint64_t id, std::string_view event, std::string_view payload_json);
  bool Connected(uint64_t id) const;

  // Serves one upgrade request on the page server's thread for the connection, until the
  // connection ends. local is the server's "127.0.0.1:port"; origin its "http://" origin.
  void Serve(const base::Context& ctx, const net::ServerRequest& req, net::ResponseWriter& w,
             std::string_view local, std::string_view origin);

  // Closes every connection; later connections are refused.
  void Close();

 private:
  struct Window;
  struct Conn;
  base::Error Admit(const net::ServerRequest& req, std::string_view local,
                    std::string_view origin) const;
  // Binds conn to the window whose secret this is, unless that window has a live connection.
  bool Claim(const std::array<uint8_t, 32>& secret, const std::shared_ptr<Conn>& conn,
             std::string& name);
  void RunConnection(const base::Context& ctx, const std::shared_ptr<Conn>& conn);

  Core& core_;
  BridgeOptions opt_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Window>> windows_;
  bool closed_ = false;
};

}  // namespace kestrova::webview
