#include "identity/ephemeral.h"

#include <atomic>
#include <string_view>

#include "base/format.h"
#include "fsutil/fsutil.h"
#include "identity/device.h"
#include "identity/files.h"
#include "kep/b64u.h"
#include "kep/cert.h"
#include "platform/crypto/crypto.h"

namespace kestrova::identity {

namespace {
std::atomic<bool> useEphemeral{false};
}  // namespace

void UseEphemeralEnrollment() { useEphemeral.store(true); }

bool ephemeralEnrollment() { return useEphemeral.load(); }

base::Result<bool> StoredEphemeralExpired(const std::filesystem::path& dir, base::Time now) {
  auto data = fsutil::ReadFileLimited(dir / kCertFile, kCertFileLimit);
  if (!data) {
    if (base::IsNotExist(data.error())) return false;
    return base::Fail(base::Errorf("identity: read %s: %w", kCertFile, data.error()));
  }
  auto file =
      decodeCertFile(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!file || file->chain.empty()) {
    return base::Fail(base::Errorf("identity: %s: %w", kCertFile, ErrCorrupt));
  }
  if (!file->ephemeral) return false;
  auto der = kep::DecodeB64u(file->chain[0]);
  if (!der) return base::Fail(base::Errorf("identity: %s: leaf: %w", kCertFile, ErrCorrupt));
  auto leaf = crypto::Certificate::ParseDER(*der);
  if (!leaf) return base::Fail(base::Errorf("identity: %s: leaf: %w", kCertFile, ErrCorrupt));
  const base::Time notAfter = certTime(leaf->NotAfterUnix().value_or(0));
  return now >= notAfter - kEphemeralEndMargin;
}

}  // namespace kestrova::identity
