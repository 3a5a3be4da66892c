#include "testing/pki.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "base/format.h"
#include "platform/crypto/native.h"

namespace kestrova::testing {
using crypto::EvpPkeyPtr;
using crypto::X509Ptr;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct Asn1ObjectFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct Asn1OctetFree {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct GenNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* e) const { sk_ASN1_OBJECT_pop_free(e, ASN1_OBJECT_free); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("pki: %s: %s", what, std::string(buf));
}

EvpPkeyPtr GenerateKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  if (type == KeyType::kEd25519) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &key);
  } else {
    key = EVP_EC_gen("P-256");
  }
  return EvpPkeyPtr(key);
}

EvpPkeyPtr UpRef(EVP_PKEY* key) {
  if (key == nullptr) return EvpPkeyPtr();
  return crypto::UpRef(key);
}

bool HasPrivate(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    size_t len = 0;
    return EVP_PKEY_get_raw_private_key(key, nullptr, &len) == 1 && len == 32;
  }
  BIGNUM* priv = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key, "priv", &priv) == 1 && priv != nullptr;
  BN_free(priv);
  return ok;
}

bool SetTime(ASN1_TIME* field, base::Time t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  return ASN1_TIME_set(field, secs) != nullptr;
}

base::Error AddExtension(X509* cert, int nid, bool critical, void* value) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError(base::Sprintf("add extension %s", OBJ_nid2sn(nid)));
  }
  return {};
}

base::Result<std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree>> ParseEku(const std::string& name) {
  static const std::pair<const char*, int> kNames[] = {
      {"serverAuth", NID_server_auth},
      {"clientAuth", NID_client_auth},
      {"codeSigning", NID_code_sign},
      {"emailProtection", NID_email_protect},
      {"timeStamping", NID_time_stamp},
      {"OCSPSigning", NID_OCSP_sign},
      {"anyExtendedKeyUsage", NID_anyExtendedKeyUsage},
  };
  for (const auto& [text, nid] : kNames) {
    if (name == text) return std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree>(OBJ_nid2obj(nid));
  }
  ASN1_OBJECT* obj = OBJ_txt2obj(name.c_str(), 1);
  if (obj == nullptr) return base::Fail(base::Errorf("pki: bad extended key usage %q", name));
  return std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree>(obj);
}

base::Error AddSan(X509* cert, const CertSpec& spec) {
  if (spec.dns_names.empty() && spec.uris.empty() && spec.ip_addresses.empty() &&
      spec.emails.empty()) {
    return {};
  }
  std::unique_ptr<GENERAL_NAMES, GenNamesFree> names(sk_GENERAL_NAME_new_null());
  auto push = [&](int type, const std::string& value) -> base::Error {
    GENERAL_NAME* gn = nullptr;
    if (type == GEN_IPADD) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
      if (ip == nullptr) return base::Errorf("pki: bad IP address %q", value);
      gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
      gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, type, s);
    }
    sk_GENERAL_NAME_push(names.get(), gn);
    return {};
  };
  for (const auto& n : spec.dns_names) {
    if (auto err = push(GEN_DNS, n)) return err;
  }
  for (const auto& n : spec.ip_addresses) {
    if (auto err = push(GEN_IPADD, n)) return err;
  }
  for (const auto& n : spec.emails) {
    if (auto err = push(GEN_EMAIL, n)) return err;
  }
  for (const auto& n : spec.uris) {
    if (auto err = push(GEN_URI, n)) return err;
  }
  return AddExtension(cert, NID_subject_alt_name, spec.san_critical, names.get());
}

base::Error AddRawExtension(X509* cert, const RawExtension& raw) {
  std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree> obj(OBJ_txt2obj(raw.oid.c_str(), 1));
  if (!obj) return base::Errorf("pki: bad extension OID %q", raw.oid);
  std::unique_ptr<ASN1_OCTET_STRING, Asn1OctetFree> value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), raw.der_value.data(), static_cast<int>(raw.der_value.size()));
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), raw.critical ? 1 : 0, value.get()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("add raw extension");
  return {};
}

