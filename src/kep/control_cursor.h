// The host's mouse pointer on "ke.control": "cursor.shape" carries the pointer image as a
// small PNG with its hot spot and a content-derived id, "cursor.pos" the position and
// visibility. Unlike every other byte string of the protocol, the PNG travels as canonical
// padded standard base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kep/control.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

inline constexpr size_t kMaxCursorPNG = 48000;      // bytes of PNG
inline constexpr size_t kMaxCursorPNGText = 64000;  // characters of base64
inline constexpr int64_t kMaxCursorSide = 256;      // pixels
inline constexpr int64_t kMaxCursorPosition = 16777216;

struct CtlCursorShape final : ControlMessage {
  static constexpr std::string_view kType = "cursor.shape";
  std::string id;  // CursorShapeID of the image, size and hot spot
  crypto::Bytes png;
  int64_t w = 0;
  int64_t h = 0;
  int64_t hot_x = 0;  // the image pixel at the pointer position
  int64_t hot_y = 0;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlCursorShape decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlCursorPos final : ControlMessage {
  static constexpr std::string_view kType = "cursor.pos";
  int64_t x = 0;  // pixels from the top-left corner of the monitor shown
  int64_t y = 0;
  bool visible = false;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlCursorPos decode(fieldDecoder& d, const jsonValue& obj);
};

// The id of a pointer image: the first 8 bytes, in lower-case hex, of SHA-256 over the PNG
// followed by the low 16 bits of w, h, hotX and hotY, each little-endian.
std::string CursorShapeID(crypto::ByteView png, int64_t w, int64_t h, int64_t hotX, int64_t hotY);

// 1..48000 bytes starting with the PNG signature and an IHDR chunk stating w x h. Only the
// first 24 bytes are examined.
base::Error checkCursorPNG(std::string_view context, crypto::ByteView png, int64_t w, int64_t h);

// The bytes of the "png" member: refuses more than 64000 characters, text the base64 decoder
// refuses and any text that is not exactly the canonical padded encoding of its bytes. The
// errors are bare problem texts for the field decoder.
base::Result<crypto::Bytes> decodeCursorPNG(std::string_view text);

// The decoder of "cursor.shape" and "cursor.pos"; null for another type.
std::unique_ptr<ControlMessage> decodeCursor(fieldDecoder& d, const jsonValue& obj,
                                             std::string_view type);

}  // namespace kestrova::kep
