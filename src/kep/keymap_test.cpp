#include "kep/keymap.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace kestrova::kep {
namespace {

TEST(KeyTable, RowsSortedUniqueAndComplete) {
  std::span<const KeyDef> rows = KeyTable();
  ASSERT_EQ(rows.size(), 142u);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].usage, rows[i].usage) << i;

  int no_win = 0, no_mac = 0;
  std::set<std::string_view> names;
  for (const KeyDef& k : rows) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_TRUE(names.insert(k.name).second);
    EXPECT_TRUE(k.linux_present);
    EXPECT_NE(k.evdev, 0);
    if (!k.win_present) {
      ++no_win;
      EXPECT_EQ(k.win_scancode, 0);
      EXPECT_FALSE(k.win_extended);
    }
    if (!k.mac_present) {
      ++no_mac;
      EXPECT_EQ(k.mac_keycode, 0);
    }
    EXPECT_EQ(k.win_vk, k.name == "Pause" ? 0x13 : 0);
  }
  EXPECT_EQ(no_win, 13);
  EXPECT_EQ(no_mac, 22);
}

TEST(KeyTable, WebCodeFollowsName) {
  const std::map<std::string_view, std::string_view> exceptions = {
      {"NonUSHash", ""},
      {"Execute", "Open"},
      {"Mute", "AudioVolumeMute"},
      {"VolumeUp", "AudioVolumeUp"},
      {"VolumeDown", "AudioVolumeDown"},
  };
  for (const KeyDef& k : KeyTable()) {
    std::string want(k.name);
    if (k.name.size() == 1 && k.name[0] >= 'A' && k.name[0] <= 'Z') want = "Key" + want;
    if (k.name.size() == 1 && k.name[0] >= '0' && k.name[0] <= '9') want = "Digit" + want;
    if (auto it = exceptions.find(k.name); it != exceptions.end()) want = it->second;
    EXPECT_EQ(k.web_code, want) << k.name;
  }
}

TEST(KeyTable, KeyByUsage) {
  auto backslash = KeyByUsage(0x31);
  ASSERT_TRUE(backslash);
  EXPECT_EQ(backslash->name, "Backslash");
  EXPECT_EQ(backslash->web_code, "Backslash");

  auto nonus = KeyByUsage(0x32);
  ASSERT_TRUE(nonus);
  EXPECT_EQ(nonus->name, "NonUSHash");
  EXPECT_EQ(nonus->web_code, "");
  EXPECT_TRUE(nonus->win_present);
  EXPECT_EQ(nonus->win_scancode, 0x2B);
  EXPECT_FALSE(nonus->win_extended);

  auto meta = KeyByUsage(0xE7);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta,
            (KeyDef{0xE7, "MetaRight", "MetaRight", true, 0x5C, true, 0, true, 0x36, true, 126}));

  auto pause = KeyByUsage(0x48);
  ASSERT_TRUE(pause);
  EXPECT_EQ(*pause, (KeyDef{0x48, "Pause", "Pause", true, 0x45, false, 0x13, false, 0, true, 119}));

  auto lang1 = KeyByUsage(0x90);
  ASSERT_TRUE(lang1);
  EXPECT_FALSE(lang1->win_present);
  EXPECT_EQ(lang1->mac_keycode, 0x68);
  EXPECT_EQ(lang1->evdev, 122);

  for (uint16_t missing : {0x00, 0x01, 0x03, 0x76, 0x77, 0x78, 0x86, 0x8C, 0x8F, 0x95, 0xDF, 0xE8,
                           0xFF, 0x104, 0xFFFF}) {
    EXPECT_FALSE(KeyByUsage(missing)) << missing;
  }
  // Every row is found by its own usage.
  for (const KeyDef& k : KeyTable()) {
    auto got = KeyByUsage(k.usage);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k);
  }
}