// SHA-1 of the subjectPublicKey bits, the customary key identifier.
std::vector<uint8_t> KeyId(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_pubkey_digest(cert, EVP_sha1(), md, &len);
  return std::vector<uint8_t>(md, md + len);
}

base::Error AddExtensions(X509* cert, const CertSpec& spec, X509* issuer_cert) {
  if (!spec.omit_basic_constraints) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = spec.is_ca ? 0xFF : 0;
    if (spec.max_path_len) {
      bc->pathlen = ASN1_INTEGER_new();
      ASN1_INTEGER_set(bc->pathlen, *spec.max_path_len);
    }
    base::Error err =
        AddExtension(cert, NID_basic_constraints, spec.basic_constraints_critical, bc);
    BASIC_CONSTRAINTS_free(bc);
    if (err) return err;
  }
  if (!spec.omit_key_usage) {
    unsigned bits =
        spec.key_usage.value_or(spec.is_ca ? (kKuKeyCertSign | kKuCrlSign) : kKuDigitalSignature);
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    // The mask's low byte holds bits 0..7 (bit 0 = 0x80), the next byte bit 8.
    for (int bit = 0; bit < 9; ++bit) {
      unsigned mask = bit < 8 ? (0x80u >> bit) : 0x8000u;
      if (bits & mask) ASN1_BIT_STRING_set_bit(ku, bit, 1);
    }
    base::Error err = AddExtension(cert, NID_key_usage, spec.key_usage_critical, ku);
    ASN1_BIT_STRING_free(ku);
    if (err) return err;
  }
  if (!spec.ext_key_usages.empty()) {
    std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(sk_ASN1_OBJECT_new_null());
    for (const auto& name : spec.ext_key_usages) {
      auto obj = ParseEku(name);
      if (!obj) return obj.error();
      sk_ASN1_OBJECT_push(eku.get(), obj->release());
    }
    if (auto err = AddExtension(cert, NID_ext_key_usage, spec.ext_key_usage_critical, eku.get())) {
      return err;
    }
  }
  if (auto err = AddSan(cert, spec)) return err;
  if (!spec.omit_subject_key_id) {
    std::vector<uint8_t> id = KeyId(cert);
    std::unique_ptr<ASN1_OCTET_STRING, Asn1OctetFree> ski(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(ski.get(), id.data(), static_cast<int>(id.size()));
    if (auto err = AddExtension(cert, NID_subject_key_identifier, false, ski.get())) return err;
  }
  if (!spec.omit_authority_key_id && issuer_cert != nullptr) {
    std::vector<uint8_t> id = KeyId(issuer_cert);
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, id.data(), static_cast<int>(id.size()));
    base::Error err = AddExtension(cert, NID_authority_key_identifier, false, akid);
    AUTHORITY_KEYID_free(akid);
    if (err) return err;
  }
  for (const auto& raw : spec.extra_extensions) {
    if (auto err = AddRawExtension(cert, raw)) return err;
  }
  return {};
}

base::Error SetSubject(X509* cert, const CertSpec& spec) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (spec.empty_subject) return {};
  if (!spec.common_name.empty() &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                 -1, -1, 0) != 1) {
    return OpenSSLError("subject CN");
  }
  for (const auto& [field, value] : spec.subject_attributes) {
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
      return OpenSSLError(base::Sprintf("subject %s", field));
    }
  }
  return {};
}

}  // namespace

