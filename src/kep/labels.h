// The context labels of the protocol: the fixed byte strings that begin every signed, MACed,
// hashed or derived byte string, so that a signature or digest made for one purpose can never
// be taken for another.
//
// FROZEN. Every signature, MAC, digest and stored file made with these labels depends on their
// exact bytes, and the peer installations and the service use the same bytes. Never change,
// reuse or reorder a label; a new purpose gets a new label, added here (and only here) with its
// length asserted and its name added to kAllLabels.
//
// Each label is ASCII text naming its purpose followed by one NUL byte; the NUL is part of the
// label and of its length. All labels are distinct, and since each ends in NUL and none holds
// another NUL, none is a prefix of another.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrova::kep {

// Signalling login proof (answer to the service's challenge): 10 bytes.
inline constexpr std::string_view kLabelLogin{"KEP-AUTH1\0", 10};
// Enrolment proof (challenge nonce and CSR digest): 12 bytes.
inline constexpr std::string_view kLabelEnroll{"KEP-ENROLL1\0", 12};
// Renewal proof (challenge nonce and device ID): 11 bytes.
inline constexpr std::string_view kLabelRenew{"KEP-RENEW1\0", 11};
// Account-API HTTP request signature: 10 bytes.
inline constexpr std::string_view kLabelHTTP{"KEP-HTTP1\0", 10};
// Signed envelope of session messages: 9 bytes.
inline constexpr std::string_view kLabelEnvelope{"KEP-ENV1\0", 9};
// Device-link proof of the account messages: 10 bytes.
inline constexpr std::string_view kLabelDeviceLink{"KEP-LINK1\0", 10};
// Short authentication string digest: 9 bytes.
inline constexpr std::string_view kLabelSAS{"KEP-SAS1\0", 9};
// Transparency-log signed tree head: 9 bytes.
inline constexpr std::string_view kLabelTreeHead{"KEP-STH1\0", 9};
// Per-store key derivation from the device's data key (HKDF-SHA256 info, followed directly by
// the store name): 22 bytes.
inline constexpr std::string_view kLabelStoreSubkey{"KEP-STORE-KEY-DERIVE1\0", 22};
// Key-store sealing: the entropy (associated data) of every sealed entry, followed by the
// entry's name: 27 bytes.
inline constexpr std::string_view kLabelKeystoreEntropy{"KESTROVA-KEYSTORE-ENTROPY1\0", 27};
// MAC of the settings file's security part (HMAC-SHA256 under the settings key; followed by
// the format version, the generation and the compact security member): 27 bytes.
inline constexpr std::string_view kLabelSettingsMAC{"KESTROVA-SETTINGS-SECURITY\0", 27};
// Keyed signatures of other files under the settings key (HMAC-SHA256; followed by the purpose
// name, a zero byte and the data): 26 bytes.
inline constexpr std::string_view kLabelSettingsSign{"KESTROVA-SETTINGS-KEYSIGN\0", 26};

// Audit log anchor: the MAC of "anchor.json", the chain's continuation point after a purge
// (the audit records themselves carry no label; the previous MAC takes its place): 24 bytes.
inline constexpr std::string_view kLabelAuditAnchor{"KESTROVA-AUDIT-ANCHOR-1\0", 24};

static_assert(kLabelLogin.size() == 10);
static_assert(kLabelEnroll.size() == 12);
static_assert(kLabelRenew.size() == 11);
static_assert(kLabelHTTP.size() == 10);
static_assert(kLabelEnvelope.size() == 9);
static_assert(kLabelDeviceLink.size() == 10);
static_assert(kLabelSAS.size() == 9);
static_assert(kLabelTreeHead.size() == 9);
static_assert(kLabelStoreSubkey.size() == 22);
static_assert(kLabelKeystoreEntropy.size() == 27);
static_assert(kLabelAuditAnchor.size() == 24);
static_assert(kLabelSettingsMAC.size() == 27);
static_assert(kLabelSettingsSign.size() == 26);

// Every label, for the checks below and for tests.
inline constexpr std::array<std::string_view, 13> kAllLabels{
    kLabelLogin,        kLabelEnroll,          kLabelRenew,       kLabelHTTP,
    kLabelEnvelope,     kLabelDeviceLink,      kLabelSAS,         kLabelTreeHead,
    kLabelStoreSubkey,  kLabelKeystoreEntropy, kLabelAuditAnchor, kLabelSettingsMAC,
    kLabelSettingsSign,
};

// TLS exporter label of the signalling connection's channel binding (RFC 8446 section 7.5):
// 18 ASCII bytes and, unlike the labels above, no NUL, as exporter labels are plain text. The
// service derives the same binding, so these bytes are shared with it.
inline constexpr std::string_view kLabelSignalBinding{"EXPORTER-KEP-BIND1", 18};
static_assert(kLabelSignalBinding.size() == 18);
static_assert(kLabelSignalBinding.find('\0') == std::string_view::npos);

namespace labels_detail {
// Printable ASCII followed by exactly one NUL, at the end.
constexpr bool WellFormed(std::string_view l) {
  if (l.size() < 2 || l.back() != '\0') return false;
  for (size_t i = 0; i + 1 < l.size(); ++i) {
    if (l[i] < 0x21 || l[i] > 0x7E) return false;
  }
  return true;
}
constexpr bool AllWellFormedAndDistinct() {
  for (size_t i = 0; i < kAllLabels.size(); ++i) {
    if (!WellFormed(kAllLabels[i])) return false;
    for (size_t j = i + 1; j < kAllLabels.size(); ++j) {
      if (kAllLabels[i] == kAllLabels[j]) return false;
    }
  }
  return true;
}
}  // namespace labels_detail

static_assert(labels_detail::AllWellFormedAndDistinct(),
              "context labels must be printable ASCII ending in one NUL, all distinct");

// The Ed25519ctx context of update-manifest signatures: 27 bytes, no NUL. Ed25519ctx hashes the
// context behind its length, so it needs no terminator, and the publisher signs with exactly
// these bytes. Not a prefix label, hence not in kAllLabels.
inline constexpr std::string_view kLabelUpdateManifest{"KEP-UPDATE-MANIFEST-ED25519", 27};
static_assert(kLabelUpdateManifest.size() == 27);
static_assert(labels_detail::WellFormed(std::string_view("KEP-UPDATE-MANIFEST-ED25519\0", 28)),
              "the update context is printable ASCII");

}  // namespace kestrova::kep
