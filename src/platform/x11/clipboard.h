// The X11 CLIPBOARD selection as plain UTF-8 text, served from a thread of its own. X11 keeps
// the data with the selection owner, so while we own the selection this thread answers every
// other client's requests (large texts in increments); it also counts ownership changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::x11 {

extern const base::Error ErrSelectionBusy;    // "x11: the clipboard owner does not answer"
extern const base::Error ErrClipboardClosed;  // "x11: clipboard closed"
extern const base::Error ErrClipboardLarge;   // "x11: clipboard text too large"

// The most UTF-8 bytes a read returns.
inline constexpr size_t kClipboardMaxText = 1048576;

struct ClipboardText {
  std::string text;
  bool present = false;
};

// Safe for concurrent use: every call is carried out on the clipboard thread, one at a time.
class Clipboard {
 public:
  // Opens its own connection to the display and starts the thread.
  static base::Result<std::unique_ptr<Clipboard>> Open(const std::string& display = "");
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The clipboard's text: UTF8_STRING (STRING as a fall-back), cut at the first NUL, invalid
  // sequences replaced by U+FFFD. Not present when the clipboard is empty, holds no text, or
  // its owner marked it secret. An owner that does not answer gives ErrSelectionBusy.
  base::Result<ClipboardText> Read();
  // Takes the selection and serves text to other clients until someone else takes it; moves
  // the counter when it took the selection.
  base::Error Write(std::string_view text);
  // Counts selection ownership changes, our own included. Our own write moves the counter
  // before Write returns, exactly once; the server's later notice of it does not move it again,
  // so a counter read right after a write already includes that write.
  base::Result<uint32_t> Sequence();
  // Stops the thread; later calls fail with ErrClipboardClosed. Idempotent.
  void Close();

  struct State;

 private:
  explicit Clipboard(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kestrova::x11