base::Result<MintedCert> Mint(const CertSpec& spec, const MintedCert* issuer) {
  MintedCert out;
  EvpPkeyPtr subject_key;
  if (spec.subject_key) {
    subject_key = UpRef(crypto::Native(spec.subject_key));
    out.key_type = EVP_PKEY_get_base_id(crypto::Native(spec.subject_key)) == EVP_PKEY_ED25519
                       ? KeyType::kEd25519
                       : KeyType::kEcdsaP256;
  } else {
    subject_key = GenerateKey(spec.key);
    out.key_type = spec.key;
  }
  if (!subject_key) return base::Fail(OpenSSLError("generate key"));

  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(OpenSSLError("X509_new"));
  X509_set_version(cert.get(), spec.version == 1 ? X509_VERSION_1 : X509_VERSION_3);

  ASN1_INTEGER* serial = X509_get_serialNumber(cert.get());
  if (spec.serial != 0) {
    ASN1_INTEGER_set(serial, spec.serial);
  } else {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    bytes[0] &= 0x7F;
    bytes[0] |= 0x01;  // positive and exactly 16 bytes long
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), serial);
  }

  base::Time not_before = spec.not_before;
  if (not_before == base::Time{}) {
    not_before = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) -
                 base::hours(1);
  }
  base::Time not_after = spec.not_after;
  if (not_after == base::Time{}) not_after = not_before + base::hours(24);
  const bool afterSet = spec.not_after_unix
                            ? ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                                            static_cast<time_t>(*spec.not_after_unix)) != nullptr
                            : SetTime(X509_getm_notAfter(cert.get()), not_after);
  if (!SetTime(X509_getm_notBefore(cert.get()), not_before) || !afterSet) {
    return base::Fail(OpenSSLError("set validity"));
  }

  if (auto err = SetSubject(cert.get(), spec)) return base::Fail(err);
  X509_NAME* issuer_name = issuer ? X509_get_subject_name(crypto::Native(issuer->cert))
                                  : X509_get_subject_name(cert.get());
  X509_set_issuer_name(cert.get(), issuer_name);
  if (X509_set_pubkey(cert.get(), subject_key.get()) != 1) {
    return base::Fail(OpenSSLError("set public key"));
  }

  if (spec.version != 1) {
    if (auto err =
            AddExtensions(cert.get(), spec, issuer ? crypto::Native(issuer->cert) : nullptr)) {
      return base::Fail(err);
    }
  }

  EVP_PKEY* signer = crypto::Native(spec.signing_key_override);
  if (signer == nullptr) signer = issuer ? crypto::Native(issuer->key) : subject_key.get();
  if (signer == nullptr || !HasPrivate(signer)) {
    return base::Fail(base::Error::New("pki: no private key to sign with"));
  }
  const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), signer, md) <= 0) return base::Fail(OpenSSLError("sign"));

  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return base::Fail(OpenSSLError("encode"));
  out.der.resize(static_cast<size_t>(len));
  unsigned char* p = out.der.data();
  i2d_X509(cert.get(), &p);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.pem.assign(data, static_cast<size_t>(n));

  out.cert = crypto::AdoptCertificate(std::move(cert));
  if (HasPrivate(subject_key.get())) {
    out.key = crypto::AdoptKey(std::move(subject_key));
  }
  return out;
}

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

base::Result<PkeyPtr> ReadEd25519(std::string_view key_pem) {
  auto bio = MemBio(key_pem);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
    return base::Fail(base::Error::New("not an Ed25519 private key"));
  }
  return pkey;
}

base::Result<crypto::Ed25519Key> Ed25519Of(EVP_PKEY* pkey) {
  std::vector<uint8_t> seed(32);
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey, seed.data(), &len) != 1 || len != seed.size()) {
    return base::Fail(base::Error::New("unreadable Ed25519 key"));
  }
  return crypto::Ed25519Key::FromSeed(seed);
}

}  // namespace

base::Result<crypto::Ed25519Key> LoadEd25519Key(std::string_view key_pem) {
  auto pkey = ReadEd25519(key_pem);
  if (!pkey) return base::Fail(pkey.error());
  return Ed25519Of(pkey->get());
}

