#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "kep/id.h"
#include "testing/error_matchers.h"

namespace kestrova::settings {
namespace {

using namespace internal;

// Device IDs with a right check digit (and one with a wrong one).
constexpr const char* kRecordDevA = "123456786";
constexpr const char* kRecordDevB = "100000006";
constexpr const char* kRecordDevC = "987654329";
constexpr const char* kBadCheck = "123456789";

// "" for success, else the error's full text.
std::string ErrText(const base::Error& err) { return err ? err.Text() : ""; }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kInvalid = "settings: invalid value: ";

TEST(SettingsRecordTest, Defaults) {
  const Settings d = Default();
  EXPECT_EQ(d.general.theme, "system");
  EXPECT_TRUE(d.general.sound_on_request);
  EXPECT_FALSE(d.general.hide_ip || d.general.chat_mute || d.general.chat_off ||
               d.general.annotations_on || d.general.hardware_encoding_off);
  EXPECT_EQ(d.security.audit_retention_days, 180);
  EXPECT_EQ(d.security.files_max_size, 4294967296);
  EXPECT_EQ(d.security.files_per_session, 500);
  EXPECT_TRUE(d.security.update_check && d.security.clipboard_allow &&
              d.security.android_sensitive_pause_known);
  EXPECT_FALSE(d.security.unattended);
  EXPECT_TRUE(d.security.blocked_ids.empty() && d.security.known_devices.empty());
  EXPECT_TRUE(normalize(d));
  // The all-zero record is not the defaults.
  EXPECT_NE(Settings{}, d);
}

TEST(SettingsRecordTest, DeviceName) {
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"", ""},
      {Repeat("é", 64), ""},
      {Repeat("a", 65), kInvalid + "device name longer than 64 characters"},
      // Characters are checked before they are counted.
      {Repeat("a", 32) + "\t" + Repeat("a", 32),
       kInvalid + "device name contains a control or format character"},
      {Repeat("a", 257), kInvalid + "device name too long"},
      {Repeat("\t", 257), kInvalid + "device name too long"},
      {"bad\xff", kInvalid + "device name is not valid UTF-8"},
      {"zero\u200Bwidth", kInvalid + "device name contains a control or format character"},
      {"line\u2028sep", kInvalid + "device name contains a control or format character"},
      {"para\u2029sep", kInvalid + "device name contains a control or format character"},
      {"c1\u0085ctl", kInvalid + "device name contains a control or format character"},
      {"soft\u00ADhyphen", kInvalid + "device name contains a control or format character"},
      {"tag\U000E0041", kInvalid + "device name contains a control or format character"},
      {"no\u00A0break", ""},
      {"Ann's laptop", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(validateDeviceName(c.name)), c.err) << c.name;
  }
  EXPECT_THAT(validateDeviceName(Repeat("a", 65)), testing::IsError(ErrInvalid));
}

TEST(SettingsRecordTest, LanguageAndTheme) {
  for (std::string ok : {"", "en", "en-US", "zh-Hans-CN", "deu", "sr-Latn-RS-x1", "EN-us"}) {
    EXPECT_EQ(ErrText(validateLanguage(ok)), "") << ok;
  }
  for (std::string bad : std::vector<std::string>{"english", "e", "en_US", "en-", "en-U", "en-a-b",
                                                  "en-123456789", "en-aa-bb-cc-dd", "1n", "en-US ",
                                                  std::string("en") + Repeat("-ab", 11)}) {
    EXPECT_EQ(ErrText(validateLanguage(bad)), kInvalid + "language tag") << bad;
  }
  EXPECT_EQ(std::string("en") + Repeat("-ab", 11), "en-ab-ab-ab-ab-ab-ab-ab-ab-ab-ab-ab");
  for (std::string ok : {"system", "light", "dark"}) EXPECT_EQ(ErrText(validateTheme(ok)), "");
  for (std::string bad : {"System", "", "blue"}) {
    EXPECT_EQ(ErrText(validateTheme(bad)), kInvalid + "theme") << bad;
  }
  // validate checks name, then language, then theme.
  General g = DefaultGeneral();
  g.language = "e";
  g.theme = "blue";
  EXPECT_EQ(ErrText(validate(g)), kInvalid + "language tag");
}

