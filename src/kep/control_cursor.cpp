#include "kep/control_cursor.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/format.h"

namespace kestrova::kep {

// ---- standard base64 ----

namespace {

base::Error corrupt(size_t offset) {
  return base::Errorf("illegal base64 data at input byte %d", offset);
}

// Padded standard base64, skipping carriage returns and line feeds anywhere and ignoring the
// unused low bits of the last character; the caller's canonical check refuses what this
// leniency lets through.
base::Result<crypto::Bytes> decodeStdBase64(std::string_view text) {
  crypto::Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> quad{};
  size_t n = 0;  // sextets held in quad
  size_t i = 0;
  auto skipBreaks = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  while (true) {
    skipBreaks();
    if (i == text.size()) break;
    const char c = text[i];
    if (c == '=') {
      // Padding completes a quantum that holds two or three characters.
      if (n < 2) return base::Fail(corrupt(i));
      ++i;
      if (n == 2) {
        skipBreaks();
        if (i == text.size() || text[i] != '=') return base::Fail(corrupt(i));
        ++i;
      }
      skipBreaks();
      if (i != text.size()) return base::Fail(corrupt(i));
      out.push_back(static_cast<uint8_t>(quad[0] << 2 | quad[1] >> 4));
      if (n == 3) out.push_back(static_cast<uint8_t>((quad[1] & 0xF) << 4 | quad[2] >> 2));
      return out;
    }
    const int v = crypto::StdBase64Value(c);
    if (v < 0) return base::Fail(corrupt(i));
    quad[n++] = v;
    ++i;
    if (n == 4) {
      out.push_back(static_cast<uint8_t>(quad[0] << 2 | quad[1] >> 4));
      out.push_back(static_cast<uint8_t>((quad[1] & 0xF) << 4 | quad[2] >> 2));
      out.push_back(static_cast<uint8_t>((quad[2] & 0x3) << 6 | quad[3]));
      n = 0;
    }
  }
  // A padded encoding never ends inside a quantum.
  if (n != 0) return base::Fail(corrupt(text.size()));
  return out;
}

void putLE16(crypto::Bytes& b, int64_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

uint32_t readBE32(crypto::ByteView b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}

}  // namespace

base::Result<crypto::Bytes> decodeCursorPNG(std::string_view text) {
  if (text.size() > kMaxCursorPNGText) {
    return base::Fail(base::Errorf("%d characters, limit %d", text.size(), kMaxCursorPNGText));
  }
  auto bytes = decodeStdBase64(text);
  if (!bytes) return base::Fail(base::Errorf("base64: %w", bytes.error()));
  // One image, one text: line breaks and stray low bits would give the same bytes (and the
  // same id) under several texts.
  if (crypto::EncodeStdBase64(*bytes) != text)
    return base::Fail(base::Errorf("base64 is not canonical"));
  return bytes;
}

// ---- the shape id and PNG check ----

std::string CursorShapeID(crypto::ByteView png, int64_t w, int64_t h, int64_t hotX, int64_t hotY) {
  crypto::Sha256Hasher hasher;
  hasher.Update(png);
  crypto::Bytes tail;
  tail.reserve(8);
  putLE16(tail, w);
  putLE16(tail, h);
  putLE16(tail, hotX);
  putLE16(tail, hotY);
  hasher.Update(tail);
  const std::array<uint8_t, 32> digest = hasher.Finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (size_t i = 0; i < 8; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xF];
  }
  return id;
}

base::Error checkCursorPNG(std::string_view context, crypto::ByteView png, int64_t w, int64_t h) {
  if (png.empty() || png.size() > kMaxCursorPNG) {
    return base::Errorf("%s: png is %d bytes, want 1..%d: %w", context, png.size(), kMaxCursorPNG,
                        ErrBadMessage);
  }
  static constexpr uint8_t kHead[16] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                        0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R'};
  if (png.size() < 24 || !std::equal(std::begin(kHead), std::end(kHead), png.begin())) {
    return base::Errorf("%s: png has no signature or IHDR: %w", context, ErrBadMessage);
  }
  if (int64_t{readBE32(png, 16)} != w || int64_t{readBE32(png, 20)} != h) {
    return base::Errorf("%s: png size differs from w x h: %w", context, ErrBadMessage);
  }
  return {};
}

// ---- records ----

CtlCursorShape CtlCursorShape::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlCursorShape m;
  m.id = d.str(obj, "id");
  const std::string text = d.str(obj, "png");
  if (!d.err()) {
    auto png = decodeCursorPNG(text);
    if (png) {
      m.png = std::move(*png);
    } else {
      d.fail("png", "%v", png.error());
    }
  }
  m.w = d.integer(obj, "w", -kMaxJSONInt, kMaxJSONInt);
  m.h = d.integer(obj, "h", -kMaxJSONInt, kMaxJSONInt);
  m.hot_x = d.integer(obj, "hot_x", -kMaxJSONInt, kMaxJSONInt);
  m.hot_y = d.integer(obj, "hot_y", -kMaxJSONInt, kMaxJSONInt);
  return m;
}

