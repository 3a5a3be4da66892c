// Expands keymap_table.inc into the constant key table and the lookups derived from it. All
// of it is computed at compile time; the static_asserts below refuse a table that breaks the
// rules the lookups rely on (order, uniqueness, pair count, unambiguous reverse maps).
#include <array>
#include <cstdint>

#include "kep/keymap.h"

namespace kestrova::kep {
namespace {

// clang-format off
constexpr std::array<KeyDef, kKeyTableRows> kRows = {{
#define KEY(usage, name, web_code, win_present, win_scancode, win_extended, win_vk, mac_present, \
            mac_keycode, evdev)                                                                 \
  KeyDef{usage,                                                                                 \
         name,                                                                                  \
         web_code,                                                                              \
         win_present != 0,                                                                      \
         win_scancode,                                                                          \
         win_extended != 0,                                                                     \
         win_vk,                                                                                \
         mac_present != 0,                                                                      \
         mac_keycode,                                                                           \
         true,                                                                                  \
         evdev},
#include "kep/keymap_table.inc"
#undef KEY
}};
// clang-format on

constexpr uint16_t kUsageNonUSHash = 0x32;
constexpr uint16_t kUsagePrintScreen = 0x46;
// Alt+PrintScreen (SysRq) arrives from the keyboard hook as the plain scan code 0x54.
constexpr uint16_t kSysRqCode = 0x054;

constexpr uint16_t WinCode(const KeyDef& k) {
  return static_cast<uint16_t>(k.win_scancode + (k.win_extended ? 0x100 : 0));
}

struct ScanPairs {
  std::array<uint16_t, kWinScancodePairs> codes{};
  std::array<uint16_t, kWinScancodePairs> usages{};
  size_t count = 0;
};

constexpr ScanPairs MakeScanPairs() {
  ScanPairs p;
  auto add = [&p](uint16_t code, uint16_t usage) {
    if (p.count < kWinScancodePairs) {
      p.codes[p.count] = code;
      p.usages[p.count] = usage;
    }
    ++p.count;
  };
  for (const KeyDef& k : kRows) {
    if (k.win_present && k.usage != kUsageNonUSHash) add(WinCode(k), k.usage);
  }
  add(kSysRqCode, kUsagePrintScreen);
  return p;
}

constexpr ScanPairs kScanPairs = MakeScanPairs();
static_assert(kScanPairs.count == kWinScancodePairs);

constexpr bool RowsSortedUnique() {
  for (size_t i = 1; i < kRows.size(); ++i) {
    if (kRows[i - 1].usage >= kRows[i].usage) return false;
  }
  return kRows[0].usage != 0;  // 0 marks "no entry" in the reverse maps
}
static_assert(RowsSortedUnique(), "key table rows must be in strictly ascending usage");

constexpr bool AbsentGroupsHoldZeros() {
  for (const KeyDef& k : kRows) {
    if (!k.win_present && (k.win_scancode != 0 || k.win_extended || k.win_vk != 0)) return false;
    if (!k.mac_present && k.mac_keycode != 0) return false;
  }
  return true;
}
static_assert(AbsentGroupsHoldZeros(), "a platform group marked absent holds a code");

constexpr bool PairsUnique() {
  for (size_t i = 0; i < kScanPairs.codes.size(); ++i) {
    if (kScanPairs.codes[i] >= 0x200) return false;
    for (size_t j = i + 1; j < kScanPairs.codes.size(); ++j) {
      if (kScanPairs.codes[i] == kScanPairs.codes[j]) return false;
    }
  }
  return true;
}
static_assert(PairsUnique(), "two scan-code pairs name the same code");

constexpr std::array<uint16_t, 512> MakeUsageByWinCode() {
  std::array<uint16_t, 512> m{};
  for (size_t i = 0; i < kScanPairs.codes.size(); ++i) {
    m[kScanPairs.codes[i]] = kScanPairs.usages[i];
  }
  return m;
}

// Evdev codes are unique but for Backslash and NonUSHash (both KEY_BACKSLASH); the first row,
// Backslash, wins, as it does for the shared Windows scan code.
constexpr bool EvdevOnlySharedByNonUSHash() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].evdev == 0 || kRows[i].evdev >= 256) return false;
    for (size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].evdev == kRows[j].evdev && kRows[j].usage != kUsageNonUSHash) return false;
    }
  }
  return true;
}
static_assert(EvdevOnlySharedByNonUSHash(), "two key rows share an evdev code");

constexpr std::array<uint16_t, 256> MakeUsageByEvdev() {
  std::array<uint16_t, 256> m{};
  for (const KeyDef& k : kRows) {
    if (k.linux_present && m[k.evdev] == 0) m[k.evdev] = k.usage;
  }
  return m;
}

}  // namespace

namespace keymap_internal {
constinit const std::array<uint16_t, 512> kUsageByWinCode = MakeUsageByWinCode();
constinit const std::array<uint16_t, 256> kUsageByEvdev = MakeUsageByEvdev();
}  // namespace keymap_internal

std::span<const KeyDef> KeyTable() { return kRows; }
std::span<const uint16_t> WinScancodeMapCodes() { return kScanPairs.codes; }
std::span<const uint16_t> WinScancodeMapUsages() { return kScanPairs.usages; }

}  // namespace kestrova::kep