TEST(SettingsRecordTest, SanitizeKeepsWhatPassesAndTheSwitches) {
  General g;
  g.device_name = Repeat("x", 300);
  g.language = "english";
  g.theme = "blue";
  g.hide_ip = true;
  g.annotations_on = true;
  const General s = sanitize(g);
  EXPECT_EQ(s.device_name, "");
  EXPECT_EQ(s.language, "");
  EXPECT_EQ(s.theme, "system");
  EXPECT_TRUE(s.hide_ip && s.annotations_on);
  EXPECT_FALSE(s.sound_on_request);
  g.device_name = "ok";
  g.language = "de";
  g.theme = "dark";
  EXPECT_EQ(sanitize(g), g);
}

TEST(SettingsRecordTest, IDLists) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string err;
  };
  const std::string bad = kInvalid + "blocked IDs: bad device ID";
  const Case cases[] = {
      {{}, {}, ""},
      {{"123 456 786"}, {kRecordDevA}, ""},
      {{"123-456-786", kRecordDevA, kRecordDevC, kRecordDevB},
       {kRecordDevB, kRecordDevA, kRecordDevC},
       ""},
      {{"123-456-786 "}, {}, bad},
      {{" 123456786"}, {}, bad},
      {{"\t123456786"}, {}, bad},
      {{kBadCheck}, {}, bad},
      {{""}, {}, bad},
      {{"123_456_786"}, {}, bad},
      {{"123\u00A0456782"}, {}, bad},
      {std::vector<std::string>(10000, kRecordDevA), {kRecordDevA}, ""},
      {std::vector<std::string>(10001, kRecordDevA),
       {},
       kInvalid + "blocked IDs: more than 10000 entries"},
  };
  for (const auto& c : cases) {
    auto r = normalizeIDs(c.in, "blocked IDs");
    EXPECT_EQ(ErrText(r), c.err) << (c.in.empty() ? "" : c.in[0]);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(ErrText(normalizeIDs({"x"}, "known devices")),
            kInvalid + "known devices: bad device ID");
}

TEST(SettingsRecordTest, LenientIDList) {
  EXPECT_EQ(validIDs({"x", kRecordDevC, "123 456 786", kBadCheck, kRecordDevA, " 100000006"}),
            (std::vector<std::string>{kRecordDevA, kRecordDevC}));
  // Sorted first, then cut to 10000: the smallest survive.
  std::vector<std::string> many;
  for (int i = 0; i < 10005; ++i) {
    // Each eight-digit prefix has exactly one check digit.
    std::string base = std::to_string(10000000 + i);
    for (char d = '0'; d <= '9'; ++d) {
      if (auto id = kep::ParseID(base + d)) {
        many.push_back(*id);
        break;
      }
    }
  }
  std::sort(many.begin(), many.end());
  many.erase(std::unique(many.begin(), many.end()), many.end());
  ASSERT_GT(many.size(), 10000u);
  std::vector<std::string> reversed(many.rbegin(), many.rend());
  const auto kept = validIDs(reversed);
  ASSERT_EQ(kept.size(), 10000u);
  EXPECT_EQ(kept.front(), many.front());
  EXPECT_EQ(kept.back(), many[9999]);
}

