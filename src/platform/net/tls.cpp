#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "platform/crypto/native.h"

namespace kestrova::net {
namespace {

struct X509NameStackFree {
  void operator()(STACK_OF(X509_NAME) * s) const { sk_X509_NAME_pop_free(s, X509_NAME_free); }
};

// The first OpenSSL error on this thread's queue as text; the queue is left empty.
std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

int ToOpenSSLVersion(uint16_t v) {
  switch (v) {
    case kVersionTLS12:
      return TLS1_2_VERSION;
    case kVersionTLS13:
      return TLS1_3_VERSION;
    default:
      return v;
  }
}

crypto::Bytes NameDER(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(name, &out);
  if (len <= 0) return {};
  crypto::Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

X509_STORE* NewStore(const CertPool& pool) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : pool.certs()) {
    if (c) X509_STORE_add_cert(store, crypto::Native(c));
  }
  return store;
}

}  // namespace

// ---- CertPool -----------------------------------------------------------------------------

CertPool::CertPool() : certs_(std::make_shared<std::vector<crypto::Certificate>>()) {}

void CertPool::AddCert(crypto::Certificate cert) {
  auto copy = std::make_shared<std::vector<crypto::Certificate>>(*certs_);
  copy->push_back(std::move(cert));
  certs_ = std::move(copy);
}

base::Error CertPool::AddCertDER(crypto::ByteView der) {
  auto cert = crypto::Certificate::ParseDER(der);
  if (!cert) return cert.error();
  AddCert(std::move(*cert));
  return {};
}

base::Error CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto blocks = crypto::DecodePEMBlocks(pem);
  if (!blocks) return blocks.error();
  size_t added = 0;
  for (const auto& b : *blocks) {
    if (b.type != "CERTIFICATE") continue;
    if (auto err = AddCertDER(b.bytes)) return err;
    ++added;
  }
  if (added == 0) return base::Error::New("tls: no certificate in PEM");
  return {};
}

TlsCertificate TlsCertificate::FromKey(crypto::KeyHandle key, std::vector<crypto::Bytes> chain) {
  TlsCertificate c;
  c.chain = std::move(chain);
  c.key = std::move(key);
  return c;
}

base::Error CertificateRequestInfo::SupportsCertificate(const TlsCertificate& cert) const {
  if (cert.empty() || !cert.key) return base::Errorf("%w: empty certificate", ErrCertNotSupported);
  auto leaf = crypto::ParseCertificateDER(cert.chain[0]);
  if (!leaf) return base::Errorf("%w: %w", ErrCertNotSupported, leaf.error());
  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  std::vector<uint16_t> usable;
  switch (pub ? EVP_PKEY_get_base_id(pub) : 0) {
    case EVP_PKEY_ED25519:
      usable = {kSchemeEd25519};
      break;
    case EVP_PKEY_EC:
      usable = {kSchemeEcdsaP256Sha256};
      break;
    case EVP_PKEY_RSA:
      usable = {0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
      break;
    default:
      return base::Errorf("%w: unsupported key type", ErrCertNotSupported);
  }
  bool scheme_ok = false;
  for (uint16_t s : signature_schemes) {
    for (uint16_t u : usable) scheme_ok = scheme_ok || s == u;
  }
  if (!scheme_ok) {
    return base::Errorf("%w: no accepted signature scheme for the key", ErrCertNotSupported);
  }
  if (acceptable_cas.empty()) return {};
  for (const auto& der : cert.chain) {
    auto c = crypto::ParseCertificateDER(der);
    if (!c) continue;
    crypto::Bytes issuer = NameDER(X509_get_issuer_name(c->get()));
    for (const auto& ca : acceptable_cas) {
      if (ca == issuer) return {};
    }
  }
  return base::Errorf("%w: not issued by an acceptable authority", ErrCertNotSupported);
}

base::Result<crypto::Bytes> ConnectionState::ExportKeyingMaterial(
    std::string_view label, std::optional<crypto::ByteView> context, size_t len) const {
  if (!export_keying_material) return base::Fail(base::Error::New("tls: no exporter"));
  return export_keying_material(label, context, len);
}

std::string VersionName(uint16_t version) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case kVersionTLS12:
      return "TLS 1.2";
    case kVersionTLS13:
      return "TLS 1.3";
    default:
      return base::Sprintf("0x%04x", version);
  }
}

