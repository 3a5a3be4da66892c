// The program's HTTPS client for the service's account API: the resources under "/v1/account"
// and "/v1/teams", plus "/v1/pki/challenge" as a source of nonces.
//
// A client built with an APIAuth proves on every request that this device sent it: it takes a
// fresh one-time nonce from the service (one unsigned round trip), signs the nonce with the
// request's method, request URI and body digest, and sends the proof as "Kep-Auth". The URI
// it signs is byte for byte the target of the request line it sends.
//
// The pages reach the account API through the account service's proxy, so the client is no
// general HTTP client: a fixed path allow-list, a method list and size limits are checked
// before anything is sent (the answer's limit while it is read), and redirects are returned,
// never followed.
//
// Threads: a Client may be used by several threads at once. Its one piece of mutable state,
// the switch from the account nonce resource to the challenge resource, is atomic; no lock is
// held across a request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"

namespace kestrova::accountclient {

inline const base::Error ErrBaseURL =
    base::Error::New("accountclient: BaseURL must be https://host");
inline const base::Error ErrAPIConfig =
    base::Error::New("accountclient: API needs a valid DeviceID and Sign");
inline const base::Error ErrTLSRoots =
    base::Error::New("accountclient: TLS with RootCAs is required");
inline const base::Error ErrInsecureTLS =
    base::Error::New("accountclient: insecure_skip_verify is not allowed");
// Wrapped as "accountclient: path not allowed: %q" and "accountclient: method not allowed: %q".
inline const base::Error ErrPathNotAllowed = base::Error::New("accountclient: path not allowed");
inline const base::Error ErrMethodNotAllowed =
    base::Error::New("accountclient: method not allowed");
inline const base::Error ErrBodyTooLarge =
    base::Error::New("accountclient: request body too large");
inline const base::Error ErrAnswerTooLarge = base::Error::New("accountclient: answer too large");
inline const base::Error ErrBadNonce = base::Error::New("accountclient: bad nonce");
inline const base::Error ErrInvalidDeviceName =
    base::Error::New("accountclient: invalid device name");
inline const base::Error ErrInvalidDeviceID = base::Error::New("accountclient: invalid device ID");
inline const base::Error ErrNoAuth =
    base::Error::New("accountclient: the client has no API transport, nothing to sign with");

inline constexpr size_t kMaxRequestBody = 262144;
inline constexpr size_t kMaxAnswer = 8388608;
inline constexpr size_t kMaxPath = 512;
inline constexpr size_t kNonceSize = 32;
inline constexpr base::Duration kRequestTimeout = base::seconds(30);

inline constexpr std::string_view kChallengePath = "/v1/pki/challenge";
inline constexpr std::string_view kNoncePath = "/v1/account/nonce";
inline constexpr std::string_view kLinkPath = "/v1/account/devices/link";
inline constexpr std::string_view kAuthHeader = "Kep-Auth";
inline constexpr std::string_view kUserAgent = "kestrova-client";

// Signs bytes with the device key; the result is treated as opaque bytes.
using Signer = std::function<base::Result<crypto::Bytes>(crypto::ByteView)>;

// The authentication record of a signing client.
struct APIAuth {
  // This device's nine-digit ID; must pass kep::ValidID unless CurrentID is set.
  std::string DeviceID;
  Signer Sign;
  // Trust anchors, used only when the client builds its own transport.
  std::shared_ptr<const net::CertPool> RootCAs;
  // When set, asked at every signed request instead of DeviceID: a device that enrols, or
  // resets its identity, after the client was made signs with the ID it holds then. A request
  // made while it answers no valid ID fails with ErrAPIConfig.
  std::function<std::string()> CurrentID;
};

// An answer of any status.
struct Response {
  int Status = 0;
  std::string ContentType;
  std::string Body;  // at most kMaxAnswer bytes
};

// An answer outside 200..299 to an exchange through call; found with base::As<APIError>.
// Text: "accountclient: HTTP %d %s: %s" with status, code and message.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
};

// The service's answer to a device link.
struct LinkResult {
  std::string ID;
  std::string Name;
  int64_t LinkedAt = 0;
};

// True for 1..512 bytes of "!".."~" without "#", "%" or "\", at most one "?", a path part that
// lexical cleaning leaves unchanged, and a path part that is "/v1/account" or "/v1/teams" or
// lies below one of them.
bool AllowedPath(std::string_view path);

class Client {
 public:
  // baseURL: "https://host[:port]" (a "/" path is accepted; anything else is refused). auth,
  // tls and transport may each be absent: a given transport is used as it is; without one a
  // signing client builds a TLS 1.3, HTTP/1.1-only transport trusting auth->RootCAs, and an
  // unsigned one needs tls with a root pool (a copy raised to TLS 1.3 and HTTP/1.1).
  static base::Result<std::shared_ptr<Client>> New(std::string_view baseURL,
                                                   std::optional<APIAuth> auth,
                                                   const net::TlsConfig* tls,
                                                   std::shared_ptr<net::Transport> transport,
                                                   base::Clock& clock = base::SystemClock());

  // One exchange. path may carry "?query"; it must pass AllowedPath or be kChallengePath.
  // Every status comes back as a Response; fails only when the request is refused, cannot be
  // signed or exchanged, or the answer cannot be taken whole. An empty contentType sends
  // "application/json" when there is a body.
  base::Result<Response> Do(const base::Context& ctx, std::string_view method,
                            std::string_view path, std::string_view body,
                            std::string_view contentType) const;
  // A 32-byte nonce from the challenge resource.
  base::Result<crypto::Bytes> Challenge(const base::Context& ctx) const;
  // A 32-byte nonce from the account nonce resource; after its first 404, for the rest of this
  // client's life, from the challenge resource.
  base::Result<crypto::Bytes> RESTNonce(const base::Context& ctx) const;
  // Links deviceID to the account userID (16 bytes) under name with a proof signed by sign over
  // a fresh challenge nonce.
  base::Result<LinkResult> Link(const base::Context& ctx, crypto::ByteView userID,
                                std::string_view deviceID, std::string_view name,
                                const Signer& sign) const;
  base::Error Unlink(const base::Context& ctx, std::string_view deviceID) const;
  base::Error Logout(const base::Context& ctx) const;
  // "Kep-Auth" and "User-Agent" for a GET of an absolute path of at most 512 bytes.
  base::Result<net::Header> AuthHeader(const base::Context& ctx, std::string_view method,
                                       std::string_view path) const;

  // Whether the client now takes its nonces from the challenge resource (for tests).
  bool UsesChallengeNonces() const { return noRESTNonce_.load(); }

 private:
  Client(net::Url base, std::optional<APIAuth> auth, std::shared_ptr<net::Transport> transport,
         base::Clock& clock);

  // A JSON exchange over Do: a status outside 200..299 becomes an APIError; the answer body is
  // returned for the caller to decode.
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 std::string_view path, std::optional<std::string_view> body) const;
  base::Result<crypto::Bytes> nonceFrom(const base::Context& ctx, std::string_view path) const;
  // Sets "Kep-Auth" on req for the request URI uri.
  base::Error signRequest(const base::Context& ctx, net::Request& req, std::string_view uri) const;
  base::Result<std::string> authValue(const base::Context& ctx, std::string_view method,
                                      std::string_view uri, crypto::ByteView body) const;

  net::Url base_;
  std::optional<APIAuth> auth_;
  net::Client http_;
  mutable std::atomic<bool> noRESTNonce_{false};
};

}  // namespace kestrova::accountclient
