// Checks of the test PKI helpers (testing/pki.h) that the TLS tests and later packages rely on.
#include "testing/pki.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/native.h"
#include "testing/error_matchers.h"

namespace kestrova::testing {
namespace {

bool VerifiesUnder(const MintedCert& leaf, const std::vector<const MintedCert*>& intermediates,
                   const MintedCert& root, base::Time at) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, crypto::Native(root.cert));
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto* c : intermediates) sk_X509_push(chain, crypto::Native(c->cert));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, crypto::Native(leaf.cert), chain);
  X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(base::UnixSeconds(at)));
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  return ok;
}

TEST(PkiTest, ChainVerifiesWithinValidityOnly) {
  base::Time nb = base::FromUnixSeconds(1700000000);
  for (KeyType key : {KeyType::kEd25519, KeyType::kEcdsaP256}) {
    auto pki = MintChain("leaf", {"leaf.test"}, nb, nb + base::hours(1), key);
    ASSERT_OK(pki);
    EXPECT_TRUE(VerifiesUnder(pki->leaf, {&pki->intermediate}, pki->root, nb + base::minutes(1)));
    EXPECT_FALSE(VerifiesUnder(pki->leaf, {&pki->intermediate}, pki->root, nb + base::hours(2)));
    EXPECT_FALSE(VerifiesUnder(pki->leaf, {}, pki->root, nb + base::minutes(1)));
    EXPECT_EQ(pki->leaf.PublicKeyRaw().size(), key == KeyType::kEd25519 ? 32u : 65u);
    EXPECT_EQ(pki->leaf.Ed25519Seed().size(), key == KeyType::kEd25519 ? 32u : 0u);
    EXPECT_NE(pki->leaf.PrivateKeyPEM().find("BEGIN PRIVATE KEY"), std::string::npos);
    auto parsed = crypto::Certificate::ParseDER(pki->leaf.der);
    ASSERT_TRUE(parsed);
    auto blocks = crypto::DecodePEMBlocks(ChainPEM({&pki->leaf, &pki->intermediate}));
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[1].bytes, pki->intermediate.der);
  }
}

TEST(PkiTest, ExtensionsAreAsAsked) {
  MintedCert root = MustMint({.common_name = "Root", .is_ca = true, .max_path_len = 1}, nullptr);
  MintedCert leaf = MustMint({.common_name = "device",
                              .subject_attributes = {{"O", "Kestrova"}},
                              .dns_names = {"a.test"},
                              .uris = {"kestrova://device/123456789"},
                              .ip_addresses = {"127.0.0.1", "::1"},
                              .key_usage = kKuDigitalSignature | kKuKeyAgreement,
                              .ext_key_usages = {"clientAuth", "1.3.6.1.4.1.99999.1"},
                              .extra_extensions = {{.oid = "1.3.6.1.4.1.99999.2",
                                                    .critical = true,
                                                    .der_value = {0x05, 0x00}}},
                              .serial = 4242},
                             &root);
  X509* c = crypto::Native(leaf.cert);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c)), 4242);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT));
  EXPECT_TRUE(X509_get_extended_key_usage(c) & XKU_SSL_CLIENT);
  EXPECT_FALSE(X509_get_extended_key_usage(c) & XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_ca(c), 0);
  EXPECT_EQ(X509_check_ca(crypto::Native(root.cert)), 1);
  EXPECT_EQ(X509_get_pathlen(crypto::Native(root.cert)), 1);
  EXPECT_EQ(X509_check_host(c, "a.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(c, "::1", 0), 1);
  int crit = 0;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.2", 1);
  int idx = X509_get_ext_by_OBJ(c, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(idx, 0);
  crit = X509_EXTENSION_get_critical(X509_get_ext(c, idx));
  EXPECT_EQ(crit, 1);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(c), name, sizeof name);
  EXPECT_STREQ(name, "/CN=device/O=Kestrova");

  MintedCert bare = MustMint({.empty_subject = true,
                              .omit_basic_constraints = true,
                              .omit_key_usage = true,
                              .omit_subject_key_id = true,
                              .omit_authority_key_id = true},
                             &root);
  EXPECT_EQ(X509_get_ext_count(crypto::Native(bare.cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(crypto::Native(bare.cert))), 0);
}

TEST(PkiTest, CertifiesAGivenKeyAndForgesBadSignatures) {
  MintedCert root = MustMint({.common_name = "Root", .is_ca = true}, nullptr);
  crypto::Ed25519Key device = crypto::Ed25519Key::Generate();
  MintedCert leaf = MustMint({.subject_key = device, .common_name = "dev"}, &root);
  auto pub = device.Public();
  EXPECT_EQ(leaf.PublicKeyRaw(), std::vector<uint8_t>(pub.begin(), pub.end()));

  MintedCert other = MustMint({.common_name = "Other", .is_ca = true}, nullptr);
  MintedCert forged = MustMint({.common_name = "forged", .signing_key_override = other.key}, &root);
  EXPECT_EQ(X509_verify(crypto::Native(forged.cert), X509_get0_pubkey(crypto::Native(root.cert))),
            0);
  EXPECT_EQ(X509_verify(crypto::Native(leaf.cert), X509_get0_pubkey(crypto::Native(root.cert))), 1);
}

}  // namespace
}  // namespace kestrova::testing