// ---- The connection -------------------------------------------------------------------------

struct TlsConn::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // ciphertext from the peer, fed by the reader
  BIO* wbio = nullptr;  // ciphertext to the peer, drained under write_mu
  TlsConfig config;
  bool is_client = false;
  std::mutex ssl_mu;
  std::mutex write_mu;
  std::mutex read_mu;
  std::atomic<bool> closed{false};
  std::atomic<bool> established{false};
  base::Error callback_error;  // set by callbacks during the handshake

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
    if (ctx) SSL_CTX_free(ctx);
  }

  static Impl* From(SSL* ssl) { return static_cast<Impl*>(SSL_get_app_data(ssl)); }

  // Drains pending ciphertext and writes it; the caller holds write_mu.
  base::Error FlushLocked(Conn& inner) {
    crypto::Bytes out;
    {
      std::lock_guard lock(ssl_mu);
      size_t pending = BIO_ctrl_pending(wbio);
      if (pending == 0) return {};
      out.resize(pending);
      int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return inner.Write(out);
  }

  bool HasPendingOutput() {
    std::lock_guard lock(ssl_mu);
    return BIO_ctrl_pending(wbio) > 0;
  }

  void Feed(std::span<const uint8_t> data) {
    std::lock_guard lock(ssl_mu);
    BIO_write(rbio, data.data(), static_cast<int>(data.size()));
  }

  ConnectionState BuildState(const std::shared_ptr<Impl>& self) {
    ConnectionState st;
    std::lock_guard lock(ssl_mu);
    st.version = static_cast<uint16_t>(SSL_version(ssl));
    st.handshake_complete = SSL_is_init_finished(ssl) == 1;
    if (is_client) {
      st.server_name = config.server_name;
    } else if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      st.server_name = sn;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn) st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
      st.cipher_suite = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
    }
    // The client's view of the chain includes the leaf; the server's does not.
    X509* leaf = SSL_get0_peer_certificate(ssl);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (!is_client && leaf) st.peer_certificates.push_back(crypto::CertificateDER(leaf));
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      st.peer_certificates.push_back(crypto::CertificateDER(sk_X509_value(chain, i)));
    }
    std::weak_ptr<Impl> weak = self;
    st.export_keying_material = [weak](std::string_view label,
                                       std::optional<crypto::ByteView> context,
                                       size_t len) -> base::Result<crypto::Bytes> {
      auto impl = weak.lock();
      if (!impl) return base::Fail(base::Error::New("tls: exporter: connection is gone"));
      crypto::Bytes out(len);
      std::lock_guard lock(impl->ssl_mu);
      int ok = SSL_export_keying_material(impl->ssl, out.data(), len, label.data(), label.size(),
                                          context ? context->data() : nullptr,
                                          context ? context->size() : 0, context ? 1 : 0);
      if (ok != 1) {
        return base::Fail(base::Errorf("tls: exporter: %s", TakeOpenSSLError()));
      }
      return out;
    };
    return st;
  }
};

namespace {

base::Error UseCertificate(SSL* ssl, SSL_CTX* ctx, const TlsCertificate& cert) {
  if (cert.empty()) return {};
  if (!cert.key) return base::Error::New("tls: certificate without a private key");
  auto leaf = crypto::ParseCertificateDER(cert.chain[0]);
  if (!leaf) return leaf.error();
  int ok = ssl ? SSL_use_certificate(ssl, leaf->get()) : SSL_CTX_use_certificate(ctx, leaf->get());
  if (ok != 1) return base::Errorf("tls: use certificate: %s", TakeOpenSSLError());
  ok = ssl ? SSL_use_PrivateKey(ssl, crypto::Native(cert.key))
           : SSL_CTX_use_PrivateKey(ctx, crypto::Native(cert.key));
  if (ok != 1) return base::Errorf("tls: use private key: %s", TakeOpenSSLError());
  if (ssl) {
    SSL_clear_chain_certs(ssl);
  } else {
    SSL_CTX_clear_chain_certs(ctx);
  }
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    auto c = crypto::ParseCertificateDER(cert.chain[i]);
    if (!c) return c.error();
    ok = ssl ? SSL_add1_chain_cert(ssl, c->get()) : SSL_CTX_add1_chain_cert(ctx, c->get());
    if (ok != 1) return base::Errorf("tls: chain certificate: %s", TakeOpenSSLError());
  }
  return {};
}