TEST(SettingsRecordTest, Server) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"relay-7:443", "relay-7:443", ""},
      {"Relay-7", "relay-7", ""},
      {"EDGE.Example.COM:8443", "edge.example.com:8443", ""},
      {"10.0.0.5:8443", "10.0.0.5:8443", ""},
      {"a:65535", "a:65535", ""},
      {"Relay-7:0443", "", kInvalid + "server port"},
      {"relay-7:", "", kInvalid + "server port"},
      {"relay:0", "", kInvalid + "server port"},
      {"relay:65536", "", kInvalid + "server port"},
      {"relay:+443", "", kInvalid + "server port"},
      {"relay:443:1", "", kInvalid + "server port"},
      {"[::1]:443", "", kInvalid + "server port"},
      {"-relay", "", kInvalid + "server host"},
      {"relay-", "", kInvalid + "server host"},
      {"a..b", "", kInvalid + "server host"},
      {"a.b.", "", kInvalid + "server host"},
      {":443", "", kInvalid + "server host"},
      {"re lay", "", kInvalid + "server host"},
      {"r\xc3\xa9lay", "", kInvalid + "server host"},
      {Repeat("a", 64), "", kInvalid + "server host"},
      {Repeat("a", 63), Repeat("a", 63), ""},
      {Repeat("a.", 126) + "ab", "", kInvalid + "server host"},  // 254-byte host
      {Repeat("a.", 126) + "a", Repeat("a.", 126) + "a", ""},    // 253-byte host
      {Repeat("a", 260), "", kInvalid + "server address too long"},
  };
  for (const auto& c : cases) {
    auto r = normalizeServer(c.in);
    EXPECT_EQ(ErrText(r), c.err) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(SettingsRecordTest, DefaultFolderUnderWindowsRules) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"D:/Files//In", "D:\\Files\\In", ""},
      {"c:\\a\\.\\b\\..\\c\\", "c:\\a\\c", ""},
      {"C:\\", "C:\\", ""},
      {"\\\\server\\share", "", kInvalid + "default folder must be a local path"},
      {"//server/share", "", kInvalid + "default folder must be a local path"},
      {"\\/x", "", kInvalid + "default folder must be a local path"},
      {"C:relative", "", kInvalid + "default folder must be an absolute path"},
      {"\\folder", "", kInvalid + "default folder must be an absolute path"},
      {"folder", "", kInvalid + "default folder must be an absolute path"},
      {"C:\\a:b", "", kInvalid + "default folder path contains a colon"},
      {"C:\\a\x01", "", kInvalid + "default folder path contains a control or format character"},
      {"C:\\a\u202E", "", kInvalid + "default folder path contains a control or format character"},
      {"C:\\\xff", "", kInvalid + "default folder path is not valid UTF-8"},
      {"C:\\" + Repeat("a", 4094), "", kInvalid + "default folder path too long"},
      {"C:\\" + Repeat("a", 4093), "C:\\" + Repeat("a", 4093), ""},
  };
  for (const auto& c : cases) {
    auto r = normalizeDefaultDir(c.in, paths::WindowsStyle());
    EXPECT_EQ(ErrText(r), c.err) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(SettingsRecordTest, DefaultFolderUnderThisSystemsRules) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  const Case cases[] = {
      {"/home/ann//Downloads/./in/", "/home/ann/Downloads/in", ""},
      {"/srv/a:b", "/srv/a:b", ""},
      {"//server/share", "/server/share", ""},
      {"~/Downloads", "", kInvalid + "default folder must be an absolute path"},
      {"Downloads", "", kInvalid + "default folder must be an absolute path"},
      {"C:\\Files", "", kInvalid + "default folder must be an absolute path"},
      {std::string("/a\0b", 4), "",
       kInvalid + "default folder path contains a control or format character"},
  };
  for (const auto& c : cases) {
    auto r = normalizeDefaultDir(c.in, paths::NativeStyle());
    EXPECT_EQ(ErrText(r), c.err) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(SettingsRecordTest, NormalizeSecurityOrderAndResult) {
  Security s = DefaultSecurity();
  s.blocked_ids = {kRecordDevC, "123 456 786", kRecordDevA};
  s.known_devices = {kRecordDevB};
  s.server_addr = "Relay-7:443";
  s.files_default_dir = "/tmp//in/";
  auto r = normalize(s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->blocked_ids, (std::vector<std::string>{kRecordDevA, kRecordDevC}));
  EXPECT_EQ(r->server_addr, "relay-7:443");
  EXPECT_EQ(r->files_default_dir, "/tmp/in");

  struct Case {
    std::function<void(Security&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {[](Security& x) {
         x.known_devices = {"123-456-786"};
         x.blocked_ids = {"123456786"};
       },
       kInvalid + "a device cannot be both blocked and known"},
      {[](Security& x) { x.audit_retention_days = 29; },
       kInvalid + "audit retention must be 30 to 730 days"},
      {[](Security& x) { x.audit_retention_days = 731; },
       kInvalid + "audit retention must be 30 to 730 days"},
      {[](Security& x) { x.audit_retention_days = 30; }, ""},
      {[](Security& x) { x.audit_retention_days = 730; }, ""},
      {[](Security& x) { x.files_max_size = 1048575; },
       kInvalid + "files max size must be 1048576 to 68719476736 bytes"},
      {[](Security& x) { x.files_max_size = 68719476737; },
       kInvalid + "files max size must be 1048576 to 68719476736 bytes"},
      {[](Security& x) { x.files_per_session = 0; },
       kInvalid + "files per session must be 1 to 10000"},
      {[](Security& x) { x.files_per_session = 10001; },
       kInvalid + "files per session must be 1 to 10000"},
      // Unattended alone: the bare sentinel; with an earlier failure: that one.
      {[](Security& x) { x.unattended = true; }, "settings: unattended access is not available"},
      {[](Security& x) {
         x.unattended = true;
         x.audit_retention_days = 1;
       },
       kInvalid + "audit retention must be 30 to 730 days"},
      {[](Security& x) {
         x.unattended = true;
         x.files_per_session = 0;
       },
       "settings: unattended access is not available"},
      {[](Security& x) {
         x.known_devices = {"bad"};
         x.blocked_ids = {"bad"};
       },
       kInvalid + "blocked IDs: bad device ID"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Security x = DefaultSecurity();
    cases[i].edit(x);
    auto got = normalize(x);
    EXPECT_EQ(ErrText(got), cases[i].err) << "case " << i;
  }
  Security u = DefaultSecurity();
  u.unattended = true;
  auto err = normalize(u);
  EXPECT_THAT(err, testing::IsError(ErrUnattended));
  EXPECT_FALSE(base::Is(err.error(), ErrInvalid));
}

TEST(SettingsRecordTest, NormalizeRecordChecksGeneralFirst) {
  Settings s = Default();
  s.general.theme = "System";
  s.security.audit_retention_days = 0;
  EXPECT_EQ(ErrText(normalize(s)), kInvalid + "theme");
  s.general.theme = "dark";
  EXPECT_EQ(ErrText(normalize(s)), kInvalid + "audit retention must be 30 to 730 days");
}

TEST(SettingsRecordTest, SensitivePause) {
  Security s = DefaultSecurity();
  s.known_devices = {kRecordDevA};
  EXPECT_TRUE(s.SensitivePauseFor(kRecordDevA));  // switch on: every ID
  s.android_sensitive_pause_known = false;
  EXPECT_FALSE(s.SensitivePauseFor(kRecordDevA));
  EXPECT_FALSE(s.SensitivePauseFor("123-456-786"));
  EXPECT_TRUE(s.SensitivePauseFor(kRecordDevC));
  EXPECT_TRUE(s.SensitivePauseFor("not an id"));
  EXPECT_TRUE(s.SensitivePauseFor(kBadCheck));
}

TEST(SettingsRecordTest, FilePolicy) {
  Security s;
  EXPECT_FALSE(hasFilePolicy(s));
  s.files_max_size = 1048576;
  EXPECT_FALSE(hasFilePolicy(s));
  s.files_per_session = 1;
  EXPECT_TRUE(hasFilePolicy(s));
  EXPECT_TRUE(hasFilePolicy(DefaultSecurity()));
}

}  // namespace
}  // namespace kestrova::settings
