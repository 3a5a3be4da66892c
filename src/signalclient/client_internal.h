// Internals of the signalling client shared by its files and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "kep/devicecert.h"
#include "kep/messages.h"
#include "kep/replay.h"
#include "platform/net/http.h"
#include "platform/net/websocket.h"
#include "signalclient/config.h"
#include "signalclient/errors.h"

namespace kestrova::signalclient::internal {

// Read limit of one signalling frame: one byte over the protocol's own limit, so an oversized
// message reaches the parser and is refused there with the protocol's error.
inline constexpr int64_t kReadLimit = 65537;
inline constexpr base::Duration kConnectTimeout = base::seconds(30);
inline constexpr base::Duration kWriteTimeout = base::seconds(10);
inline constexpr base::Duration kMaxClockOffset = base::hours(24);
inline constexpr base::Duration kClockOffsetWarning = base::minutes(10);
inline constexpr size_t kEventQueue = 64;

// The checked configuration the client keeps for its whole life.
struct config {
  Config c;  // defaults filled in, Features copied
  net::Url url;
  base::Clock* clock = nullptr;
  base::Logger logger;
};

// Checks cfg in the documented order; the first failure is returned unwrapped.
base::Result<config> validate(const Config& cfg);

// One established signalling connection.
struct wsConn {
  std::unique_ptr<net::WebSocket> ws;
  kep::Welcome welcome;
  std::string proto;
  base::Time since{};
  base::Clock* clock = nullptr;

  // One text frame under a 10 s deadline from ctx ("websocket write: %w").
  base::Error write(const base::Context& ctx, std::string_view data);
  // The next text frame ("websocket read: %w").
  base::Result<std::string> read(const base::Context& ctx);
};

// The device's own Device CA, after checking its chain against Roots (revocation not asked).
base::Result<crypto::Certificate> verifyOwnChain(const config& cfg);

// The function the revocation cache asks for the device's current Device CA. It re-verifies
// only when the device's chain changed, and keeps the previous CA (with one warning) when the
// new chain does not verify.
std::function<crypto::Certificate()> currentOwnCA(const config& cfg, crypto::Certificate current);

// The shared state of one client: what connect, the handshake and every later Part use.
class client {
 public:
  explicit client(config cfg);
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  virtual ~client() = default;

  const config& cfg() const { return cfg_; }
  kep::ReplayGuard& guard() { return *guard_; }
  base::Queue<Event>& events() { return events_; }

  // Raises an event without waiting; a full queue drops it with a warning.
  void emit(EventKind kind, base::Error err = {}, kep::Code code = {},
            std::shared_ptr<const Peer> peer = nullptr, base::Duration offset = {},
            std::shared_ptr<const TransparencyResult> tr = nullptr);

  // The TLS client settings of one connect.
  net::TlsConfig tlsConfig() const;
  // One connection with its handshake done, or an error with nothing left open.
  base::Result<std::shared_ptr<wsConn>> connect(const base::Context& ctx);
  base::Error handshake(const base::Context& ctx, wsConn& conn, crypto::ByteView binding);
  base::Result<std::unique_ptr<kep::Message>> readHandshake(const base::Context& ctx, wsConn& conn);
  base::Error setClockOffset(int64_t serverMillis);

  // The signalling features offered in the hello.
  std::vector<kep::Feature> features;
  std::atomic<bool> accountOn{false};
  std::atomic<int64_t> beaconSeconds{0};

 protected:
  config cfg_;
  std::unique_ptr<kep::ReplayGuard> guard_;
  base::Queue<Event> events_{kEventQueue};
};

}  // namespace kestrova::signalclient::internal
