// An in-process fake of the service's PKI: "/v1/pki/challenge", "/v1/pki/enroll" and
// "/v1/pki/renew" on the network layer's HTTP server, with its own minted trust material (a root
// that certifies a Device CA, which issues device certificates, and a Service CA, which issues
// the server's TLS certificate).
//
// It checks what the real service checks: the challenge nonce (issued here, unexpired, used
// once), the certificate signing request (Ed25519, self-signed, empty subject, no attributes),
// the proof of key possession, and for a renewal either the client certificate of the
// connection or the signed challenge. A key keeps the device ID it was first given. Tests can
// script the next answers of a path: a canned answer (an error with "Retry-After", an oversized
// body, a redirect) or a certificate issued differently (another ID, a longer chain, a chosen
// lifetime, "renew_after" or ephemeral flag).
//
//   auto pki = FakePki::New({.clock = &clock});
//   ASSERT_TRUE(pki);
//   ASSERT_FALSE((*pki)->Start());
//   ... enrol against (*pki)->URL() with a client trusting (*pki)->Roots() ...
//
// The endpoints can also be installed on another server (Install), so that a larger local
// service can carry them next to its other routes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"
#include "testing/pki.h"

namespace kestrova::testing {

inline constexpr std::string_view kPkiChallengePath = "/v1/pki/challenge";
inline constexpr std::string_view kPkiEnrollPath = "/v1/pki/enroll";
inline constexpr std::string_view kPkiRenewPath = "/v1/pki/renew";

// A canned answer, sent instead of handling the request.
struct PkiAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // An error answer with the JSON body {"code","message"} and, when not empty, "Retry-After".
  static PkiAnswer Error(int status, std::string_view code, std::string_view message,
                         std::string_view retry_after = {});
  // A redirect to location with an empty body.
  static PkiAnswer Redirect(int status, std::string_view location);
  // A 200 answer whose body is exactly bytes long (one JSON string).
  static PkiAnswer Oversized(size_t bytes);
};

// How a certificate is issued. Unset fields take the server's defaults (FakePkiOptions).
struct IssueOptions {
  // Issue for this device ID (certificate and answer) instead of the one the key is bound to.
  std::optional<std::string> id;
  // Copies of the root appended after leaf and Device CA (3 makes a five-certificate chain).
  std::optional<size_t> extra_chain_certs;
  // The answer's "renew_after" in Unix milliseconds (0: left out).
  std::optional<int64_t> renew_after_ms;
  // The answer's "ephemeral"; unset: whether the device was enrolled as ephemeral.
  std::optional<bool> ephemeral;
  std::optional<base::Duration> lifetime;
  // NotBefore; unset: the clock's now, whole seconds.
  std::optional<base::Time> not_before;
};

// One scripted reaction, used by the next request to its path.
struct PkiScript {
  std::optional<PkiAnswer> answer;  // answer this instead
  IssueOptions issue;               // else handle the request and issue this way
};

// A request as the fake received it.
struct PkiRequest {
  std::string method;
  std::string path;
  net::Header header;
  std::string body;
  bool client_certificate = false;  // the TLS connection presented one
};

struct FakePkiOptions {
  // Time of issued certificates and of the checks; null: the system clock. Must outlive the fake.
  base::Clock* clock = nullptr;
  // Certificates issued when nothing is scripted.
  base::Duration lifetime = std::chrono::hours(30 * 24);
  int64_t renew_after_ms = 0;
  // DNS names of the server certificate, besides the IP addresses 127.0.0.1 and ::1.
  std::vector<std::string> host_names = {"localhost"};
  // How long a challenge nonce can be used.
  base::Duration nonce_lifetime = std::chrono::minutes(5);
  // The root that certifies both CAs; unset: a root minted for this fake. A development service
  // passes the build's development root, so that the program's embedded trust accepts it.
  std::optional<MintedCert> root;
  // Told the DER of every device certificate issued (the service's transparency log).
  std::function<void(crypto::ByteView)> on_issue;
};

class FakePki {
 public:
  static base::Result<std::unique_ptr<FakePki>> New(FakePkiOptions options = {});
  ~FakePki();
  FakePki(const FakePki&) = delete;
  FakePki& operator=(const FakePki&) = delete;

