#include "signalclient/peer.h"

#include <algorithm>

#include "base/format.h"
#include "kep/codes.h"
#include "kep/fingerprint.h"
#include "kep/id.h"
#include "signalclient/config.h"

namespace kestrova::signalclient {

std::pair<bool, bool> Peer::Revocation() const {
  if (!recheck) return {false, RevocationUnknown};
  return recheck();
}

base::Result<std::shared_ptr<Peer>> newPeer(std::string_view id, crypto::ByteView key,
                                            bool revocationUnknown, const Pins* pins) {
  if (!kep::ValidID(id)) return base::Fail(base::Errorf("peer %q: %w", id, kep::ErrInvalidID));
  if (key.size() != 32) return base::Fail(base::Errorf("peer %s key: %w", id, kep::ErrInvalidKey));
  auto fp = kep::Fingerprint(key);
  if (!fp) return base::Fail(fp.error());
  PinState pin = PinNone;
  if (pins != nullptr) {
    auto pinned = pins->Pinned(id);
    if (!pinned) return base::Fail(base::Errorf("TOFU pin of %s: %w", id, pinned.error()));
    if (pinned->has_value()) {
      const crypto::Bytes& k = **pinned;
      // The lengths are no secret; the bytes are compared in constant time.
      pin = k.size() == key.size() && crypto::ConstantTimeEqual(k, key) ? PinMatch : PinChanged;
    }
  }
  auto p = std::make_shared<Peer>();
  p->ID = std::string(id);
  std::copy(key.begin(), key.end(), p->Key.begin());
  p->Fingerprint = std::move(*fp);
  p->Pin = pin;
  p->RevocationUnknown = revocationUnknown;
  return p;
}

}  // namespace kestrova::signalclient
