#include "desktop/netdiag/netdiag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/netinfo/fake.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

namespace kestrova::netdiag {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(KESTROVA_NETDIAG_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kCommandPrefix =
    "New-NetFirewallRule -DisplayName \"Kestrova (inbound UDP)\" -Direction Inbound -Program '";
const std::string kCommandSuffix = "' -Protocol UDP -Action Allow -Profile Private,Domain";

struct DecideCase {
  const char* file;
  const char* state;
  const char* reason;
};

TEST(NetdiagTest, DecidesTheFixtureSnapshots) {
  const DecideCase cases[] = {
      {"no_active.json", "unknown", "no_active_network"},
      {"private_default_block.json", "blocked", "no_allow_rule"},
      {"public_default_block.json", "public", "public_network"},
      {"private_allow_tcp.json", "blocked", "no_allow_rule"},
      {"private_allow_any.json", "ok", "allowed"},
      {"private_allow_17.json", "ok", "allowed"},
      {"block_any_profile.json", "blocked", "block_rule"},
      {"disabled_and_outbound_block.json", "ok", "allowed"},
      {"domain_firewall_off.json", "ok", "firewall_off"},
      {"public_only_rule.json", "blocked", "no_allow_rule"},
      {"public_and_private_allowed.json", "public", "public_network"},
      {"block_outranks_public.json", "blocked", "block_rule"},
      {"unknown_category.json", "unknown", "no_active_network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = ParseSnapshot(Fixture(c.file));
    ASSERT_OK(s);
    auto [state, reason] = Decide(*s);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(NetdiagTest, VerdictOffersTheCommandOnlyForABlockedSafePath) {
  auto blocked = ParseSnapshot(Fixture("private_default_block.json"));
  ASSERT_OK(blocked);
  const std::string exe = R"(C:\Program Files (x86)\Kestrova\kestrova.exe)";
  EXPECT_EQ(Verdict(*blocked, exe),
            (Result{"blocked", "no_allow_rule", kCommandPrefix + exe + kCommandSuffix}));
  EXPECT_EQ(Verdict(*blocked, R"(C:\Users\O'Brien\kestrova.exe)"),
            (Result{"blocked", "no_allow_rule", ""}));
  auto pub = ParseSnapshot(Fixture("public_default_block.json"));
  ASSERT_OK(pub);
  EXPECT_EQ(Verdict(*pub, exe), (Result{"public", "public_network", ""}));
  EXPECT_EQ((Result{"blocked", "block_rule", "x"}).ToJSON(),
            R"({"state":"blocked","reason":"block_rule","command":"x"})");
}

TEST(NetdiagTest, SafeCommandPathAllowsOnlyCharactersThatCannotLeaveTheQuotes) {
  EXPECT_TRUE(safeCommandPath(R"(C:\Programme\Kestrova 2\kestrova.exe)"));
  EXPECT_TRUE(safeCommandPath("D:\\Пользователи\\東京\\١٢٣\\k.exe"));
  EXPECT_TRUE(safeCommandPath(std::string(1024, 'a')));
  EXPECT_FALSE(safeCommandPath(std::string(1025, 'a')));
  EXPECT_FALSE(safeCommandPath(""));
  for (const char* bad : {"a'b", "a\"b", "a`b", "a$b", "a;b", "a&b", "a/b", "a\tb", "a\nb",
                          "a\xE2\x80\x99"
                          "b",
                          "a\xC3",
                          "a\xE2\x80\xAE"
                          "b"}) {
    EXPECT_FALSE(safeCommandPath(bad)) << bad;
  }
}

TEST(NetdiagTest, RulesCoverUDPAndApplyToProfiles) {
  // White space goes before the comparison, so "1 7" reads as 17.
  for (const char* p : {"", " ", "udp", " Udp ", "17", "1 7", "any", "ANY"}) {
    EXPECT_TRUE(Rule{.Protocol = p}.coversUDP()) << p;
  }
  for (const char* p : {"TCP", "6", "UDPv6"}) {
    EXPECT_FALSE(Rule{.Protocol = p}.coversUDP()) << p;
  }
  EXPECT_TRUE(Rule{.Profile = 0}.appliesTo(2));
  EXPECT_TRUE(Rule{.Profile = 6}.appliesTo(2));
  EXPECT_FALSE(Rule{.Profile = 4}.appliesTo(2));
}

TEST(NetdiagTest, ParseSnapshotRefusesWhatIsNotASnapshot) {
  for (const char* bad :
       {"", "   ", "[]", "nul", R"({"Rules":[1]})", R"({"Active":["x"]})",
        R"({"Rules":[{"Enabled":"1"}]})", R"({"Profiles":[{"Name":3}]})", R"({"Active":[1.5]})"}) {
    auto s = ParseSnapshot(bad);
    EXPECT_THAT(s, testing::IsError(ErrSnapshot)) << bad;
    if (!s.has_value()) {
      EXPECT_THAT(s.error().Text(), ::testing::StartsWith("netdiag: firewall snapshot: "));
    }
  }
  // Unknown members are ignored; a lone object stands for a list of one.
  auto one = ParseSnapshot(
      R"({"Rules":{"Enabled":1,"Direction":1,"Action":2,"Profile":2,"Protocol":"UDP","X":[]},)"
      R"("Profiles":[{"Name":"Private","Enabled":1,"DefaultInbound":4}],"Active":1,"Extra":{}})");
  ASSERT_OK(one);
  ASSERT_EQ(one->Rules.size(), 1u);
  EXPECT_EQ(one->Active, std::vector<int64_t>{1});
  EXPECT_EQ(Decide(*one), (std::pair<State, std::string>{"ok", "allowed"}));
}

TEST(NetdiagTest, ShellVarReadsUfwConfiguration) {
  const std::string file =
      "# comment\nDEFAULT_INPUT_POLICY=\"DROP\"\n  "
      "IPV6=yes\nENABLED='yes'\nDEFAULT_INPUT_POLICY=\"ACCEPT\"\n"
      "BROKEN\n";
  EXPECT_EQ(internal::ShellVar(file, "DEFAULT_INPUT_POLICY"), "ACCEPT");
  EXPECT_EQ(internal::ShellVar(file, "ENABLED"), "yes");
  EXPECT_EQ(internal::ShellVar(file, "IPV6"), "yes");
  EXPECT_EQ(internal::ShellVar(file, "MISSING"), "");
}

// The Linux snapshot on scripted sources.
TEST(NetdiagTest, CheckReadsFirewalldZones) {
  struct Case {
    const char* zone;
    const char* target;
    Result want;
  };
  const Case cases[] = {
      {"public", "default", {"public", "public_network", ""}},
      {"external", "default", {"public", "public_network", ""}},
      {"home", "default", {"blocked", "no_allow_rule", ""}},
      {"work", "%%REJECT%%", {"blocked", "no_allow_rule", ""}},
      {"trusted", "ACCEPT", {"ok", "allowed", ""}},
      {"public", "ACCEPT", {"ok", "allowed", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    netinfo::FakeSources src;
    src.SetInterfaces({"eth0"});
    src.SetFirewalld("public");
    src.SetZoneOf("eth0", c.zone);
    src.SetZoneTarget(c.zone, c.target);
    EXPECT_EQ(Check(base::Context::Background(), "/opt/kestrova/kestrova", src), c.want);
  }
}

TEST(NetdiagTest, CheckPutsUnzonedInterfacesInTheDefaultZone) {
  netinfo::FakeSources src;
  src.SetInterfaces({"eth0", "wlan0"});
  src.SetFirewalld("trusted");
  src.SetZoneTarget("trusted", "ACCEPT");
  src.SetZoneOf("wlan0", "");
  EXPECT_EQ(Check(base::Context::Background(), "k", src), (Result{"ok", "allowed", ""}));
  // A second, private zone without an allowing target blocks.
  src.SetZoneOf("wlan0", "home");
  EXPECT_EQ(Check(base::Context::Background(), "k", src), (Result{"blocked", "no_allow_rule", ""}));
}

TEST(NetdiagTest, CheckFallsBackToUfwAndOtherwiseKnowsNothing) {
  const std::string enabled = "ENABLED=yes\nLOGLEVEL=low\n";
  struct Case {
    const char* name;
    std::optional<std::string> conf;
    std::optional<std::string> defaults;
    Result want;
  };
  const Case cases[] = {
      {"accept", enabled, "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n", {"ok", "allowed", ""}},
      {"drop", enabled, "DEFAULT_INPUT_POLICY=\"DROP\"\n", {"unknown", "query_failed", ""}},
      {"reject", enabled, "DEFAULT_INPUT_POLICY=\"REJECT\"\n", {"unknown", "query_failed", ""}},
      {"disabled",
       "ENABLED=no\n",
       "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n",
       {"unknown", "query_failed", ""}},
      {"no defaults", enabled, std::nullopt, {"unknown", "query_failed", ""}},
      {"no ufw", std::nullopt, std::nullopt, {"unknown", "query_failed", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netinfo::FakeSources src;
    src.SetInterfaces({"eth0"});
    if (c.conf) src.SetFile("/etc/ufw/ufw.conf", *c.conf);
    if (c.defaults) src.SetFile("/etc/default/ufw", *c.defaults);
    EXPECT_EQ(Check(base::Context::Background(), "k", src), c.want);
  }
}

TEST(NetdiagTest, CheckWithoutNetworksOrWithFailingQueries) {
  netinfo::FakeSources none;
  none.SetFirewalld("public");
  EXPECT_EQ(Check(base::Context::Background(), "k", none),
            (Result{"unknown", "no_active_network", ""}));

  netinfo::FakeSources ifaces_fail;
  ifaces_fail.FailInterfaces(base::Error::New("no bus"));
  EXPECT_EQ(Check(base::Context::Background(), "k", ifaces_fail),
            (Result{"unknown", "query_failed", ""}));

  // firewalld present but refusing: not a reason to trust ufw's files instead.
  netinfo::FakeSources fw_fail;
  fw_fail.SetInterfaces({"eth0"});
  fw_fail.FailFirewalld(base::Error::New("access denied"));
  fw_fail.SetFile("/etc/ufw/ufw.conf", "ENABLED=yes\n");
  fw_fail.SetFile("/etc/default/ufw", "DEFAULT_INPUT_POLICY=ACCEPT\n");
  EXPECT_EQ(Check(base::Context::Background(), "k", fw_fail),
            (Result{"unknown", "query_failed", ""}));
}

TEST(NetdiagTest, AHungQueryEndsAfterTwentySeconds) {
  base::FakeClock clock;
  netinfo::FakeSources src;
  src.SetHang(true);
  base::Duration elapsed{};
  auto r = testing::RunDriven(
      clock, base::seconds(1), [&] { return Check(base::Context::Background(), "k", src, clock); },
      &elapsed);
  EXPECT_EQ(r, (Result{"unknown", "query_failed", ""}));
  EXPECT_EQ(elapsed, base::seconds(20));
}

}  // namespace
}  // namespace kestrova::netdiag
