#include "agent/capture/windows/dxgi/hresult.h"

#include "base/format.h"

namespace kestrova::dxgi {

namespace {

struct HRESULTCode {
  HRESULT value;
};

const char* Name(HRESULT r) {
  switch (r) {
    case S_OK:
      return "S_OK";
    case E_ACCESSDENIED:
      return "E_ACCESSDENIED";
    case E_INVALIDARG:
      return "E_INVALIDARG";
    case E_NOINTERFACE:
      return "E_NOINTERFACE";
    case DXGI_ERROR_INVALID_CALL:
      return "DXGI_ERROR_INVALID_CALL";
    case DXGI_ERROR_NOT_FOUND:
      return "DXGI_ERROR_NOT_FOUND";
    case DXGI_ERROR_MORE_DATA:
      return "DXGI_ERROR_MORE_DATA";
    case DXGI_ERROR_UNSUPPORTED:
      return "DXGI_ERROR_UNSUPPORTED";
    case DXGI_ERROR_DEVICE_REMOVED:
      return "DXGI_ERROR_DEVICE_REMOVED";
    case DXGI_ERROR_DEVICE_RESET:
      return "DXGI_ERROR_DEVICE_RESET";
    case DXGI_ERROR_WAS_STILL_DRAWING:
      return "DXGI_ERROR_WAS_STILL_DRAWING";
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:
      return "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE";
    case DXGI_ERROR_MODE_CHANGE_IN_PROGRESS:
      return "DXGI_ERROR_MODE_CHANGE_IN_PROGRESS";
    case DXGI_ERROR_ACCESS_LOST:
      return "DXGI_ERROR_ACCESS_LOST";
    case DXGI_ERROR_WAIT_TIMEOUT:
      return "DXGI_ERROR_WAIT_TIMEOUT";
    case DXGI_ERROR_SESSION_DISCONNECTED:
      return "DXGI_ERROR_SESSION_DISCONNECTED";
    default:
      return nullptr;
  }
}

bool Matches(const base::Error& err, HRESULT r) {
  if (!err) return false;
  if (const auto* c = err.Payload<HRESULTCode>(); c && c->value == r) return true;
  for (const auto& cause : err.Causes()) {
    if (Matches(cause, r)) return true;
  }
  return false;
}

}  // namespace

std::string HRESULTText(HRESULT r) {
  if (const char* n = Name(r)) return base::Sprintf("%s (0x%08X)", n, r);
  return base::Sprintf("HRESULT 0x%08X", r);
}

base::Error HRESULTError(HRESULT r) { return base::Error::Typed(HRESULTText(r), HRESULTCode{r}); }

bool MatchesHRESULT(const base::Error& err, HRESULT r) { return Matches(err, r); }

base::Error mapHRESULT(const std::string& op, HRESULT r) {
  if (deviceLost(r))
    return base::Errorf("dxgi: %s: %w: %w", op, capture::ErrDeviceLost, HRESULTError(r));
  if (r == E_ACCESSDENIED) {
    return base::Errorf("dxgi: %s: %w: %w", op, capture::ErrDesktopSwitched, HRESULTError(r));
  }
  return base::Errorf("dxgi: %s: %w", op, HRESULTError(r));
}

}  // namespace kestrova::dxgi
