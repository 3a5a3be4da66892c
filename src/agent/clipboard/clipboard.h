// The host's access to the desktop clipboard during a session: plain Unicode text only, at
// most 1 MiB of UTF-8 each way, and only while the session holds a valid consent grant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::clipboard {

extern const base::Error ErrNoGrant;               // "clipboard: no valid grant"
extern const base::Error ErrTooLarge;              // "clipboard: text exceeds 1 MiB"
extern const base::Error ErrNotUTF8;               // "clipboard: text is not valid UTF-8"
extern const base::Error ErrBusy;                  // "clipboard: held by another application"
extern const base::Error ErrClipboardClosed;       // "clipboard: closed"
extern const base::Error ErrClipboardUnsupported;  // "clipboard: not supported on this platform"

inline constexpr size_t kMaxText = 1048576;

inline constexpr std::string_view kCapRead = "clipboard.read";
inline constexpr std::string_view kCapWrite = "clipboard.write";

// What the executor needs of a consent grant. The consent engine's grant satisfies it; it is
// declared here so that the clipboard does not depend on the engine.
class Grant {
 public:
  virtual ~Grant() = default;
  // True while the grant has not been revoked. No side effect.
  virtual bool Valid() const = 0;
  // True when the grant's capability is exactly cap. No side effect.
  virtual bool Allows(std::string_view cap) const = 0;
};

struct Text {
  std::string text;
  // False, with no error, when the clipboard holds no text we may give out.
  bool present = false;
};

// The platform clipboard. Implementations are safe for concurrent use.
class OS {
 public:
  virtual ~OS() = default;
  // A number that changes whenever the clipboard content changes.
  virtual base::Result<uint32_t> Sequence() = 0;
  virtual base::Result<Text> ReadText() = 0;
  // Replaces the clipboard content with text.
  virtual base::Error WriteText(std::string_view text) = 0;
  // Stops the clipboard thread; later calls fail with ErrClipboardClosed. Idempotent.
  virtual base::Error Close() = 0;
};

// Starts the clipboard thread on the desktop's display and returns once it is ready. Fails
// with an error wrapping ErrClipboardUnsupported when no display is available.
base::Result<std::shared_ptr<OS>> NewOS();

// Lets a session read or write the clipboard under its grants. Holds no state of its own.
class Executor {
 public:
  explicit Executor(std::shared_ptr<OS> os) : os_(std::move(os)) {}

  // Needs a valid "clipboard.read" grant (else ErrNoGrant without touching the clipboard). The
  // grant is checked again after the read: a revocation meanwhile drops the text.
  base::Result<Text> Read(const Grant& grant);
  // Needs a valid "clipboard.write" grant and at most 1 MiB of valid UTF-8.
  base::Error Write(const Grant& grant, std::string_view text);
  // Needs no grant.
  base::Result<uint32_t> Sequence();
  base::Error Close();

 private:
  std::shared_ptr<OS> os_;
};

}  // namespace kestrova::clipboard
