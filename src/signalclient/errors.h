// The errors of the signalling client: the sentinels callers compare through the wrap chain,
// and the typed errors they take out of it with base::As.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "kep/codes.h"

namespace kestrova::signalclient {

inline const base::Error ErrClosed = base::Error::New("signalclient: client closed");
inline const base::Error ErrDisconnected = base::Error::New("signalclient: disconnected");
inline const base::Error ErrPartnerOffline = base::Error::New("signalclient: partner offline");
inline const base::Error ErrNotHost = base::Error::New("signalclient: partner is not a host");
inline const base::Error ErrTimeout = base::Error::New("signalclient: timeout");
inline const base::Error ErrSessionEnded = base::Error::New("signalclient: session ended");
inline const base::Error ErrHandshakeFailed = base::Error::New("signalclient: handshake failed");
inline const base::Error ErrNotAllowed =
    base::Error::New("signalclient: operation not allowed in this state");
inline const base::Error ErrProxyRefused =
    base::Error::New("signalclient: proxy refused the connection");
inline const base::Error ErrProxyHeadTooLarge =
    base::Error::New("signalclient: proxy answer head too large");
inline const base::Error ErrNotInLog =
    base::Error::New("signalclient: certificate not in the transparency log");
// A message that was to go out on the current connection found none (reply does not wait).
inline const base::Error ErrNotSent = base::Error::New("signalclient: not sent: no connection");

// An "error" message of the service.
struct ServerError {
  kep::Code Code;
  std::string Message;
  bool Fatal = false;
  std::string Error() const;
};
// The host refused a viewer's request.
struct RejectedError {
  kep::RejectReason Reason;
  std::string Error() const;
};
// The viewer canceled a request.
struct CanceledError {
  kep::CancelReason Reason;
  std::string Error() const;
};
// A session ended, by the partner (Remote) or locally.
struct EndedError {
  kep::EndReason Reason;
  bool Remote = false;
  std::string Error() const;
};
// The service could not relay a session's message. Matches ErrPartnerOffline through the wrap
// chain exactly when its code is "offline".
struct RelayFailError {
  kep::Code Code;
  kep::RelayFailReason Reason;
  base::Duration RetryAfter{};
  std::string Error() const;
};

// Error values carrying the records above (found with base::As<T>).
base::Error NewServerError(ServerError e);
base::Error NewRejectedError(RejectedError e);
base::Error NewCanceledError(CanceledError e);
base::Error NewEndedError(EndedError e);
base::Error NewRelayFailError(RelayFailError e);

}  // namespace kestrova::signalclient
