#include "signalclient/errors.h"

#include "base/format.h"

namespace kestrova::signalclient {

std::string ServerError::Error() const {
  return base::Sprintf("signalclient: server error %s (fatal %t): %s", Code.String(), Fatal,
                       Message);
}
std::string RejectedError::Error() const {
  return "signalclient: session rejected: " + Reason.String();
}
std::string CanceledError::Error() const {
  return "signalclient: session canceled by the viewer: " + Reason.String();
}
std::string EndedError::Error() const {
  return base::Sprintf("signalclient: session ended %s: %s", Remote ? "by the partner" : "locally",
                       Reason.String());
}
std::string RelayFailError::Error() const { return "signalclient: relay failed: " + Code.String(); }

base::Error NewServerError(ServerError e) {
  std::string text = e.Error();
  return base::Error::Typed(std::move(text), std::move(e));
}
base::Error NewRejectedError(RejectedError e) {
  std::string text = e.Error();
  return base::Error::Typed(std::move(text), std::move(e));
}
base::Error NewCanceledError(CanceledError e) {
  std::string text = e.Error();
  return base::Error::Typed(std::move(text), std::move(e));
}
base::Error NewEndedError(EndedError e) {
  std::string text = e.Error();
  return base::Error::Typed(std::move(text), std::move(e));
}
base::Error NewRelayFailError(RelayFailError e) {
  std::string text = e.Error();
  std::vector<base::Error> causes;
  // The one typed error that matches a sentinel: callers ask Is(err, ErrPartnerOffline).
  if (e.Code == kep::CodeOffline) causes.push_back(ErrPartnerOffline);
  return base::Error::Typed(std::move(text), std::move(e), std::move(causes));
}

}  // namespace kestrova::signalclient
