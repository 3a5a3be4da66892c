#include "kep/sas.h"

#include "base/format.h"
#include "kep/codes.h"
#include "kep/labels.h"

namespace kestrova::kep {

base::Result<std::string> SAS(const SessionID& sid, crypto::ByteView hostKey,
                              crypto::ByteView viewerKey) {
  constexpr size_t kKeySize = 32;
  if (hostKey.size() != kKeySize || viewerKey.size() != kKeySize) {
    return base::Fail(base::Errorf("SAS: host key %d bytes, viewer key %d bytes, want %d: %w",
                                   hostKey.size(), viewerKey.size(), kKeySize, ErrInvalidKey));
  }
  crypto::Sha256Hasher h;
  h.Update(crypto::AsBytes(kLabelSAS));
  h.Update(sid);
  h.Update(hostKey);
  h.Update(viewerKey);
  const auto d = h.Finish();
  const uint32_t v =
      ((uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]}) %
      1000000;
  return base::Sprintf("%03d %03d", v / 1000, v % 1000);
}

}  // namespace kestrova::kep