// Client: called when the server asks for a certificate.
int ClientCertCallback(SSL* ssl, void*) {
  auto* impl = TlsConn::Impl::From(ssl);
  const TlsConfig& cfg = impl->config;
  TlsCertificate chosen;
  if (cfg.get_client_certificate) {
    CertificateRequestInfo info;
    info.version = static_cast<uint16_t>(SSL_version(ssl));
    int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      unsigned char rsig = 0, rhash = 0;
      SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
      info.signature_schemes.push_back(static_cast<uint16_t>((rhash << 8) | rsig));
    }
    if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
        info.acceptable_cas.push_back(NameDER(sk_X509_NAME_value(cas, i)));
      }
    }
    base::Result<TlsCertificate> result = base::Fail(base::Error{});
    base::Error panic = base::CatchPanicVoid([&] { result = cfg.get_client_certificate(info); });
    if (panic) {
      impl->callback_error = panic;
      return 0;
    }
    if (!result) {
      impl->callback_error =
          result.error() ? result.error() : base::Error::New("tls: no certificate");
      return 0;
    }
    chosen = std::move(*result);
  } else if (!cfg.certificates.empty()) {
    chosen = cfg.certificates.front();
  }
  if (auto err = UseCertificate(ssl, nullptr, chosen)) {
    impl->callback_error = err;
    return 0;
  }
  return 1;
}

int AcceptAnyCallback(int, X509_STORE_CTX*) { return 1; }

int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  auto* impl = TlsConn::Impl::From(ssl);
  for (const auto& want : impl->config.next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The server's side of a new context: its certificate, how it asks for client certificates,
// and ALPN.
base::Error ConfigureServerContext(SSL_CTX* ctx, const TlsConfig& config) {
  if (config.certificates.empty()) {
    return base::Error::New("tls: server configuration has no certificate");
  }
  if (auto err = UseCertificate(nullptr, ctx, config.certificates.front())) {
    return err;
  }
  int mode = SSL_VERIFY_NONE;
  bool verify = false;
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      verify = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify = true;
      break;
  }
  SSL_CTX_set_verify(ctx, mode, verify ? nullptr : AcceptAnyCallback);
  if (verify) {
    if (!config.client_cas) {
      return base::Error::New("tls: client verification needs a client CA pool");
    }
    SSL_CTX_set_cert_store(ctx, NewStore(*config.client_cas));
  }
  if (mode != SSL_VERIFY_NONE && config.client_cas) {
    std::unique_ptr<STACK_OF(X509_NAME), X509NameStackFree> names(sk_X509_NAME_new_null());
    for (const auto& c : config.client_cas->certs()) {
      if (c)
        sk_X509_NAME_push(names.get(), X509_NAME_dup(X509_get_subject_name(crypto::Native(c))));
    }
    SSL_CTX_set_client_CA_list(ctx, names.release());
  }
  if (!config.next_protos.empty()) SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  return {};
}

// The client's side of a new connection: the server name it sends and checks, and ALPN.
base::Error ConfigureClientSSL(SSL* ssl, const TlsConfig& config) {
  SSL_set_connect_state(ssl);
  const std::string& name = config.server_name;
  if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!config.insecure_skip_verify) {
    if (name.empty()) {
      return base::Error::New("tls: either server_name or insecure_skip_verify must be set");
    }
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    int ok = IsIPLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str())
                               : X509_VERIFY_PARAM_set1_host(p, name.c_str(), name.size());
    if (ok != 1) return base::Errorf("tls: server name %q: %s", name, TakeOpenSSLError());
  }
  if (!config.next_protos.empty()) {
    std::string wire;
    for (const auto& p : config.next_protos) {
      if (p.empty() || p.size() > 255) {
        return base::Errorf("tls: invalid ALPN protocol %q", p);
      }
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned int>(wire.size()));
  }
  return {};
}

