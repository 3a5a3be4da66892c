#include "platform/x11/barcode.h"

namespace kestrova::x11 {
namespace {

constexpr uint64_t kTimeMask = (uint64_t{1} << 48) - 1;

uint16_t crc16(const std::array<bool, kBarcodeBits>& bits, int from, int to) {
  uint16_t crc = 0xFFFF;
  for (int i = from; i < to; ++i) {
    const bool top = ((crc >> 15) & 1) != bits[static_cast<size_t>(i)];
    crc = static_cast<uint16_t>(crc << 1);
    if (top) crc ^= 0x1021;
  }
  return crc;
}

void put(std::array<bool, kBarcodeBits>& bits, int& at, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) bits[static_cast<size_t>(at++)] = ((v >> i) & 1) != 0;
}

uint64_t get(const std::array<bool, kBarcodeBits>& bits, int& at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | (bits[static_cast<size_t>(at++)] ? 1 : 0);
  return v;
}

}  // namespace

std::array<bool, kBarcodeBits> EncodeBarcode(const Stamp& s) {
  std::array<bool, kBarcodeBits> bits{};
  int at = 0;
  put(bits, at, kBarcodeSync, 16);
  put(bits, at, s.frame, 32);
  put(bits, at, s.micros & kTimeMask, 48);
  put(bits, at, crc16(bits, 16, 96), 16);
  return bits;
}

std::optional<Stamp> ReadBarcode(std::span<const uint8_t> luma, int stride, int w, int h, int x,
                                 int y) {
  if (x < 0 || y < 0 || stride < w || x + kBarcodeWidth > w || y + kBarcodeHeight > h ||
      luma.size() < static_cast<size_t>(stride) * static_cast<size_t>(h)) {
    return std::nullopt;
  }
  std::array<bool, kBarcodeBits> bits{};
  constexpr int kMargin = 2;
  constexpr int kInner = kBarcodeCell - 2 * kMargin;
  for (int i = 0; i < kBarcodeBits; ++i) {
    const int cx = x + (i % kBarcodeCols) * kBarcodeCell + kMargin;
    const int cy = y + (i / kBarcodeCols) * kBarcodeCell + kMargin;
    int sum = 0;
    for (int dy = 0; dy < kInner; ++dy) {
      const size_t row = static_cast<size_t>(cy + dy) * static_cast<size_t>(stride);
      for (int dx = 0; dx < kInner; ++dx) sum += luma[row + static_cast<size_t>(cx + dx)];
    }
    bits[static_cast<size_t>(i)] = sum >= 128 * kInner * kInner;
  }
  int at = 0;
  if (get(bits, at, 16) != kBarcodeSync) return std::nullopt;
  Stamp s;
  s.frame = static_cast<uint32_t>(get(bits, at, 32));
  s.micros = get(bits, at, 48);
  if (get(bits, at, 16) != crc16(bits, 16, 96)) return std::nullopt;
  return s;
}

}  // namespace kestrova::x11
