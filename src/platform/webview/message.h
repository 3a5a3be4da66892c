// The messages a page sends to the program, and the replies it gets.
//
// A page's client posts one JSON object per request; the member "t" says what it is:
//   {"t":"call","name":"<full method name>","args":[...]}
//   {"t":"storage.snapshot"}
//   {"t":"storage.set","key":"k","value":"v"}
//   {"t":"storage.remove","key":"k"}
//   {"t":"storage.clear"}
//   {"t":"drag"}                      (the page starts moving its frameless window)
//   {"t":"window","op":"minimise"}    (its own title bar: "minimise", "maximise" (toggles
//                                      between maximised and normal) or "close")
// Every request is answered with {"ok":true,"result":<JSON>} or {"ok":false,"error":<JSON>},
// where the error is the error's text as a JSON string unless the service marshals errors.
// Page events arrive as a DOM CustomEvent named kEventName whose detail is
// {"name":"<event>","data":<JSON>}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::webview {

inline const base::Error ErrBadMessage = base::Error::New("webview: bad message from page");

inline constexpr std::string_view kEventName = "kestrova:event";
// The page event that carries a storage change to every window: {"key":..,"value":..} with
// null for a removed key; {"key":null,"value":null} after a clear. The window whose page made
// the change gets it too, marked "own":true, in the same order among the others' changes (a
// browser tells only the other pages; the client hides the echo from its listeners).
inline constexpr std::string_view kStorageEvent = "storage:change";

// Where a window of the GTK shell tells its page whether the window has the input focus: the
// document's root element carries data-window-focus="in" or "out", set from the toolkit's own
// focus events (the page engine's own focus state has been seen to stay false in a focused
// window). Absent in other windows.
inline constexpr std::string_view kWindowFocusAttribute = "data-window-focus";
// Where a window of the GTK shell tells its page whether the window is maximised, so that its
// own title bar offers to restore it: "maximised" or "normal" on the document's root element,
// from the toolkit's window-state events. Absent in other windows.
inline constexpr std::string_view kWindowStateAttribute = "data-window-state";

// Larger messages are refused unread; a full storage value fits with room to spare.
inline constexpr size_t kMaxMessageBytes = 12 << 20;
inline constexpr size_t kMaxNameBytes = 512;

enum class MessageKind : uint8_t {
  kCall,
  kStorageSnapshot,
  kStorageSet,
  kStorageRemove,
  kStorageClear,
  kDrag,
  kWindow,
};

// What a page asks of its own window: a move with the pointer, or a button of its title bar.
enum class WindowOp : uint8_t { kDrag, kMinimise, kToggleMaximise, kClose };

struct Message {
  MessageKind kind = MessageKind::kCall;
  // kCall: the full method name and the arguments as compact JSON (an array).
  std::string name;
  std::string args;
  // Storage requests.
  std::string key;
  std::string value;
  // kDrag and kWindow.
  WindowOp op = WindowOp::kDrag;
};

// Reads one page message. Everything the page sends is outside input: unknown kinds, missing
// or mistyped members, oversized input and names with control characters fail with
// ErrBadMessage (wrapped with the reason).
base::Result<Message> ParseMessage(std::string_view json);

std::string ReplyOK(std::string_view result_json);
// An error reply whose error is the text as a JSON string.
std::string ReplyErrorText(std::string_view text);
// An error reply carrying already encoded JSON; invalid JSON is sent as a string instead.
std::string ReplyErrorJSON(std::string_view json);

// The script that delivers a page event (evaluated in the page).
std::string EventScript(std::string_view event, std::string_view payload_json);

}  // namespace kestrova::webview
