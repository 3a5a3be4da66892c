// The device's connection preferences: pause incoming session requests, media through TURN
// relays only, and the proxy of the signalling connection. They live in "network.json",
// MACed through a Signer (the settings key's keyed signature) and guarded against roll-back
// by a generation Anchor outside the file (a key-store entry).
//
// A damaged or tampered file never weakens protection: Open keeps only the protective flags
// it can still trust (salvaged from the file, joined with those in the anchor), falls back to
// proxy "none", writes a fresh signed file and reports an IntegrityError with a reason code
// for the audit log. Open never fails outright.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "identity/keystore/keystore.h"
#include "platform/net/http.h"

namespace kestrova::netprefs {

inline const base::Error ErrDamaged = base::Error::New("netprefs: damaged network.json");
inline const base::Error ErrVerification =
    base::Error::New("netprefs: network.json failed verification");
// Wrapped by every validation and proxy-address error.
inline const base::Error ErrInvalid = base::Error::New("netprefs: invalid preference");

// A proxy for HTTP clients: the proxy URL for a request's target, or none for a direct
// connection.
using ProxyFunc = std::function<std::optional<net::Url>(const net::Url& target)>;
// The system's proxy, asked anew on every call.
using SystemSource = std::function<std::optional<net::Url>()>;

struct Prefs {
  bool paused_incoming = false;
  bool force_turn = false;
  std::string proxy_mode = "none";  // "none", "system" or "custom"
  std::string proxy_url;            // for "custom", as entered

  // The mode is one of the three (exactly); "custom" needs an address; any non-empty address
  // must pass ParseProxy. Every error wraps ErrInvalid.
  base::Error Validate() const;
  // The same flags, proxy "none", no address.
  Prefs Strengthening() const;
  // "custom" with a good address: always that URL; "custom" with a bad one: none; "system":
  // fallback unchanged; "none": none.
  ProxyFunc Proxy(ProxyFunc fallback) const;
  // The proxy of one signalling dial: "custom": ParseProxy of the address (none when it
  // fails); "system": the source's answer (none without a source); "none": none.
  std::optional<net::Url> SignalProxy(const SystemSource& system) const;

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

Prefs Default();

// The normalised proxy URL of an address: scheme "http" or "socks5", "host:port" (an IPv6
// host in brackets), path "/", nothing else. Refuses user information, a path other than
// "/", a query, a fragment, a missing or non-canonical port. Errors wrap ErrInvalid.
base::Result<net::Url> ParseProxy(std::string_view address);

// The settings a change from old_p to new_p weakens, in this order: "network.paused_incoming",
// "network.force_turn", "network.proxy" (mode changed, or custom address changed).
std::vector<std::string> Weakening(const Prefs& old_p, const Prefs& new_p);

// The proxy a Windows user's Internet settings name ("ProxyEnable" and "ProxyServer"): one
// "host:port" for every scheme, or a per-scheme list "http=h:p;https=h:p;socks=h:p" of which
// https, then http (both as http proxies), then socks (as socks5) is taken.
std::optional<net::Url> FromWinINET(bool enabled, std::string_view server);

// The proxy the environment names, for a lookup of variables: https_proxy, then http_proxy,
// then all_proxy, each in lower case before upper case; the first non-blank value that parses
// wins. A value without "://" is an http proxy. The bypass list (no_proxy) is not read: when a
// proxy is set, every signalling connection uses it.
std::optional<net::Url> FromEnvironment(
    const std::function<std::optional<std::string>(std::string_view name)>& lookup);
// The current user's system proxy: on this system the environment of the process.
std::optional<net::Url> SystemProxy();

// The generation anchor's content.
struct Mark {
  uint64_t gen = 0;
  bool paused = false;
  bool force_turn = false;
  friend bool operator==(const Mark&, const Mark&) = default;
};

class Anchor {
 public:
  virtual ~Anchor() = default;
  virtual base::Result<Mark> Load() = 0;
  virtual base::Error Save(const Mark& mark) = 0;
};

// An anchor in key-store entry name: 8 bytes of generation (big-endian) and a flags byte
// (bit 0 paused, bit 1 force TURN). A missing, corrupt or wrong-length entry is a zero Mark.
std::shared_ptr<Anchor> KeystoreAnchor(std::shared_ptr<keystore::Store> keys, std::string name);

// Computes the MAC of a payload (32 bytes from the settings key's keyed signature).
using Signer = std::function<base::Result<std::vector<uint8_t>>(std::span<const uint8_t>)>;

// The purpose name under which the network preferences are signed with the settings key.
inline constexpr std::string_view kSignPurpose = "netprefs";
static_assert(kSignPurpose.size() == 8);

class Store;
using Option = std::function<void(Store&)>;
Option WithSigner(Signer signer);
Option WithAnchor(std::shared_ptr<Anchor> anchor);

// What Open found and repaired.
struct IntegrityError {
  base::Error kind;  // ErrDamaged or ErrVerification
  std::string reason;
  base::Error cause;  // may be null
};
// The error carrying info: text "<kind> (<reason>): <cause>" or "<kind> (<reason>)"; Is finds
// the kind and the cause; As<IntegrityError> finds info.
base::Error MakeIntegrityError(IntegrityError info);
// The reason of the first IntegrityError in err, or "".
std::string ReasonOf(const base::Error& err);

class Store {
 public:
  // Always returns a usable store; the error, when not null, is an IntegrityError that
  // reports what was found and repaired.
  static std::pair<std::unique_ptr<Store>, base::Error> Open(std::string path,
                                                             std::vector<Option> options = {});

  Prefs Get() const;
  // Stores p: validated, signed, written, then anchored. Returns the preferences in force
  // afterwards: p on success, the unchanged ones with the error otherwise.
  std::pair<Prefs, base::Error> Update(const Prefs& p);

 private:
  friend Option WithSigner(Signer signer);
  friend Option WithAnchor(std::shared_ptr<Anchor> anchor);
  explicit Store(std::string path) : path_(std::move(path)) {}

  base::Result<std::string> macOf(const Prefs& p, uint64_t gen) const;
  base::Result<std::string> encodeDoc(const Prefs& p, uint64_t gen) const;
  base::Error OpenLocked();

  mutable std::mutex mu_;
  const std::string path_;
  Prefs cur_;
  Signer sign_;
  std::shared_ptr<Anchor> anchor_;
  uint64_t gen_ = 0;
};

namespace internal {
// The salvageable part of a file's bytes (see Open).
Prefs salvage(std::string_view bytes);
}  // namespace internal

}  // namespace kestrova::netprefs
