#include "kep/keymap.h"

#include <algorithm>

namespace kestrova::kep {

std::optional<KeyDef> KeyByUsage(uint16_t usage) {
  std::span<const KeyDef> rows = KeyTable();
  auto it = std::lower_bound(rows.begin(), rows.end(), usage,
                             [](const KeyDef& k, uint16_t u) { return k.usage < u; });
  if (it == rows.end() || it->usage != usage) return std::nullopt;
  return *it;
}

std::optional<uint16_t> UsageByWinScancode(uint8_t scancode, bool extended) {
  uint16_t usage = keymap_internal::kUsageByWinCode[scancode + (extended ? 0x100u : 0u)];
  if (usage == 0) return std::nullopt;
  return usage;
}

bool BasicKeyUsage(uint16_t usage) {
  switch (usage) {
    case 0x28:  // Enter
    case 0x29:  // Escape
    case 0x2A:  // Backspace
    case 0x2B:  // Tab
    case 0x4A:  // Home
    case 0x4C:  // Delete
    case 0x4D:  // End
    case 0x4F:  // ArrowRight
    case 0x50:  // ArrowLeft
    case 0x51:  // ArrowDown
    case 0x52:  // ArrowUp
      return true;
    default:
      return false;
  }
}

std::optional<uint16_t> UsageByEvdev(uint16_t code) {
  if (code >= keymap_internal::kUsageByEvdev.size()) return std::nullopt;
  uint16_t usage = keymap_internal::kUsageByEvdev[code];
  if (usage == 0) return std::nullopt;
  return usage;
}

std::optional<uint16_t> EvdevByUsage(uint16_t usage) {
  std::optional<KeyDef> k = KeyByUsage(usage);
  if (!k || !k->linux_present) return std::nullopt;
  return k->evdev;
}

}  // namespace kestrova::kep