TEST(KeyTable, WinScancodeMap) {
  std::span<const uint16_t> codes = WinScancodeMapCodes();
  std::span<const uint16_t> usages = WinScancodeMapUsages();
  ASSERT_EQ(codes.size(), 129u);
  ASSERT_EQ(usages.size(), 129u);
  std::set<uint16_t> seen;
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_TRUE(seen.insert(codes[i]).second) << codes[i];
    auto got = UsageByWinScancode(static_cast<uint8_t>(codes[i] & 0xFF), codes[i] & 0x100);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, usages[i]);
  }
  // Every Windows row but NonUSHash maps back to itself.
  for (const KeyDef& k : KeyTable()) {
    if (!k.win_present) continue;
    auto got = UsageByWinScancode(k.win_scancode, k.win_extended);
    ASSERT_TRUE(got) << k.name;
    EXPECT_EQ(*got, k.name == "NonUSHash" ? 0x31 : k.usage) << k.name;
  }

  struct Case {
    uint8_t sc;
    bool ext;
    int want;  // -1: not found
  };
  const Case cases[] = {
      {0x45, false, 0x48}, {0x45, true, 0x53}, {0x37, true, 0x46},  {0x54, false, 0x46},
      {0x2B, false, 0x31}, {0x1C, true, 0x58}, {0x1C, false, 0x28}, {0x00, false, -1},
      {0x54, true, -1},    {0x2B, true, -1},   {0xFF, true, -1},    {0x5C, true, 0xE7},
  };
  for (const Case& c : cases) {
    auto got = UsageByWinScancode(c.sc, c.ext);
    if (c.want < 0) {
      EXPECT_FALSE(got) << int(c.sc) << " " << c.ext;
    } else {
      ASSERT_TRUE(got) << int(c.sc) << " " << c.ext;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(KeyTable, EvdevRoundTrip) {
  for (const KeyDef& k : KeyTable()) {
    auto ev = EvdevByUsage(k.usage);
    ASSERT_TRUE(ev) << k.name;
    EXPECT_EQ(*ev, k.evdev);
    auto back = UsageByEvdev(*ev);
    ASSERT_TRUE(back) << k.name;
    // NonUSHash shares KEY_BACKSLASH with Backslash.
    EXPECT_EQ(*back, k.name == "NonUSHash" ? 0x31 : k.usage) << k.name;
  }
  // Spot checks against linux/input-event-codes.h.
  EXPECT_EQ(UsageByEvdev(30), 0x04);   // KEY_A
  EXPECT_EQ(UsageByEvdev(1), 0x29);    // KEY_ESC
  EXPECT_EQ(UsageByEvdev(43), 0x31);   // KEY_BACKSLASH
  EXPECT_EQ(UsageByEvdev(119), 0x48);  // KEY_PAUSE
  EXPECT_EQ(UsageByEvdev(126), 0xE7);  // KEY_RIGHTMETA
  EXPECT_EQ(UsageByEvdev(194), 0x73);  // KEY_F24
  for (uint16_t missing : {0, 84, 195, 255, 256, 0x2FF, 0xFFFF}) {
    EXPECT_FALSE(UsageByEvdev(missing)) << missing;
  }
  EXPECT_FALSE(EvdevByUsage(0x76));
}

TEST(KeyTable, BasicKeyUsage) {
  const std::set<uint16_t> basic = {0x28, 0x29, 0x2A, 0x2B, 0x4A, 0x4C,
                                    0x4D, 0x4F, 0x50, 0x51, 0x52};
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    EXPECT_EQ(BasicKeyUsage(static_cast<uint16_t>(u)), basic.count(u) == 1) << u;
  }
  EXPECT_FALSE(BasicKeyUsage(0x4B));  // PageUp
  EXPECT_FALSE(BasicKeyUsage(0x49));  // Insert
  EXPECT_FALSE(BasicKeyUsage(0x4E));  // PageDown
  EXPECT_TRUE(BasicKeyUsage(0x2B));   // Tab
}

}  // namespace
}  // namespace kestrova::kep
