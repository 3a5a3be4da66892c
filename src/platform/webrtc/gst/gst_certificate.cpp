// The connection's DTLS certificate: made by the crypto layer, handed to each DTLS decoder
// webrtcbin adds, named in the descriptions' fingerprints; and the partner's, as its handshake
// presented it.
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/secret.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/webrtc/gst/gst_internal.h"

namespace kestrova::webrtc::internal {

namespace {

std::string Hex32Colon(const std::array<uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += ':';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Overwrites a string that held a private key. Through a volatile pointer: a plain fill of a
// string about to be freed is a dead store the compiler may drop.
void WipeKeyText(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// The DER of the first certificate in the PEM the DTLS decoder shows of its partner; empty
// when there is none that reads.
std::vector<uint8_t> PeerCertificateDER(std::string_view pem) {
  auto blocks = crypto::DecodePEMBlocks(pem);
  if (!blocks) return {};
  for (const crypto::PemBlock& b : *blocks) {
    if (b.type != "CERTIFICATE") continue;
    auto cert = crypto::Certificate::ParseDER(b.bytes);
    return cert ? cert->DER() : std::vector<uint8_t>{};
  }
  return {};
}

}  // namespace

base::Result<Certificate> NewDTLSCertificate(base::Clock& clock) {
  constexpr int64_t kDay = 24 * 3600;
  const crypto::EcdsaP256Key key = crypto::EcdsaP256Key::Generate();
  const int64_t now = base::UnixSeconds(clock.Now());
  auto cert = crypto::SelfSignCertificate(key, {.common_name = "kestrova",
                                                .not_before_unix = now - kDay,
                                                .not_after_unix = now + 30 * kDay});
  if (!cert) return base::Fail(base::Errorf("webrtc: make DTLS certificate: %w", cert.error()));
  auto keyPEM = key.PrivatePEM();
  if (!keyPEM) return base::Fail(base::Errorf("webrtc: make DTLS certificate: %w", keyPEM.error()));
  Certificate c;
  c.der = cert->DER();
  c.certPEM = crypto::EncodePEM("CERTIFICATE", c.der);
  c.keyPEM = std::make_shared<const base::SecretBytes>(crypto::AsBytes(*keyPEM));
  WipeKeyText(*keyPEM);
  return c;
}

std::string RewriteFingerprint(const std::string& sdp, const std::vector<uint8_t>& der) {
  const std::string want = "a=fingerprint:sha-256 " + Hex32Colon(crypto::Sha256(der));
  std::string out;
  out.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t eol = sdp.find('\n', pos);
    size_t end = eol == std::string::npos ? sdp.size() : eol + 1;
    std::string_view line(sdp.data() + pos, end - pos);
    if (line.starts_with("a=fingerprint:sha-256 ")) {
      out += want;
      out += line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

void Conn::OnElementAdded(GstBin*, GstElement* element, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  if (!GST_IS_BIN(element)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "dtlssrtpdec") == 0) {
      self->WatchDTLSDecoder(e);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void Conn::WatchDTLSDecoder(GstElement* dec) {
  // The decoder of a new transport bin takes our certificate while the bin is still in NULL
  // state; later is too late (the handshake would use the default certificate).
  const Certificate& c = opts_.certificate;
  if (!c.certPEM.empty()) {
    std::string pem = c.certPEM;
    if (c.keyPEM) pem.append(reinterpret_cast<const char*>(c.keyPEM->data()), c.keyPEM->size());
    g_object_set(dec, "pem", pem.c_str(), nullptr);
    WipeKeyText(pem);
  }
  // The decoder frees and replaces its copy of the partner's certificate without a lock
  // (more than once in one handshake), so reading it from any other thread can read freed
  // memory. It is read only here, on the thread that has just set it.
  g_signal_connect(dec, "notify::peer-pem", G_CALLBACK(&Conn::OnPeerCertificate), this);
  std::lock_guard lock(certMu_);
  dtlsDecoders_.emplace_back(GST_ELEMENT(gst_object_ref(dec)));
}

void Conn::OnPeerCertificate(GstElement* dec, GParamSpec*, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  gchar* pem = nullptr;
  g_object_get(dec, "peer-pem", &pem, nullptr);
  std::vector<uint8_t> der = pem ? PeerCertificateDER(pem) : std::vector<uint8_t>{};
  g_free(pem);
  // One bundled transport, so one decoder: its latest certificate is the partner's.
  std::lock_guard lock(self->certMu_);
  self->remoteCert_ = std::move(der);
}

std::vector<uint8_t> Conn::RemoteCertificate() const {
  if (closed_.load()) return {};
  std::lock_guard lock(certMu_);
  return remoteCert_;
}

}  // namespace kestrova::webrtc::internal
