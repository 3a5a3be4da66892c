// The clipboard channel "ke.clipboard": one JSON text message per data-channel message, of the
// single type "clipboard.text". A clipboard text of up to 1 MiB is cut into numbered parts that
// each fit one message; the receiver joins the parts of one sequence number back into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/control.h"

namespace kestrova::kep {

inline constexpr std::string_view kClipboardTextType = "clipboard.text";
inline constexpr size_t kClipboardMaxText = 1048576;           // bytes of clipboard text
inline constexpr size_t kClipboardPartBudget = 61440;          // escaped bytes of text per part
inline constexpr int64_t kClipboardMaxParts = 65536;           // parts per sequence
inline constexpr size_t kClipboardMaxMessage = 65536;          // bytes per channel message
inline constexpr int64_t kClipboardMaxSeq = 9007199254740991;  // 2^53-1

// One part of a clipboard text.
struct ClipboardText {
  int64_t seq = 0;    // sequence number of the text, 0 … 2^53-1
  int64_t part = 0;   // index of this part, 0 … parts-1
  int64_t parts = 0;  // number of parts of the sequence, 1 … 65536
  std::string text;   // this part's slice of the text: valid UTF-8, at most 1 MiB

  // Checks the ranges and the text; the error wraps ErrBadMessage or ErrMessageTooLarge.
  base::Error validate() const;

  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

// The number of bytes the character r takes inside a JSON string written by appendJSONString;
// -1 for surrogates and values above U+10FFFF, which valid UTF-8 never yields.
int escapedLen(char32_t r);

// Cuts text into parts of at most 61440 escaped bytes, only on character boundaries; the
// empty text gives one empty part. Refuses a text over 1 MiB, invalid UTF-8 and a sequence
// number outside 0 … 2^53-1.
base::Result<std::vector<ClipboardText>> SplitClipboardText(int64_t seq, std::string_view text);

// The message of one part: {"t":"clipboard.text","seq":…,"part":…,"parts":…,"text":…}.
base::Result<std::string> MarshalClipboard(const ClipboardText& part);

// Reads one channel message. Every error carries a ControlError (never a request id).
base::Result<ClipboardText> ParseClipboard(std::string_view data);

// The receiving state of one session. Not locked: the single task that receives
// "ke.clipboard" messages owns it.
class ClipboardAssembler {
 public:
  // Takes the next part. Returns the whole text when the part completes its sequence, nothing
  // while parts are still missing, or an error (which never leaves a part of a failed text
  // deliverable). A higher sequence number starts over, dropping an unfinished one silently.
  base::Result<std::optional<std::string>> Add(const ClipboardText& part);
  // Back to the initial state: nothing started, any sequence number accepted.
  void Reset();

 private:
  void Close();

  bool started_ = false;
  int64_t seq_ = 0;
  int64_t parts_ = 0;
  int64_t next_ = 0;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace kestrova::kep
