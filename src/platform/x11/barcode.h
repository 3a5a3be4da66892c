// A frame stamp drawn as pixels: a frame number and a time in a block of black and white cells
// that survives lossy video coding, so whoever decodes the video can tell which drawn frame a
// picture shows and when it was drawn.
//
// Layout: kBarcodeCols × kBarcodeRows cells of kBarcodeCell × kBarcodeCell pixels, read row by
// row, most significant bit first: a 16-bit sync word, the 32-bit frame number, the low 48 bits
// of the time in microseconds, and a CRC-16 (CCITT) of the 80 payload bits. White is 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrova::x11 {

inline constexpr int kBarcodeCell = 8;
inline constexpr int kBarcodeCols = 16;
inline constexpr int kBarcodeRows = 7;
inline constexpr int kBarcodeBits = kBarcodeCols * kBarcodeRows;
inline constexpr int kBarcodeWidth = kBarcodeCols * kBarcodeCell;
inline constexpr int kBarcodeHeight = kBarcodeRows * kBarcodeCell;
inline constexpr uint16_t kBarcodeSync = 0xB38E;
static_assert(kBarcodeBits == 16 + 32 + 48 + 16, "sync, frame, time and check fill the block");

struct Stamp {
  uint32_t frame = 0;
  // Microseconds of a monotonic clock; only the low 48 bits are carried.
  uint64_t micros = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The cells of s, row by row.
std::array<bool, kBarcodeBits> EncodeBarcode(const Stamp& s);

// Reads the block whose top-left corner is at (x, y) of an 8-bit luma plane (w × h, stride
// bytes per row). Each cell is judged by the mean of its inner pixels, so blur and ringing at
// the cell edges do not matter. nullopt when the block does not fit, the sync word is wrong or
// the check fails (a picture caught half drawn, or no block there).
std::optional<Stamp> ReadBarcode(std::span<const uint8_t> luma, int stride, int w, int h, int x,
                                 int y);

}  // namespace kestrova::x11
