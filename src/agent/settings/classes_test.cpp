#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "testing/error_matchers.h"

namespace kestrova::settings {
namespace {

using namespace internal;

constexpr const char* kA = "123456786";
constexpr const char* kB = "100000006";
constexpr const char* kC = "987654329";

constexpr Class N = Class::kNeutral;
constexpr Class S = Class::kStrengthening;
constexpr Class W = Class::kWeakening;

using Edit = std::function<void(Settings&)>;

// Every member of the table: an edit of the default record to one side and the class of
// changing it back and forth.
struct Row {
  std::string field;
  Edit from;
  Edit to;
  Class cls;
};

TEST(SettingsClassesTest, EveryRowOfTheTable) {
  const Row rows[] = {
      {"general.device_name", [](Settings&) {}, [](Settings& s) { s.general.device_name = "x"; },
       N},
      {"general.language", [](Settings&) {}, [](Settings& s) { s.general.language = "de"; }, N},
      {"general.theme", [](Settings&) {}, [](Settings& s) { s.general.theme = "dark"; }, N},
      {"general.sound_on_request", [](Settings&) {},
       [](Settings& s) { s.general.sound_on_request = false; }, W},
      {"general.sound_on_request", [](Settings& s) { s.general.sound_on_request = false; },
       [](Settings&) {}, S},
      {"general.hide_ip", [](Settings&) {}, [](Settings& s) { s.general.hide_ip = true; }, S},
      {"general.hide_ip", [](Settings& s) { s.general.hide_ip = true; }, [](Settings&) {}, W},
      {"general.chat_mute", [](Settings&) {}, [](Settings& s) { s.general.chat_mute = true; }, N},
      {"general.chat_off", [](Settings&) {}, [](Settings& s) { s.general.chat_off = true; }, N},
      {"general.annotations_on", [](Settings&) {},
       [](Settings& s) { s.general.annotations_on = true; }, W},
      {"general.annotations_on", [](Settings& s) { s.general.annotations_on = true; },
       [](Settings&) {}, S},
      {"general.hardware_encoding_off", [](Settings&) {},
       [](Settings& s) { s.general.hardware_encoding_off = true; }, N},
      // Blocked IDs: only adding strengthens; any removal weakens, even with additions.
      {"security.blocked_ids", [](Settings& s) { s.security.blocked_ids = {kA}; },
       [](Settings& s) {
         s.security.blocked_ids = {kA, kB};
       },
       S},
      {"security.blocked_ids",
       [](Settings& s) {
         s.security.blocked_ids = {kA, kB};
       },
       [](Settings& s) {
         s.security.blocked_ids = {kA, kC};
       },
       W},
      {"security.blocked_ids",
       [](Settings& s) {
         s.security.blocked_ids = {kA, kB};
       },
       [](Settings& s) {
         s.security.blocked_ids = {kB, kA};
       },
       S},
      // Known devices: only removing strengthens; any addition weakens.
      {"security.known_devices", [](Settings& s) { s.security.known_devices = {kA}; },
       [](Settings& s) {
         s.security.known_devices = {kA, kB};
       },
       W},
      {"security.known_devices",
       [](Settings& s) {
         s.security.known_devices = {kA, kB};
       },
       [](Settings& s) { s.security.known_devices = {kB}; }, S},
      {"security.known_devices",
       [](Settings& s) {
         s.security.known_devices = {kA, kB};
       },
       [](Settings& s) {
         s.security.known_devices = {kB, kC};
       },
       W},
      {"security.known_devices",
       [](Settings& s) {
         s.security.known_devices = {kA, kB};
       },
       [](Settings& s) {
         s.security.known_devices = {kB, kA};
       },
       S},
      {"security.audit_retention_days", [](Settings&) {},
       [](Settings& s) { s.security.audit_retention_days = 30; }, W},
      {"security.audit_retention_days", [](Settings&) {},
       [](Settings& s) { s.security.audit_retention_days = 365; }, S},
      {"security.server_addr", [](Settings&) {}, [](Settings& s) { s.security.server_addr = "a"; },
       W},
      {"security.server_addr", [](Settings& s) { s.security.server_addr = "a"; },
       [](Settings& s) { s.security.server_addr = "b"; }, W},
      {"security.server_addr", [](Settings& s) { s.security.server_addr = "a"; }, [](Settings&) {},
       W},
      {"security.update_check", [](Settings&) {},
       [](Settings& s) { s.security.update_check = false; }, W},
      {"security.update_check", [](Settings& s) { s.security.update_check = false; },
       [](Settings&) {}, S},
      {"security.unattended", [](Settings&) {}, [](Settings& s) { s.security.unattended = true; },
       W},
      {"security.unattended", [](Settings& s) { s.security.unattended = true; }, [](Settings&) {},
       S},
      {"security.files_max_size", [](Settings&) {},
       [](Settings& s) { s.security.files_max_size += 1; }, W},
      {"security.files_max_size", [](Settings&) {},
       [](Settings& s) { s.security.files_max_size -= 1; }, S},
      {"security.files_per_session", [](Settings&) {},
       [](Settings& s) { s.security.files_per_session = 600; }, W},
      {"security.files_per_session", [](Settings&) {},
       [](Settings& s) { s.security.files_per_session = 400; }, S},
      {"security.files_default_dir", [](Settings&) {},
       [](Settings& s) { s.security.files_default_dir = "/x"; }, W},
      {"security.files_default_dir", [](Settings& s) { s.security.files_default_dir = "/x"; },
       [](Settings&) {}, W},
      {"security.clipboard_allow", [](Settings&) {},
       [](Settings& s) { s.security.clipboard_allow = false; }, S},
      {"security.clipboard_allow", [](Settings& s) { s.security.clipboard_allow = false; },
       [](Settings&) {}, W},
      {"security.android_sensitive_pause_known", [](Settings&) {},
       [](Settings& s) { s.security.android_sensitive_pause_known = false; }, W},
      {"security.android_sensitive_pause_known",
       [](Settings& s) { s.security.android_sensitive_pause_known = false; }, [](Settings&) {}, S},
  };
  std::set<std::string> seen;
  for (const Row& r : rows) {
    Settings a = Default();
    Settings b = Default();
    r.from(a);
    r.to(b);
    EXPECT_EQ(Diff(a, b), (std::vector<Change>{{r.field, r.cls}})) << r.field;
    seen.insert(r.field);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SettingsClassesTest, DiffOrderAndEmptiness) {
  EXPECT_TRUE(Diff(Default(), Default()).empty());
  // Absent (all-zero record's) and empty lists are one value.
  Settings a = Default();
  Settings b = Default();
  b.security.blocked_ids = {};
  EXPECT_TRUE(Diff(a, b).empty());

  b.security.server_addr = "relay";
  b.general.sound_on_request = false;
  b.general.theme = "dark";
  const auto d = Diff(a, b);
  EXPECT_EQ(
      d, (std::vector<Change>{
             {"general.theme", N}, {"general.sound_on_request", W}, {"security.server_addr", W}}));
  EXPECT_EQ(weakeningFields(d),
            (std::vector<std::string>{"general.sound_on_request", "security.server_addr"}));
  EXPECT_TRUE(weakeningFields({{"general.theme", N}, {"x", S}}).empty());
  EXPECT_EQ(weakeningFields({{"x", Class::kNone}}), (std::vector<std::string>{"x"}));
}

TEST(SettingsClassesTest, LockedError) {
  const base::Error err = lockedError({"security.server_addr", "security.files_default_dir"});
  EXPECT_THAT(err, testing::IsError(ErrWeakeningRefused));
  EXPECT_EQ(err.Text(),
            "settings: weakening change refused while input control is active: "
            "security.server_addr, security.files_default_dir");
}

}  // namespace
}  // namespace kestrova::settings
