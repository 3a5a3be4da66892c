// Results of duplication calls as error values, and the package's sentinels.
#pragma once

#include <cstdint>
#include <string>

#include "agent/capture/capture.h"
#include "base/error.h"

namespace kestrova::dxgi {

// A duplication call's result; negative (as a signed 32-bit number) means failure.
using HRESULT = uint32_t;

inline constexpr HRESULT S_OK = 0x00000000;
inline constexpr HRESULT E_ACCESSDENIED = 0x80070005;
inline constexpr HRESULT E_INVALIDARG = 0x80070057;
inline constexpr HRESULT E_NOINTERFACE = 0x80004002;
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = 0x887A0001;
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = 0x887A0002;
inline constexpr HRESULT DXGI_ERROR_MORE_DATA = 0x887A0003;
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = 0x887A0004;
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = 0x887A0005;
inline constexpr HRESULT DXGI_ERROR_DEVICE_RESET = 0x887A0007;
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = 0x887A000A;
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = 0x887A0022;
inline constexpr HRESULT DXGI_ERROR_MODE_CHANGE_IN_PROGRESS = 0x887A0025;
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = 0x887A0026;
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = 0x887A0027;
inline constexpr HRESULT DXGI_ERROR_SESSION_DISCONNECTED = 0x887A0028;

inline bool Failed(HRESULT r) { return static_cast<int32_t>(r) < 0; }

// "NAME (0x%08X)" for a known value, else "HRESULT 0x%08X".
std::string HRESULTText(HRESULT r);
// r as an error value; two such errors match (MatchesHRESULT) when their values are equal.
base::Error HRESULTError(HRESULT r);
// Whether err's cause tree holds the result r.
bool MatchesHRESULT(const base::Error& err, HRESULT r);

inline bool deviceLost(HRESULT r) {
  return r == DXGI_ERROR_DEVICE_REMOVED || r == DXGI_ERROR_DEVICE_RESET;
}

// A failed call as an error: device loss wraps capture::ErrDeviceLost, access denied
// capture::ErrDesktopSwitched.
base::Error mapHRESULT(const std::string& op, HRESULT r);

inline const base::Error ErrSurfaceNotBGRA8 =
    base::Error::New("desktop surface is not readable as BGRA8");
inline const base::Error ErrTextureSizeDiffers =
    base::Error::New("desktop texture size differs from the duplication mode");
inline const base::Error ErrRetryable = base::Error::New("dxgi: condition may clear after a retry");

}  // namespace kestrova::dxgi
