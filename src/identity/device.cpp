#include "identity/device.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/random.h"
#include "fsutil/fsutil.h"
#include "identity/files.h"
#include "identity/initlock.h"
#include "identity/pins.h"
#include "identity/roots/roots.h"
#include "identity/tloghead.h"
#include "identity/trust.h"
#include "kep/b64u.h"
#include "kep/cert.h"
#include "kep/fingerprint.h"
#include "kep/id.h"
#include "kep/labels.h"

namespace kestrova::identity {

namespace {

constexpr __int128 kNanosPerSecond = 1'000'000'000;
constexpr __int128 kNanosPerMilli = 1'000'000;

// Nanoseconds since the epoch as a Time, held to the range a Time can represent.
base::Time timeOfNanos(__int128 ns) {
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  return base::Time(base::nanoseconds(static_cast<int64_t>(std::clamp(ns, lo, hi))));
}

std::string_view AsText(const std::vector<uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

base::Time certTime(int64_t unixSeconds) {
  return timeOfNanos(static_cast<__int128>(unixSeconds) * kNanosPerSecond);
}

base::Time renewTime(const crypto::Certificate& leaf, int64_t renewAfterMs) {
  const __int128 notBefore = leaf.NotBeforeUnix().value_or(0) * kNanosPerSecond;
  const __int128 notAfter = leaf.NotAfterUnix().value_or(0) * kNanosPerSecond;
  const __int128 lifetime = notAfter - notBefore;
  const __int128 latest = notBefore + (2 * lifetime) / 3;  // truncates toward zero
  if (renewAfterMs <= 0) return timeOfNanos(latest);
  const __int128 wanted = renewAfterMs * kNanosPerMilli;
  if (wanted > latest) return timeOfNanos(latest);
  if (wanted < notBefore) return timeOfNanos(notBefore);
  return timeOfNanos(wanted);
}

net::TlsCertificate TLSCert::ForTLS() const { return net::TlsCertificate::FromKey(key, chain); }

// ---- Construction

Device::Device(std::string dir, std::shared_ptr<keystore::Store> ks, base::Clock& clock,
               std::optional<net::CertPool> trust)
    : dir_(std::move(dir)), ks_(std::move(ks)), clock_(clock), trust_(std::move(trust)) {}

base::Result<std::shared_ptr<Device>> Device::Open(std::string_view dir,
                                                   std::shared_ptr<keystore::Store> ks) {
  return openWith(dir, std::move(ks), base::SystemClock(), std::nullopt);
}

base::Result<std::shared_ptr<Device>> Device::openWith(std::string_view dir,
                                                       std::shared_ptr<keystore::Store> ks,
                                                       base::Clock& clock,
                                                       std::optional<net::CertPool> trust) {
  if (!ks) return base::Fail(base::Error::New("identity: open: nil keystore"));
  if (dir.empty() || dir.front() != '/') {
    return base::Fail(
        base::Errorf("identity: open: directory must be an absolute path, got %q", dir));
  }
  std::string clean = cleanPath(dir);
  if (base::Error err = mkdirAll(clean, 0700)) {
    return base::Fail(base::Errorf("identity: open: create directory: %w", err));
  }
  std::shared_ptr<Device> d(new Device(std::move(clean), std::move(ks), clock, std::move(trust)));

  auto release = lockSecrets(d->dir_, d->clock_);
  if (!release) return base::Fail(base::Errorf("identity: open: %w", release.error()));
  if (base::Error err = d->loadSecrets()) {
    base::IgnoreError((*release)(), "the loading error is the one that matters");
    return base::Fail(err);
  }
  if (base::Error err = (*release)()) return base::Fail(base::Errorf("identity: open: %w", err));
  return d;
}

// ---- Loading

base::Error Device::loadSecrets() {
  // 1. The device key.
  auto seed = loadOrCreate(kDeviceKeyName, kDeviceSeedSize);
  if (!seed) return base::Errorf("identity: open: device key: %w", seed.error());
  auto key = crypto::Ed25519Key::FromSeed(seed->first.span());
  if (!key) return base::Errorf("identity: open: device key: %w", key.error());
  const bool created = seed->second;
  seed->first.Clear();
  {
    std::unique_lock lock(mu_);
    pub_ = key->Public();
    priv_ = std::move(*key);
  }

  // 2. A data key is never silently replaced while data sealed under the old one is present.
  {
    auto probe = ks_->Load(kDataKeyName);
    const bool missing = !probe && base::Is(probe.error(), keystore::ErrNotFound);
    if (probe) probe->Clear();
    if (missing && fileExists(std::filesystem::path(dir_) / kPinsFile)) {
      return base::Errorf(
          "identity: open: data key is missing but %s exists and cannot be decrypted (delete it "
          "to start with no pins): %w",
          kPinsFile, ErrCorrupt);
    }
  }

  // 3. The data key.
  auto dataKey = loadOrCreate(kDataKeyName, kDataKeySize);
  if (!dataKey) return base::Errorf("identity: open: data key: %w", dataKey.error());
  {
    std::unique_lock lock(mu_);
    dataKey_ = std::move(dataKey->first);
  }

  // 4. A certificate never outlives the key it was issued for.
  if (created) {
    if (base::Error err = removeIfExists(std::filesystem::path(dir_) / kCertFile)) {
      return base::Errorf("identity: open: remove stale certificate: %w", err);
    }
    return {};
  }

  // 5. The certificate.
  auto cert = loadCert();
  if (!cert) return base::Errorf("identity: open: %w", cert.error());
  swapCert(std::move(*cert));
  return {};
}

base::Result<std::pair<base::SecretBytes, bool>> Device::loadOrCreate(std::string_view name,
                                                                      size_t length) {
  bool created = false;
  auto value = ks_->Load(name);
  if (!value && base::Is(value.error(), keystore::ErrNotFound)) {
    base::SecretBytes fresh(length);
    base::RandomFill(fresh.span());
    if (base::Error err = ks_->Save(name, fresh.span())) {
      return base::Fail(base::Errorf("store %s: %w", name, err));
    }
    fresh.Clear();
    created = true;
    // What is used is what the store gives back.
    value = ks_->Load(name);
  }
  if (!value) return base::Fail(base::Errorf("load %s: %w", name, value.error()));
  if (value->size() != length) {
    const size_t got = value->size();
    value->Clear();
    return base::Fail(base::Errorf("%s is %d bytes, want %d: %w", name, got, length, ErrCorrupt));
  }
  return std::pair<base::SecretBytes, bool>(std::move(*value), created);
}

base::Result<std::shared_ptr<const certState>> Device::loadCert() {
  const std::filesystem::path path = std::filesystem::path(dir_) / kCertFile;
  auto data = fsutil::ReadFileLimited(path, kCertFileLimit, clock_);
  if (!data) {
    if (base::IsNotExist(data.error())) return nullptr;
    return base::Fail(base::Errorf("read %s: %w", kCertFile, data.error()));
  }
  auto file = decodeCertFile(AsText(*data));
  if (!file) return base::Fail(base::Errorf("%s: %v: %w", kCertFile, file.error(), ErrCorrupt));
  if (file->v != kCertFileVersion || !kep::ValidID(file->id) ||
      file->chain.size() < kep::kMinChainCerts || file->chain.size() > kep::kMaxChainCerts) {
    return base::Fail(
        base::Errorf("%s: unsupported version or malformed fields: %w", kCertFile, ErrCorrupt));
  }
  std::vector<crypto::Bytes> chain;
  for (size_t i = 0; i < file->chain.size(); ++i) {
    auto der = kep::DecodeB64u(file->chain[i]);
    if (!der) {
      return base::Fail(
          base::Errorf("%s: certificate %d: %v: %w", kCertFile, i, der.error(), ErrCorrupt));
    }
    chain.push_back(std::move(*der));
  }
  auto leaf = crypto::Certificate::ParseDER(chain[0]);
  if (!leaf)
    return base::Fail(base::Errorf("%s: leaf: %v: %w", kCertFile, leaf.error(), ErrCorrupt));

  // A certificate for another key (an older device key) is of no use to anyone: drop it.
  const crypto::Bytes leafKey = leaf->Ed25519PublicKey();
  if (leafKey.size() != 32 || !crypto::ConstantTimeEqual(leafKey, pubCopy())) {
    if (base::Error err = removeIfExists(path)) {
      return base::Fail(base::Errorf("remove stale %s: %w", kCertFile, err));
    }
    return nullptr;
  }

  auto named = kep::deviceSANID(*leaf);
  if (!named || *named != file->id) {
    return base::Fail(
        base::Errorf("%s: leaf does not name %s: %w", kCertFile, file->id, ErrCorrupt));
  }

  auto verified = verifyStored(chain, *leaf, file->id);
  if (!verified) return base::Fail(verified.error());
  if (!verified->has_value()) return nullptr;  // kept on disk, but not held

  auto st = std::make_shared<certState>();
  st->id = (*verified)->ID;
  st->chain.assign(chain.begin(), chain.begin() + 2);
  st->renewAt = renewTime(*leaf, file->renewAfter);
  st->leaf = std::move(*leaf);
  st->ephemeral = file->ephemeral;
  return std::shared_ptr<const certState>(std::move(st));
}

base::Result<std::optional<kep::DeviceCert>> Device::verifyStored(
    const std::vector<crypto::Bytes>& chain, const crypto::Certificate& leaf,
    const std::string& id) {
  auto ca = crypto::Certificate::ParseDER(chain[1]);
  if (!ca) return std::optional<kep::DeviceCert>();

  // The check runs at the current time held inside the window in which both certificates are
  // valid: an expired or not yet valid certificate is still held, so that the device keeps its
  // ID and enrols again for it.
  const int64_t start = std::max(leaf.NotBeforeUnix().value_or(0), ca->NotBeforeUnix().value_or(0));
  const int64_t end = std::min(leaf.NotAfterUnix().value_or(0), ca->NotAfterUnix().value_or(0));
  if (end < start) return std::optional<kep::DeviceCert>();
  const base::Time at = std::clamp(clock_.Now(), certTime(start), certTime(end));

  auto pool = trustPool();
  if (!pool) return base::Fail(base::Errorf("verify %s: %w", kCertFile, pool.error()));
  const std::array<uint8_t, 32> pub = pubCopy();
  kep::DeviceChainOptions options{
      .ExpectID = id,
      .ExpectPub = crypto::Bytes(pub.begin(), pub.end()),
      .IsRevoked = [](const crypto::Certificate&) { return false; },
  };
  auto cert = kep::VerifyDeviceChain(chain, &pool->certs(), at, options);
  if (!cert) return std::optional<kep::DeviceCert>();
  return std::optional<kep::DeviceCert>(std::move(*cert));
}

// ---- Accessors

std::shared_ptr<const certState> Device::heldCert() const {
  std::shared_lock lock(mu_);
  return cert_;
}

void Device::swapCert(std::shared_ptr<const certState> st) {
  std::unique_lock lock(mu_);
  cert_ = std::move(st);
}

std::array<uint8_t, 32> Device::pubCopy() const {
  std::shared_lock lock(mu_);
  return pub_;
}

std::string Device::ID() const {
  auto st = heldCert();
  return st ? st->id : std::string();
}

bool Device::Enrolled() const { return heldCert() != nullptr; }

bool Device::Ephemeral() const {
  auto st = heldCert();
  return st && st->ephemeral;
}

std::array<uint8_t, 32> Device::PublicKey() const { return pubCopy(); }

std::string Device::Fingerprint() const {
  const std::array<uint8_t, 32> pub = pubCopy();
  auto fp = kep::Fingerprint(pub);
  return fp ? *fp : std::string();  // a 32-byte key always has one
}

std::vector<crypto::Bytes> Device::Chain() const {
  auto st = heldCert();
  return st ? st->chain : std::vector<crypto::Bytes>();
}

base::Time Device::NotAfter() const {
  auto st = heldCert();
  return st ? certTime(st->leaf.NotAfterUnix().value_or(0)) : base::Time();
}

base::Time Device::RenewAfter() const {
  auto st = heldCert();
  return st ? st->renewAt : base::Time();
}

base::Result<TLSCert> Device::TLSCertificate() const {
  std::shared_lock lock(mu_);
  if (!cert_) return base::Fail(ErrNotEnrolled);
  return TLSCert{
      .chain = cert_->chain,
      .key = *priv_,
      .leaf = cert_->leaf,
  };
}

crypto::Ed25519Key Device::TLSKey() const {
  std::shared_lock lock(mu_);
  return *priv_;
}

std::array<uint8_t, 64> Device::Sign(crypto::ByteView msg) const {
  std::shared_lock lock(mu_);
  return priv_->Sign(msg);
}

// ---- Keys of the stores, trust anchors and the certificate file

base::Result<base::SecretBytes> Device::subkey(std::string_view name) const {
  std::string info(kep::kLabelStoreSubkey);
  info.append(name);
  std::shared_lock lock(mu_);
  auto key = crypto::HkdfSha256(dataKey_.span(), {}, crypto::AsBytes(info), kSubkeySize);
  if (!key) return base::Fail(base::Errorf("identity: derive %s key: %w", name, key.error()));
  return std::move(*key);
}

base::Result<net::CertPool> Device::trustPool() const {
  if (trust_) {
    net::CertPool copy;
    for (const auto& cert : trust_->certs()) copy.AddCert(cert);
    return copy;
  }
  auto pool = roots::Pool();
  if (!pool) return base::Fail(base::Errorf("identity: trusted roots: %w", pool.error()));
  return std::move(*pool);
}

base::Error Device::saveCert(const certState& st) const {
  // A file that would not read back would stop the next start: refuse it here.
  if (!kep::ValidID(st.id) || st.chain.size() != 2) {
    return base::Errorf("encode %s: %w", kCertFile,
                        base::Errorf("need a valid device ID and two certificates, got %q and %d",
                                     st.id, st.chain.size()));
  }
  certFile file{.v = kCertFileVersion,
                .id = st.id,
                .renewAfter = base::UnixMilli(st.renewAt),
                .ephemeral = st.ephemeral};
  for (const crypto::Bytes& der : st.chain) file.chain.push_back(kep::EncodeB64u(der));
  const std::string text = encodeCertFile(file);
  if (base::Error err =
          fsutil::WriteFileAtomic(std::filesystem::path(dir_) / kCertFile, text, 0600, clock_)) {
    return base::Errorf("save %s: %w", kCertFile, err);
  }
  return {};
}

// ---- Reset

base::Error Device::Reset() {
  std::lock_guard op(opMu_);
  auto release = lockSecrets(dir_, clock_);
  if (!release) return base::Errorf("identity: reset: %w", release.error());
  base::Error err = reset();
  base::Error releaseErr = (*release)();
  if (err) return err;
  if (releaseErr) return base::Errorf("identity: reset: %w", releaseErr);
  return {};
}

base::Error Device::reset() {
  if (base::Error err = removeIfExists(std::filesystem::path(dir_) / kCertFile)) {
    return base::Errorf("identity: reset: remove certificate: %w", err);
  }
  swapCert(nullptr);

  base::SecretBytes seed(kDeviceSeedSize);  // wiped on every way out
  base::RandomFill(seed.span());
  // The key pair is made before the seed is stored, so the store never holds a seed whose key
  // could not be installed.
  auto key = crypto::Ed25519Key::FromSeed(seed.span());
  if (!key) return base::Errorf("identity: reset: generate key: %w", key.error());
  if (base::Error err = ks_->Save(kDeviceKeyName, seed.span())) {
    return base::Errorf("identity: reset: store key: %w", err);
  }
  std::unique_lock lock(mu_);
  pub_ = key->Public();
  priv_ = std::move(*key);
  return {};
}

base::Result<std::shared_ptr<PinStore>> Device::Pins() {
  std::lock_guard lock(pinsMu_);
  return openPins(*this, pins_);
}

base::Result<std::unique_ptr<TrustStore>> Device::Trust() const { return openTrust(*this); }

HeadStore Device::TransparencyHeads(std::string_view server) const {
  return openHeads(*this, server);
}

}  // namespace kestrova::identity
