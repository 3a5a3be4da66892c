// The binary input channel "ke.input": one channel message holds 1 to 1024 bytes of events
// back to back, each starting with its type byte; multi-byte integers are little-endian.
// DecodeInput yields all events of a message in order or refuses the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::kep {

// The type byte of an event.
enum class InputType : uint8_t {
  MouseMove = 1,     // 6 bytes: monitor u8, x u16, y u16
  MouseButton = 2,   // 3 bytes: button u8, down u8 (0 or 1)
  Wheel = 3,         // 5 bytes: dx i16, dy i16
  Key = 4,           // 4 bytes: usage u16, flags u8
  Text = 5,          // 3 + n bytes: n u16 (0..512), n bytes of UTF-8
  ReleaseAll = 6,    // 1 byte
  Touch = 7,         // 7 bytes: action u8, pointer u8, x u16, y u16
  SystemAction = 8,  // 2 bytes: action u8
};

inline constexpr size_t kInputMaxMessage = 1024;  // bytes per channel message
inline constexpr size_t kInputMaxText = 512;      // bytes of UTF-8 per Text event
inline constexpr uint8_t kMaxMouseButton = 4;     // 0 left, 1 right, 2 middle, 3/4 extra
inline constexpr uint8_t kMaxTouchAction = 3;     // 0 down, 1 move, 2 up, 3 cancel
inline constexpr uint8_t kMaxTouchPointer = 9;
inline constexpr uint8_t kMinSystemAction = 1;
inline constexpr uint8_t kMaxSystemAction = 7;
inline constexpr uint8_t kSystemActionLockScreen = 7;
// Key flags: bit 0 down (clear = up); bit 1 auto-repeat, meaningful only with bit 0; the
// other bits are reserved and must be zero.
inline constexpr uint8_t kKeyFlagDown = 0x01;
inline constexpr uint8_t kKeyFlagRepeat = 0x02;
inline constexpr uint8_t kKeyFlagsReserved = 0xFC;

// One decoded event. Fields that its type does not use stay zero.
struct InputEvent {
  InputType type{};
  uint8_t monitor = 0;  // MouseMove: index into the host's "screen.info" monitors
  uint16_t x = 0;       // MouseMove, Touch: 0..65535 from the left edge to the right edge
  uint16_t y = 0;       // MouseMove, Touch: 0..65535 from the top edge to the bottom edge
  uint8_t button = 0;   // MouseButton
  bool down = false;    // MouseButton
  int16_t dx = 0;       // Wheel: horizontal amount
  int16_t dy = 0;       // Wheel: vertical amount
  uint16_t usage = 0;   // Key: page-7 HID usage
  uint8_t flags = 0;    // Key
  std::string text;     // Text: its own copy of the bytes
  uint8_t action = 0;   // Touch, SystemAction
  uint8_t pointer = 0;  // Touch: contact 0..9

  // Checks the ranges of the event; the error wraps ErrBadInput or ErrUnknownInput.
  base::Error validate() const;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Decodes one "ke.input" channel message. On error nothing of the message may be acted on;
// the error chain holds exactly one of ErrMessageTooLarge, ErrUnknownInput or ErrBadInput.
base::Result<std::vector<InputEvent>> DecodeInput(std::span<const uint8_t> data);

}  // namespace kestrova::kep
