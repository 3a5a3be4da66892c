#include "kep/codes.h"

#include <algorithm>

namespace kestrova::kep {

namespace {

template <class T, size_t N>
bool In(const std::array<T, N>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool Code::Valid() const { return In(kAllCodes, *this); }

bool ValidRelayFailCode(const Code& c) { return In(kRelayFailCodes, c); }

bool RelayFailReason::Valid() const {
  return *this == RelayFailRateLimited || *this == RelayFailRateLimitedNewID;
}

bool RejectReason::Valid() const {
  static const std::array<RejectReason, 11> all = {
      RejectBusy,
      RejectDenied,
      RejectPaused,
      RejectBlocked,
      RejectTimeout,
      RejectViewOnly,
      RejectKeyChanged,
      RejectCertInvalid,
      RejectCertRevoked,
      RejectRateLimited,
      RejectUnsupportedVersion,
  };
  return In(all, *this);
}

bool CancelReason::Valid() const { return *this == CancelUser || *this == CancelTimeout; }

bool EndReason::Valid() const {
  static const std::array<EndReason, 5> all = {EndUser, EndError, EndRevoked, EndTimeout,
                                               EndHostClosed};
  return In(all, *this);
}

bool Cap::Valid() const { return In(kAllCaps, *this); }

bool Cap::PerItem() const {
  return *this == CapFsBrowse || *this == CapFileDownload || *this == CapFileUpload;
}

Code ErrorCode(const base::Error& err) {
  using base::Is;
  if (!err) return Code();
  // The order matters: a chain may hold several sentinels and the most specific one wins.
  if (Is(err, ErrKeyChanged)) return CodeKeyChanged;
  if (Is(err, ErrCertRevoked)) return CodeCertRevoked;
  if (Is(err, ErrSenderKeyMismatch) || Is(err, ErrCertInvalid)) return CodeCertInvalid;
  if (Is(err, ErrBadSignature)) return CodeBadSignature;
  if (Is(err, ErrReplay)) return CodeReplay;
  if (Is(err, ErrBusy)) return CodeBusy;
  if (Is(err, ErrEnvelopeTooLarge) || Is(err, ErrMessageTooLarge)) return CodeTooLarge;
  if (Is(err, ErrBadEnvelope) || Is(err, ErrWrongRecipient)) return CodeBadEnvelope;
  if (Is(err, ErrUnknownType)) return CodeUnsupported;
  for (const base::Error* s :
       {&ErrBadMessage, &ErrUnknownInput, &ErrBadInput, &ErrInvalidJSON, &ErrBadFingerprint,
        &ErrInvalidID, &ErrInvalidB64u, &ErrInvalidKey}) {
    if (Is(err, *s)) return CodeBadRequest;
  }
  return CodeInternal;
}

}  // namespace kestrova::kep
