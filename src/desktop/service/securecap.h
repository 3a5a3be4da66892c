// The secure-desktop path seen as an ordinary screen source and input sink: thin views on a
// service Client, so that the desktop host can swap them in under a running video pipeline
// and input gate while the local computer shows its secure desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/capture/capture.h"
#include "agent/capture/rect.h"
#include "agent/input/input.h"
#include "base/clock.h"
#include "base/time.h"
#include "desktop/service/client.h"

namespace kestrova::service {

// May the secure path still be used (asked before starting and before every frame).
using AllowedFunc = std::function<bool()>;
// The rectangle, in virtual-desktop pixels, of the session's monitor i, or nothing.
using RectOfFunc = std::function<std::optional<capture::Rect>(int i)>;

// How long Start waits for the service's answer to a secure-desktop request.
inline constexpr base::Duration kSecureStartTimeout = base::seconds(5);
// The picture shown while the owner has not approved: #2A2F3A, 1280 x 720 unless the
// session's monitor has a usable size.
inline constexpr uint8_t kPlaceholderB = 58, kPlaceholderG = 47, kPlaceholderR = 42;
inline constexpr int kPlaceholderW = 1280, kPlaceholderH = 720;

// A capturer on c. Start begins a secure-desktop episode (arms the service and asks for the
// helper) and succeeds once the helper runs on the secure desktop; Next yields one placeholder
// picture until the local owner approves (again after the approval expires), then the
// pictures the helper streams; Stop ends the episode. Every way the episode cannot go on is
// reported as capture::ErrDesktopSwitched. Driven by one task at a time; the Client must be
// shared because the capturer may outlive the link's hold on it.
std::unique_ptr<capture::Capturer> SecureCapturer(std::shared_ptr<Client> c, AllowedFunc allowed,
                                                  RectOfFunc rectOf,
                                                  base::Duration startTimeout = kSecureStartTimeout,
                                                  base::Clock& clock = base::SystemClock());

// An injector that sends each checked event as one Input message. It does not look at the
// owner's approval: the service drops input until then. Send errors: ErrClosed, "service
// pipe: %w".
std::unique_ptr<input::Injector> SecureInjector(std::shared_ptr<Client> c);

}  // namespace kestrova::service