base::Error CtlCursorShape::validate() const {
  if (!isLowerHex(id, 16)) {
    return base::Errorf("%s: id must be %d lowercase hex digits: %w", kType, 16, ErrBadMessage);
  }
  if (w < 1 || w > kMaxCursorSide || h < 1 || h > kMaxCursorSide) {
    return base::Errorf("%s: size %dx%d outside [1, %d]: %w", kType, w, h, kMaxCursorSide,
                        ErrBadMessage);
  }
  if (hot_x < 0 || hot_x >= w || hot_y < 0 || hot_y >= h) {
    return base::Errorf("%s: hot spot (%d, %d) outside the %dx%d image: %w", kType, hot_x, hot_y, w,
                        h, ErrBadMessage);
  }
  return checkCursorPNG(kType, png, w, h);
}

void CtlCursorShape::appendFields(jsonWriter& wr) const {
  wr.str("id", id);
  wr.str("png", crypto::EncodeStdBase64(png));
  wr.integer("w", w);
  wr.integer("h", h);
  wr.integer("hot_x", hot_x);
  wr.integer("hot_y", hot_y);
}

CtlCursorPos CtlCursorPos::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlCursorPos m;
  m.x = d.integer(obj, "x", -kMaxJSONInt, kMaxJSONInt);
  m.y = d.integer(obj, "y", -kMaxJSONInt, kMaxJSONInt);
  m.visible = d.boolean(obj, "visible", true);
  return m;
}

base::Error CtlCursorPos::validate() const {
  if (x < -kMaxCursorPosition || x > kMaxCursorPosition || y < -kMaxCursorPosition ||
      y > kMaxCursorPosition) {
    return base::Errorf("%s: position (%d, %d) outside ±%d: %w", kType, x, y, kMaxCursorPosition,
                        ErrBadMessage);
  }
  return {};
}

void CtlCursorPos::appendFields(jsonWriter& w) const {
  w.integer("x", x);
  w.integer("y", y);
  w.boolean("visible", visible);
}

std::unique_ptr<ControlMessage> decodeCursor(fieldDecoder& d, const jsonValue& obj,
                                             std::string_view type) {
  if (type == CtlCursorShape::kType) {
    CtlCursorShape m = CtlCursorShape::decode(d, obj);
    if (d.err()) return nullptr;
    return std::make_unique<CtlCursorShape>(std::move(m));
  }
  if (type == CtlCursorPos::kType) {
    CtlCursorPos m = CtlCursorPos::decode(d, obj);
    if (d.err()) return nullptr;
    return std::make_unique<CtlCursorPos>(m);
  }
  return nullptr;
}

}  // namespace kestrova::kep
