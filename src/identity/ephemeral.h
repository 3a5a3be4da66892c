// Temporary (ephemeral) devices: the process-wide request for one at the first enrolment, and
// the check whether a kept directory holds a temporary identity that has ended.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::identity {

// An ephemeral certificate counts as ended this long before its NotAfter.
inline constexpr base::Duration kEphemeralEndMargin = base::seconds(60);

// Makes a first enrolment of this process ask for an ephemeral device (a support run whose
// data is wiped at exit). Never undone.
void UseEphemeralEnrollment();
// Whether UseEphemeralEnrollment was called.
bool ephemeralEnrollment();

// Whether dir's "cert.json" holds an ephemeral certificate that has ended at now (now is not
// earlier than the leaf's NotAfter minus 60 s), without opening the identity or checking the
// chain. A missing file or a certificate that is not ephemeral gives false. A file that cannot
// be read fails with "identity: read cert.json: %w"; one that cannot be decoded, has no chain or
// whose leaf cannot be parsed fails wrapping ErrCorrupt.
base::Result<bool> StoredEphemeralExpired(const std::filesystem::path& dir, base::Time now);

}  // namespace kestrova::identity