base::Result<std::shared_ptr<TlsConn::Impl>> NewImpl(const TlsConfig& config, bool client) {
  auto impl = std::make_shared<TlsConn::Impl>();
  impl->config = config;
  impl->is_client = client;
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (!ctx) return base::Fail(base::Errorf("tls: %s", TakeOpenSSLError()));
  impl->ctx = ctx;
  SSL_CTX_set_min_proto_version(
      ctx, config.min_version ? ToOpenSSLVersion(config.min_version) : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(
      ctx, config.max_version ? ToOpenSSLVersion(config.max_version) : TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);

  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // Any certificate in the pool is an anchor, as with a root pool elsewhere.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (config.time) {
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(base::UnixSeconds(config.time())));
  }

  if (client) {
    if (config.insecure_skip_verify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (config.root_cas) {
        SSL_CTX_set_cert_store(ctx, NewStore(*config.root_cas));
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return base::Fail(base::Errorf("tls: system roots: %s", TakeOpenSSLError()));
      }
    }
    SSL_CTX_set_cert_cb(ctx, ClientCertCallback, nullptr);
  } else if (auto err = ConfigureServerContext(ctx, config)) {
    return base::Fail(err);
  }

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return base::Fail(base::Errorf("tls: %s", TakeOpenSSLError()));
  impl->ssl = ssl;
  SSL_set_app_data(ssl, impl.get());
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(impl->rbio, -1);
  SSL_set_bio(ssl, impl->rbio, impl->wbio);

  if (!client) {
    SSL_set_accept_state(ssl);
  } else if (auto err = ConfigureClientSSL(ssl, config)) {
    return base::Fail(err);
  }
  return impl;
}

}  // namespace

TlsConn::TlsConn(ConnPtr inner, std::shared_ptr<Impl> impl)
    : inner_(std::move(inner)), impl_(std::move(impl)) {}

TlsConn::~TlsConn() {
  base::IgnoreError(Close(), "a caller that wants the result calls Close itself");
}

base::Error TlsConn::Flush() {
  std::lock_guard lock(impl_->write_mu);
  return impl_->FlushLocked(*inner_);
}

base::Result<std::unique_ptr<TlsConn>> Handshake(const base::Context& ctx, ConnPtr conn,
                                                 const TlsConfig& config, bool client) {
  auto impl_or = NewImpl(config, client);
  if (!impl_or) {
    ERR_clear_error();
    base::IgnoreError(conn->Close(), "the blocked call returns ErrClosed");
    return base::Fail(impl_or.error());
  }
  std::unique_ptr<TlsConn> tls(new TlsConn(std::move(conn), std::move(*impl_or)));
  TlsConn::Impl& impl = *tls->impl_;
  Conn* raw = tls->inner_.get();
  OnDoneGuard reg = CloseOnDone(ctx, raw);
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<TlsConn>> {
    reg.Stop();
    base::IgnoreError(tls->inner_->Close(), "the blocked call returns ErrClosed");
    impl.closed = true;
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(err);
  };

  uint8_t buf[16 * 1024];
  for (;;) {
    int r, err;
    std::string reason;
    long verify_result = X509_V_OK;
    {
      std::lock_guard lock(impl.ssl_mu);
      ERR_clear_error();
      r = SSL_do_handshake(impl.ssl);
      err = SSL_get_error(impl.ssl, r);
      if (r != 1 && err != SSL_ERROR_WANT_READ) {
        reason = TakeOpenSSLError();
        verify_result = SSL_get_verify_result(impl.ssl);
      }
    }
    // Whatever the handshake produced (flights, or an alert on failure) goes out first.
    base::Error flush_err = tls->Flush();
    if (r == 1) {
      if (flush_err) return fail(flush_err);
      break;
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (flush_err) return fail(flush_err);
      auto n = raw->Read(buf);
      if (!n) {
        if (base::Is(n.error(), ErrEOF)) {
          return fail(base::Errorf("%w: connection closed by peer", ErrHandshake));
        }
        return fail(n.error());
      }
      impl.Feed(std::span<const uint8_t>(buf, *n));
      continue;
    }
    if (impl.callback_error) return fail(impl.callback_error);
    if (verify_result != X509_V_OK) {
      return fail(base::Errorf("%w: certificate verify failed: %s", ErrHandshake,
                               std::string(X509_verify_cert_error_string(verify_result))));
    }
    if (reason.empty()) reason = base::Sprintf("error %d", err);
    return fail(base::Errorf("%w: %s", ErrHandshake, reason));
  }

  if (config.verify_connection) {
    ConnectionState st = impl.BuildState(tls->impl_);
    base::Error hook_err = base::CatchPanic([&] { return config.verify_connection(st); });
    if (hook_err) return fail(hook_err);
  }
  reg.Stop();
  if (ctx.Done()) return fail(ctx.Err());
  impl.established = true;
  return tls;
}

