#include "signalclient/peer.h"

#include <algorithm>

#include "base/format.h"
#include "kep/codes.h"
#include "kep/id.h"

namespace kestrova::signalclient {

base::Result<std::shared_ptr<Peer>> newPeer(std::string_view id, crypto::ByteView key,
                                            bool revocationUnknown) {
  if (!kep::ValidID(id)) return base::Fail(base::Errorf("peer %q: %w", id, kep::ErrInvalidID));
  if (key.size() != 32) return base::Fail(base::Errorf("peer %s key: %w", id, kep::ErrInvalidKey));
  auto p = std::make_shared<Peer>();
  p->ID = std::string(id);
  std::copy(key.begin(), key.end(), p->Key.begin());
  p->RevocationUnknown = revocationUnknown;
  return p;
}

}  // namespace kestrova::signalclient
