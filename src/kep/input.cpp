#include "kep/input.h"

#include "base/format.h"
#include "base/utf8.h"
#include "kep/codes.h"

namespace kestrova::kep {
namespace {

uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

int16_t I16(std::span<const uint8_t> b, size_t at) { return static_cast<int16_t>(U16(b, at)); }

// The fixed size of an event, type byte included; 0 for Text (sized by its length field) and
// for unknown types.
size_t FixedSize(uint8_t type) {
  switch (static_cast<InputType>(type)) {
    case InputType::MouseMove:
      return 6;
    case InputType::MouseButton:
      return 3;
    case InputType::Wheel:
      return 5;
    case InputType::Key:
      return 4;
    case InputType::ReleaseAll:
      return 1;
    case InputType::Touch:
      return 7;
    case InputType::SystemAction:
      return 2;
    case InputType::Text:
      break;
  }
  return 0;
}

}  // namespace

base::Error InputEvent::validate() const {
  switch (type) {
    case InputType::MouseButton:
      if (button > kMaxMouseButton) {
        return base::Errorf("mouse button %d above %d: %w", button, kMaxMouseButton, ErrBadInput);
      }
      return {};
    case InputType::Key:
      if (flags & kKeyFlagsReserved) {
        return base::Errorf("key flags %#02x have reserved bits set: %w", flags, ErrBadInput);
      }
      return {};
    case InputType::Text:
      if (text.size() > kInputMaxText) {
        return base::Errorf("text is %d bytes, limit %d: %w", text.size(), kInputMaxText,
                            ErrBadInput);
      }
      if (!base::ValidUTF8(text)) return base::Errorf("text is not valid UTF-8: %w", ErrBadInput);
      return {};
    case InputType::Touch:
      if (action > kMaxTouchAction) {
        return base::Errorf("touch action %d above %d: %w", action, kMaxTouchAction, ErrBadInput);
      }
      if (pointer > kMaxTouchPointer) {
        return base::Errorf("touch pointer %d above %d: %w", pointer, kMaxTouchPointer,
                            ErrBadInput);
      }
      return {};
    case InputType::SystemAction:
      if (action < kMinSystemAction || action > kMaxSystemAction) {
        return base::Errorf("system action %d outside [%d, %d]: %w", action, kMinSystemAction,
                            kMaxSystemAction, ErrBadInput);
      }
      return {};
    case InputType::MouseMove:
    case InputType::Wheel:
    case InputType::ReleaseAll:
      return {};
  }
  return base::Errorf("event type %#02x: %w", static_cast<uint8_t>(type), ErrUnknownInput);
}

base::Result<std::vector<InputEvent>> DecodeInput(std::span<const uint8_t> data) {
  if (data.size() > kInputMaxMessage) {
    return base::Fail(base::Errorf("decode ke.input: %d bytes, limit %d: %w", data.size(),
                                   kInputMaxMessage, ErrMessageTooLarge));
  }
  if (data.empty()) {
    return base::Fail(base::Errorf("decode ke.input: empty message: %w", ErrBadInput));
  }
  std::vector<InputEvent> events;
  size_t off = 0;
  while (off < data.size()) {
    const uint8_t type = data[off];
    const size_t have = data.size() - off;
    if (type < 1 || type > 8) {
      return base::Fail(base::Errorf("decode ke.input: event type %#02x at offset %d: %w", type,
                                     off, ErrUnknownInput));
    }
    size_t size = FixedSize(type);
    if (static_cast<InputType>(type) == InputType::Text) {
      if (have < 3) {
        return base::Fail(base::Errorf("decode ke.input: truncated Text header at offset %d: %w",
                                       off, ErrBadInput));
      }
      const size_t n = U16(data, off + 1);
      if (n > kInputMaxText) {
        return base::Fail(base::Errorf("decode ke.input: Text.len %d above %d at offset %d: %w", n,
                                       kInputMaxText, off, ErrBadInput));
      }
      size = 3 + n;
    }
    if (have < size) {
      return base::Fail(
          base::Errorf("decode ke.input: truncated event %#02x at offset %d: need %d bytes, have "
                       "%d: %w",
                       type, off, size, have, ErrBadInput));
    }
    std::span<const uint8_t> b = data.subspan(off, size);
    InputEvent ev;
    ev.type = static_cast<InputType>(type);
    switch (ev.type) {
      case InputType::MouseMove:
        ev.monitor = b[1];
        ev.x = U16(b, 2);
        ev.y = U16(b, 4);
        break;
      case InputType::MouseButton:
        if (b[2] > 1) {
          return base::Fail(base::Errorf("decode ke.input: MouseButton.down %d at offset %d: %w",
                                         b[2], off, ErrBadInput));
        }
        ev.button = b[1];
        ev.down = b[2] == 1;
        break;
      case InputType::Wheel:
        ev.dx = I16(b, 1);
        ev.dy = I16(b, 3);
        break;
      case InputType::Key:
        ev.usage = U16(b, 1);
        ev.flags = b[3];
        break;
      case InputType::Text:
        ev.text.assign(reinterpret_cast<const char*>(b.data()) + 3, size - 3);
        break;
      case InputType::ReleaseAll:
        break;
      case InputType::Touch:
        ev.action = b[1];
        ev.pointer = b[2];
        ev.x = U16(b, 3);
        ev.y = U16(b, 5);
        break;
      case InputType::SystemAction:
        ev.action = b[1];
        break;
    }
    if (base::Error err = ev.validate()) {
      return base::Fail(base::Errorf("decode ke.input: offset %d: %w", off, err));
    }
    events.push_back(std::move(ev));
    off += size;
  }
  return events;
}

}  // namespace kestrova::kep