base::Result<std::unique_ptr<TlsConn>> TlsClient(const base::Context& ctx, ConnPtr conn,
                                                 const TlsConfig& config) {
  return Handshake(ctx, std::move(conn), config, true);
}

base::Result<std::unique_ptr<TlsConn>> TlsServer(const base::Context& ctx, ConnPtr conn,
                                                 const TlsConfig& config) {
  return Handshake(ctx, std::move(conn), config, false);
}

base::Result<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard read_lock(impl_->read_mu);
  uint8_t in[16 * 1024];
  for (;;) {
    if (impl_->closed) return base::Fail(ErrClosed);
    size_t n = 0;
    int r, err;
    std::string reason;
    {
      std::lock_guard lock(impl_->ssl_mu);
      ERR_clear_error();
      r = SSL_read_ex(impl_->ssl, buf.data(), buf.size(), &n);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, r);
      if (err == SSL_ERROR_SSL) reason = TakeOpenSSLError();
    }
    // Reading may produce records (key updates, alerts) that must reach the peer.
    if (impl_->HasPendingOutput()) {
      if (auto ferr = Flush(); ferr && r == 1) return base::Fail(ferr);
    }
    if (r == 1) return n;
    switch (err) {
      case SSL_ERROR_WANT_READ: {
        auto m = inner_->Read(in);
        if (!m) {
          if (impl_->closed) return base::Fail(ErrClosed);
          return base::Fail(m.error());
        }
        impl_->Feed(std::span<const uint8_t>(in, *m));
        continue;
      }
      case SSL_ERROR_ZERO_RETURN:
        return base::Fail(ErrEOF);
      default:
        if (impl_->closed) return base::Fail(ErrClosed);
        return base::Fail(
            base::Errorf("tls: read: %s", reason.empty() ? "protocol error" : reason));
    }
  }
}

base::Error TlsConn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(impl_->write_mu);
  size_t off = 0;
  constexpr size_t kChunk = 64 * 1024;
  while (off < data.size() || data.empty()) {
    if (impl_->closed) return ErrClosed;
    size_t len = std::min(kChunk, data.size() - off);
    if (len == 0) break;
    size_t written = 0;
    {
      std::lock_guard ssl_lock(impl_->ssl_mu);
      ERR_clear_error();
      if (SSL_write_ex(impl_->ssl, data.data() + off, len, &written) != 1) {
        return base::Errorf("tls: write: %s", TakeOpenSSLError());
      }
    }
    off += written;
    if (auto err = impl_->FlushLocked(*inner_)) {
      if (impl_->closed) return ErrClosed;
      return err;
    }
  }
  return {};
}

base::Error TlsConn::Close() {
  if (impl_->closed.exchange(true)) return {};
  // A close_notify tells the peer the stream ended cleanly; skipped when a writer is busy so
  // Close never waits behind a stalled write.
  if (impl_->established && impl_->write_mu.try_lock()) {
    std::lock_guard lock(impl_->write_mu, std::adopt_lock);
    {
      std::lock_guard ssl_lock(impl_->ssl_mu);
      SSL_shutdown(impl_->ssl);
      ERR_clear_error();
    }
    crypto::Bytes alert;
    {
      std::lock_guard ssl_lock(impl_->ssl_mu);
      size_t pending = BIO_ctrl_pending(impl_->wbio);
      alert.resize(pending);
      int n = pending ? BIO_read(impl_->wbio, alert.data(), static_cast<int>(pending)) : 0;
      alert.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!alert.empty()) inner_->WriteNoWait(alert);
  }
  return inner_->Close();
}

ConnectionState TlsConn::State() const { return impl_->BuildState(impl_); }

}  // namespace kestrova::net
