// The key table of the binary input channel: keys travel as USB HID usages of the
// Keyboard/Keypad page (0x07); each row maps a usage to its name, its UI Events `code`, and
// the key codes of the Windows, macOS and Linux platforms. The rows live in keymap_table.inc;
// keymap_gen.cpp expands them into the constant table and the reverse maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrova::kep {

// One row of the key table. A platform group whose present flag is false holds zeros.
struct KeyDef {
  uint16_t usage = 0;          // page-7 HID usage
  std::string_view name;       // key name
  std::string_view web_code;   // UI Events KeyboardEvent code; may be empty
  bool win_present = false;    // Windows group
  uint8_t win_scancode = 0;    // set 1 make code without its prefix
  bool win_extended = false;   // the make code carries the E0 prefix
  uint8_t win_vk = 0;          // virtual key sent instead of the scan code; 0 = none
  bool mac_present = false;    // macOS group
  uint8_t mac_keycode = 0;     // macOS virtual key code
  bool linux_present = false;  // Linux group
  uint16_t evdev = 0;          // Linux input event key code (X11 keycode = evdev + 8)

  friend bool operator==(const KeyDef&, const KeyDef&) = default;
};

inline constexpr size_t kKeyTableRows = 142;
// Pairs of the Windows scan-code map: every row with a Windows code but NonUSHash, plus
// 0x054 (the scan code of Alt+PrintScreen) for PrintScreen.
inline constexpr size_t kWinScancodePairs = 129;

// The whole key table, in strictly ascending usage. Constant for the life of the process.
std::span<const KeyDef> KeyTable();

// The row of usage, or nothing when the table has no row for it.
std::optional<KeyDef> KeyByUsage(uint16_t usage);

// The usage of a Windows scan code (with the E0-prefix flag), or nothing when the map has no
// entry. Callers holding a wider scan code ignore keys whose code is above 255.
std::optional<uint16_t> UsageByWinScancode(uint8_t scancode, bool extended);

// True for the navigation keys let through under the feature "input.keys.basic": Enter,
// Escape, Backspace, Tab, Home, Delete, End and the four arrows.
bool BasicKeyUsage(uint16_t usage);

// The Linux counterparts, used by the X11 injector (XTest keycode = evdev + 8) and the key
// capture. Backslash and NonUSHash share evdev code 43 (KEY_BACKSLASH), which maps back to
// Backslash, as the shared Windows scan code does.
std::optional<uint16_t> UsageByEvdev(uint16_t code);
std::optional<uint16_t> EvdevByUsage(uint16_t usage);

// The two constant arrays the scan-code map is built from (codes are the scan code plus 0x100
// when extended), pair by pair. Exposed so that the table's consistency can be checked.
std::span<const uint16_t> WinScancodeMapCodes();
std::span<const uint16_t> WinScancodeMapUsages();

namespace keymap_internal {
// Reverse lookups derived from the rows at compile time; 0 marks no entry (no row has usage 0).
// Indexed by the 9-bit Windows code and by the evdev code.
extern const std::array<uint16_t, 512> kUsageByWinCode;
extern const std::array<uint16_t, 256> kUsageByEvdev;
}  // namespace keymap_internal

}  // namespace kestrova::kep
