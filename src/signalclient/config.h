// The signalling client's configuration, its collaborators and the events it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "kep/codes.h"
#include "kep/rules.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"
#include "signalclient/transparency.h"

namespace kestrova::signalclient {

// The local device identity. Every member may be called from several threads at once.
class Device {
 public:
  virtual ~Device() = default;
  // The certificate chain (DER, leaf first, its Device CA next), read afresh at every use so a
  // renewed certificate is presented at the next connect. Empty when the device holds none.
  virtual std::vector<crypto::Bytes> Chain() const = 0;
  // The 9-digit device ID.
  virtual std::string ID() const = 0;
  // The Ed25519 public key (32 bytes).
  virtual crypto::Bytes PublicKey() const = 0;
  // Pure Ed25519 over msg exactly as given.
  virtual base::Result<crypto::Bytes> Sign(crypto::ByteView msg) const = 0;
  // The key object the TLS stack signs the client certificate's handshake proof with: the
  // same key as Sign, shared with the identity (never a copy of its seed). Its public half
  // must equal PublicKey.
  virtual base::Result<crypto::Ed25519Key> TLSKey() const = 0;
};

// The key pins of peer devices.
class Pins {
 public:
  virtual ~Pins() = default;
  // The pinned key of id, if one is pinned.
  virtual base::Result<std::optional<crypto::Bytes>> Pinned(std::string_view id) const = 0;
};

// Where revocation lists come from.
class CRLSource {
 public:
  virtual ~CRLSource() = default;
  // The DER bytes of one revocation list.
  virtual base::Result<crypto::Bytes> FetchCRL(const base::Context& ctx) = 0;
};
// A source that can hand out the list of one given Device CA; the cache asks it issuer by
// issuer.
class IssuerCRLSource : public CRLSource {
 public:
  virtual base::Result<crypto::Bytes> FetchCRLFor(const base::Context& ctx,
                                                  crypto::ByteView caDER) = 0;
};

struct Config {
  // The signalling endpoint: "wss://host/path".
  std::string URL;
  // Asked once at the start of every connect; none means a direct connection. The answer is an
  // "http://host:port" or "socks5://host:port" URL.
  std::function<std::optional<std::string>()> Proxy;
  // "host:port": when set, the TCP connection goes here; TLS and HTTP still name the URL's host.
  std::string ConnectAddr;
  // Base TLS settings, copied for every connect. Outside API mode its roots must be unset or
  // equal Roots; verification may never be switched off.
  std::optional<net::TlsConfig> TLS;
  std::shared_ptr<signalclient::Device> Device;
  // Connect to the public API host (no client certificate, APIRoots, a zero binding).
  bool APIMode = false;
  // Server roots in API mode; null means the operating system's store.
  std::shared_ptr<const net::CertPool> APIRoots;
  // The service's PKI roots. Required.
  std::shared_ptr<const net::CertPool> Roots;
  std::shared_ptr<signalclient::Pins> Pins;
  std::shared_ptr<CRLSource> CRL;
  // Never null; null is taken as the system clock.
  base::Clock* Clock = &base::SystemClock();
  // Absent: a logger that discards every line.
  std::optional<base::Logger> Logger;
  // Empty members get "kestrova", "0.0.0" and "linux".
  kep::AppInfo App;
  // Sent in the hello when not empty.
  std::string Label;
  // The features session bodies announce; copied at validation.
  std::vector<kep::Feature> Features;
  // Background checks of partners' certificates against the service's transparency log.
  // Absent, or present without a pinned key: no checks.
  std::optional<TransparencyConfig> Transparency;
};

inline constexpr std::string_view kDefaultAppName = "kestrova";
inline constexpr std::string_view kDefaultAppVersion = "0.0.0";
inline constexpr std::string_view kDefaultAppPlatform = "linux";

struct Peer;

enum EventKind : int {
  EventConnected = 1,
  EventDisconnected = 2,
  EventClockOffset = 3,
  EventEnvelopeRejected = 4,
  EventKeyChanged = 5,
  EventTransparency = 6,
};

// What the client reports on its event queue.
struct Event {
  EventKind Kind = EventConnected;
  base::Error Err;
  kep::Code Code;
  std::shared_ptr<const signalclient::Peer> Peer;
  // Server time minus local time.
  base::Duration ClockOffset{};
  std::shared_ptr<const TransparencyResult> Transparency;
};

}  // namespace kestrova::signalclient
