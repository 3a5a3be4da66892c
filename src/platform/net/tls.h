// TLS over any Conn, on OpenSSL 3. The configuration carries the hooks the service clients
// need: version bounds, server name (SNI and host-name check), a root pool, the verification
// time from an injected clock, a check that runs after the handshake, a per-handshake client
// certificate choice that sees the server's request, and the RFC 8446 exporter.
//
// A TlsConn allows one reader and any number of writers at the same time (writes are
// serialised), and Close from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/net/conn.h"

namespace kestrova::net {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// TLS SignatureScheme code points used by our keys.
inline constexpr uint16_t kSchemeEd25519 = 0x0807;
inline constexpr uint16_t kSchemeEcdsaP256Sha256 = 0x0403;

// The handshake failed (wrapped with OpenSSL's reason, or the hook's error).
inline const base::Error ErrHandshake = base::Error::New("tls: handshake failed");
// The certificate's key cannot answer the server's request.
inline const base::Error ErrCertNotSupported =
    base::Error::New("tls: certificate not supported by the request");

// A set of trusted certificates. Copies share the certificates.
class CertPool {
 public:
  CertPool();
  void AddCert(crypto::Certificate cert);
  base::Error AddCertDER(crypto::ByteView der);
  // Adds every CERTIFICATE block of pem; an error when the text holds none or a bad one.
  base::Error AppendCertsFromPEM(std::string_view pem);
  size_t size() const { return certs_->size(); }
  const std::vector<crypto::Certificate>& certs() const { return *certs_; }

 private:
  std::shared_ptr<std::vector<crypto::Certificate>> certs_;
};

// A certificate chain (leaf first, DER) with its private key. An empty chain means "no
// certificate". Copyable; the key is shared.
struct TlsCertificate {
  std::vector<crypto::Bytes> chain;
  crypto::KeyHandle key;

  bool empty() const { return chain.empty(); }
  // Builds one from a key (shared) and DER certificates.
  static TlsCertificate FromKey(crypto::KeyHandle key, std::vector<crypto::Bytes> chain);
};

// What the server asked for in its CertificateRequest.
struct CertificateRequestInfo {
  // The signature schemes the server accepts, in its order (TLS code points).
  std::vector<uint16_t> signature_schemes;
  // DER distinguished names of the authorities the server accepts; empty means any.
  std::vector<crypto::Bytes> acceptable_cas;
  uint16_t version = 0;

  // Null when cert can answer this request: its key signs with an accepted scheme and, when
  // authorities are named, some certificate of its chain was issued by one of them.
  base::Error SupportsCertificate(const TlsCertificate& cert) const;
};

struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  std::string server_name;
  std::string negotiated_protocol;
  uint16_t cipher_suite = 0;
  // The peer's certificates as sent, leaf first.
  std::vector<crypto::Bytes> peer_certificates;
  // RFC 8446 section 7.5 exporter (RFC 5705 for TLS 1.2); context may be absent.
  std::function<base::Result<crypto::Bytes>(std::string_view label,
                                            std::optional<crypto::ByteView> context, size_t len)>
      export_keying_material;

  base::Result<crypto::Bytes> ExportKeyingMaterial(std::string_view label,
                                                   std::optional<crypto::ByteView> context,
                                                   size_t len) const;
};

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,           // ask, accept anything (unverified)
  kRequireAnyClientCert,        // require one, unverified
  kVerifyClientCertIfGiven,     // verify against client_cas when sent
  kRequireAndVerifyClientCert,  // require and verify against client_cas
};

struct TlsConfig {
  // Zero means the library default: TLS 1.2 at least, 1.3 at most.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // Client: SNI and the name the server's certificate must match (a host name or an IP).
  std::string server_name;
  // Client: trust anchors; null means the operating system's store.
  std::shared_ptr<const CertPool> root_cas;
  // Skips chain and name verification (tests only).
  bool insecure_skip_verify = false;
  // The time certificate validity is judged at; null means the system clock.
  std::function<base::Time()> time;
  // ALPN protocols, most preferred first.
  std::vector<std::string> next_protos;

  // Client: certificates offered when the server asks (first is used) unless
  // get_client_certificate is set. Server: the certificate presented (first).
  std::vector<TlsCertificate> certificates;
  // Client: called at each CertificateRequest; returning an empty certificate continues
  // without one; an error fails the handshake.
  std::function<base::Result<TlsCertificate>(const CertificateRequestInfo&)> get_client_certificate;

  // Runs after a successful handshake and the library's own verification; an error fails the
  // handshake, closes the connection and is returned as it is.
  std::function<base::Error(const ConnectionState&)> verify_connection;

  // Server side.
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::shared_ptr<const CertPool> client_cas;
};

class TlsConn final : public Conn {
 public:
  ~TlsConn() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  void SetReadDeadline(base::Time t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Clock& clock() const override { return inner_->clock(); }

  ConnectionState State() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<TlsConn>> Handshake(const base::Context&, ConnPtr,
                                                          const TlsConfig&, bool);
  TlsConn(ConnPtr inner, std::shared_ptr<Impl> impl);
  base::Error Flush();

  ConnPtr inner_;
  std::shared_ptr<Impl> impl_;
};

// Runs the client handshake over conn (taking it). ctx bounds the handshake; on any failure
// conn is closed. Errors wrap ErrHandshake unless they come from a hook or ctx.
base::Result<std::unique_ptr<TlsConn>> TlsClient(const base::Context& ctx, ConnPtr conn,
                                                 const TlsConfig& config);
// Runs the server handshake over conn (taking it).
base::Result<std::unique_ptr<TlsConn>> TlsServer(const base::Context& ctx, ConnPtr conn,
                                                 const TlsConfig& config);

// The name for a version code ("TLS 1.3").
std::string VersionName(uint16_t version);

}  // namespace kestrova::net