base::Result<MintedCert> LoadEd25519CA(std::string_view cert_pem, std::string_view key_pem) {
  auto pkey = ReadEd25519(key_pem);
  if (!pkey) return base::Fail(pkey.error());
  auto bio = MemBio(cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!x509) return base::Fail(base::Error::New("no certificate"));
  if (X509_check_private_key(x509.get(), pkey->get()) != 1) {
    return base::Fail(base::Error::New("the key does not belong to the certificate"));
  }
  auto key = Ed25519Of(pkey->get());
  if (!key) return base::Fail(key.error());
  const int n = i2d_X509(x509.get(), nullptr);
  if (n <= 0) return base::Fail(base::Error::New("unencodable certificate"));
  MintedCert out;
  out.der.resize(static_cast<size_t>(n));
  unsigned char* p = out.der.data();
  i2d_X509(x509.get(), &p);
  auto cert = crypto::Certificate::ParseDER(out.der);
  if (!cert) return base::Fail(cert.error());
  out.key_type = KeyType::kEd25519;
  out.key = crypto::KeyHandle(*key);
  out.cert = std::move(*cert);
  out.pem = crypto::EncodePEM("CERTIFICATE", out.der);
  return out;
}

MintedCert MustMint(const CertSpec& spec, const MintedCert* issuer) {
  auto minted = Mint(spec, issuer);
  if (!minted) {
    ADD_FAILURE() << "Mint: " << minted.error().Text();
    return MintedCert{};
  }
  return std::move(*minted);
}

std::vector<uint8_t> MintedCert::PublicKeyRaw() const {
  if (!cert) return {};
  EVP_PKEY* pub = X509_get0_pubkey(crypto::Native(cert));
  if (pub == nullptr) return {};
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
    std::vector<uint8_t> out(32);
    size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(pub, out.data(), &len) != 1) return {};
    out.resize(len);
    return out;
  }
  std::vector<uint8_t> out(133);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", out.data(), out.size(), &len) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

std::vector<uint8_t> MintedCert::PublicKeyDER() const {
  if (!cert) return {};
  EVP_PKEY* pub = X509_get0_pubkey(crypto::Native(cert));
  int len = i2d_PUBKEY(pub, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(pub, &p);
  return out;
}

std::vector<uint8_t> MintedCert::Ed25519Seed() const {
  if (!key || EVP_PKEY_get_base_id(crypto::Native(key)) != EVP_PKEY_ED25519) return {};
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(crypto::Native(key), out.data(), &len) != 1) return {};
  return out;
}

std::string MintedCert::PrivateKeyPEM() const {
  if (!key) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), crypto::Native(key), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

crypto::Certificate MintedCert::CertRef() const { return cert; }

crypto::KeyHandle MintedCert::KeyRef() const { return key; }

std::vector<std::vector<uint8_t>> ChainDER(const std::vector<const MintedCert*>& certs) {
  std::vector<std::vector<uint8_t>> out;
  for (const MintedCert* c : certs) out.push_back(c->der);
  return out;
}

std::string ChainPEM(const std::vector<const MintedCert*>& certs) {
  std::string out;
  for (const MintedCert* c : certs) out += c->pem;
  return out;
}

base::Result<TestPki> MintChain(const std::string& leaf_common_name,
                                const std::vector<std::string>& leaf_dns_names,
                                base::Time not_before, base::Time not_after, KeyType key) {
  TestPki pki;
  auto root = Mint({.key = key,
                    .common_name = "Kestrova Test Root",
                    .not_before = not_before,
                    .not_after = not_after,
                    .is_ca = true},
                   nullptr);
  if (!root) return base::Fail(root.error());
  pki.root = std::move(*root);
  auto inter = Mint({.key = key,
                     .common_name = "Kestrova Test Intermediate",
                     .not_before = not_before,
                     .not_after = not_after,
                     .is_ca = true,
                     .max_path_len = 0},
                    &pki.root);
  if (!inter) return base::Fail(inter.error());
  pki.intermediate = std::move(*inter);
  auto leaf = Mint({.key = key,
                    .common_name = leaf_common_name,
                    .dns_names = leaf_dns_names,
                    .not_before = not_before,
                    .not_after = not_after,
                    .ext_key_usages = {"serverAuth", "clientAuth"}},
                   &pki.intermediate);
  if (!leaf) return base::Fail(leaf.error());
  pki.leaf = std::move(*leaf);
  return pki;
}

}  // namespace kestrova::testing