  // ---- Serving

  // Registers the three endpoints (POST) on server, which must outlive neither this fake nor
  // its use of it.
  void Install(net::HttpServer& server);
  // TLS of a server that presents the service certificate and asks for (without requiring) a
  // client certificate, as the edge host does.
  net::TlsConfig ServerTLS() const;
  // Starts an own HTTPS server on address with ServerTLS and the endpoints installed.
  base::Error Start(std::string_view address = "127.0.0.1:0");
  void Close();
  // "https://127.0.0.1:<port>" of the own server, and its "host:port" and port.
  std::string URL() const;
  std::string Addr() const;
  std::string Port() const;

  // ---- Trust material

  // A pool holding the root alone: the trust anchors of devices and clients.
  std::shared_ptr<net::CertPool> Roots() const;
  const MintedCert& Root() const { return root_; }
  const MintedCert& DeviceCA() const { return device_ca_; }
  const MintedCert& ServiceCA() const { return service_ca_; }
  const MintedCert& ServiceLeaf() const { return service_leaf_; }

  // A device certificate chain (DER: leaf, Device CA, then any extra root copies) for the
  // 32-byte Ed25519 key pub under id, as the endpoints issue it. Does not bind the key.
  base::Result<std::vector<crypto::Bytes>> Issue(crypto::ByteView pub, std::string_view id,
                                                 const IssueOptions& options = {});

  // ---- Scripting and inspection

  // The next request to path (one of the three endpoints) reacts as s says; several scripts of
  // one path are used in order.
  void Script(std::string_view path, PkiScript s);
  // Scripts of path not yet used.
  size_t PendingScripts(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<PkiRequest> Requests() const;
  // Requests received to path.
  size_t Count(std::string_view path) const;
  // Waits in real time (at most timeout) until at least n requests to path have been answered.
  bool WaitForCount(std::string_view path, size_t n,
                    base::Duration timeout = std::chrono::seconds(10)) const;

  // The device ID a key is bound to, if any; binding a key fixes the ID it is given.
  std::optional<std::string> IDOf(crypto::ByteView pub) const;
  void Bind(crypto::ByteView pub, std::string_view id, bool ephemeral = false);

  // Takes a nonce the challenge endpoint issued out of the issued set, for other endpoints of a
  // larger local service that accept challenge nonces; false when unknown, used or expired.
  bool ConsumeChallengeNonce(std::string_view nonce_text) { return ConsumeNonce(nonce_text); }

 private:
  explicit FakePki(FakePkiOptions options);
  base::Error MintTrust();

  struct Device {
    std::string id;
    crypto::Bytes pub;
    bool ephemeral = false;
  };

  void Serve(std::string_view path, const net::ServerRequest& req, net::ResponseWriter& w);
  void HandleChallenge(net::ResponseWriter& w);
  void HandleEnroll(const net::ServerRequest& req, const IssueOptions& issue,
                    net::ResponseWriter& w);
  void HandleRenew(const net::ServerRequest& req, const IssueOptions& issue,
                   net::ResponseWriter& w);
  // Issues for dev and writes the certificate answer.
  void Answer(const Device& dev, const IssueOptions& issue, net::ResponseWriter& w);
  // Takes a nonce out of the issued set; false when unknown, used or expired.
  bool ConsumeNonce(std::string_view nonce_text);
  std::string NewID();
  base::Time Now() const;

  const FakePkiOptions options_;
  base::Clock& clock_;
  MintedCert root_;
  MintedCert device_ca_;
  MintedCert service_ca_;
  MintedCert service_leaf_;
  std::unique_ptr<net::HttpServer> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<PkiScript>, std::less<>> scripts_;
  std::map<std::string, base::Time, std::less<>> nonces_;  // text -> expiry
  std::map<std::string, Device, std::less<>> by_key_;      // hex of the public key
  std::map<std::string, std::string, std::less<>> by_id_;  // ID -> hex of the public key
  std::vector<PkiRequest> requests_;
  std::map<std::string, size_t, std::less<>> answered_;
};

}  // namespace kestrova::testing
