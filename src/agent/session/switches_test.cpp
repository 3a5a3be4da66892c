// What each live switch of the host's configuration does when it is missing, answers yes or no,
// or throws: the features a new session is offered, whether a viewer is admitted at all, and
// whether the session uses relays only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/input/fake_injector.h"
#include "agent/session/hostfix_test.h"

namespace kestrova::session::internal {
namespace {

struct switchCase {
  const char* name;
  // Sets the switches on a host that has an injector and chat configured.
  std::function<void(Config&, SwitchFuncs&)> edit;
  std::vector<kep::Feature> configured;  // the host's list
  std::vector<kep::Feature> offered;     // what a new session is offered
  const char* refused = "";              // empty: the viewer is admitted
  bool relayOnly = false;
};

void PrintTo(const switchCase& c, std::ostream* os) { *os << c.name; }

bool throwingSwitch() { throw std::runtime_error("the desktop's switch broke"); }

const std::vector<kep::Feature> kPlain = {kep::Feature("video.h264"), kep::Feature("input.v1"),
                                          kep::Feature("chat.v1")};
const std::vector<kep::Feature> kWithSAS = {kep::Feature("video.h264"), kep::Feature("input.v1"),
                                            kep::Feature("chat.v1"), kep::Feature("input.sas")};

const switchCase kSwitchCases[] = {
    {"NothingSet", nullptr, kPlain, kPlain},
    // The relay switch: missing, the network configuration decides; set, it decides alone.
    {"RelayFromTheNetworkConfiguration", [](Config& c, SwitchFuncs&) { c.RTC.RelayOnly = true; },
     kPlain, kPlain, "", true},
    {"RelaySwitchOn", [](Config&, SwitchFuncs& sw) { sw.RelayOnly = [] { return true; }; }, kPlain,
     kPlain, "", true},
    {"RelaySwitchOffOverridesTheNetworkConfiguration",
     [](Config& c, SwitchFuncs& sw) {
       c.RTC.RelayOnly = true;
       sw.RelayOnly = [] { return false; };
     },
     kPlain, kPlain, "", false},
    // A throwing relay switch counts as yes: the safer route.
    {"RelaySwitchThrowingCountsAsOn",
     [](Config&, SwitchFuncs& sw) { sw.RelayOnly = throwingSwitch; }, kPlain, kPlain, "", true},
    // Chat: missing, chat follows the configured Chat.
    {"ChatSwitchOn", [](Config&, SwitchFuncs& sw) { sw.ChatEnabled = [] { return true; }; }, kPlain,
     kPlain},
    {"ChatSwitchOff", [](Config&, SwitchFuncs& sw) { sw.ChatEnabled = [] { return false; }; },
     kPlain, F({"video.h264", "input.v1"})},
    {"ChatSwitchThrowingCountsAsOff",
     [](Config&, SwitchFuncs& sw) { sw.ChatEnabled = throwingSwitch; }, kPlain,
     F({"video.h264", "input.v1"})},
    // Ctrl+Alt+Del: configured, it is offered while available.
    {"SASAvailable",
     [](Config& c, SwitchFuncs& sw) {
       c.Parts.SAS = true;
       sw.SASAvailable = [] { return true; };
     },
     kWithSAS, kWithSAS},
    {"SASUnavailableNow",
     [](Config& c, SwitchFuncs& sw) {
       c.Parts.SAS = true;
       sw.SASAvailable = [] { return false; };
     },
     kWithSAS, kPlain},
    {"SASSwitchThrowingCountsAsOff",
     [](Config& c, SwitchFuncs& sw) {
       c.Parts.SAS = true;
       sw.SASAvailable = throwingSwitch;
     },
     kWithSAS, kPlain},
    {"SASWithoutItsSwitchIsNeverAvailable", [](Config& c, SwitchFuncs&) { c.Parts.SAS = true; },
     kWithSAS, kPlain},
    // The live list: only configured names count, in the live list's order.
    {"LiveListOffersOnlyConfiguredNames",
     [](Config&, SwitchFuncs& sw) {
       sw.Advertised = [] { return F({"chat.v1", "record.v1", "video.h264", "chat.v1"}); };
     },
     kPlain, F({"chat.v1", "video.h264"})},
    {"LiveListWithChatSwitchedOff",
     [](Config&, SwitchFuncs& sw) {
       sw.Advertised = [] { return F({"video.h264", "chat.v1"}); };
       sw.ChatEnabled = [] { return false; };
     },
     kPlain, F({"video.h264"})},
    {"LiveListThrowingOffersNothing",
     [](Config&, SwitchFuncs& sw) {
       sw.Advertised = []() -> std::vector<kep::Feature> { throw std::runtime_error("no list"); };
     },
     kPlain,
     {}},
    // Admission.
    {"BlockedPeer",
     [](Config&, SwitchFuncs& sw) {
       sw.Blocked = [](std::string_view id) { return id == kPeerID; };
     },
     kPlain, kPlain, "blocked"},
    {"OtherPeerBlocked",
     [](Config&, SwitchFuncs& sw) { sw.Blocked = [](std::string_view) { return false; }; }, kPlain,
     kPlain},
    // A throwing admission switch refuses rather than admits.
    {"BlockedSwitchThrowingRefuses",
     [](Config&, SwitchFuncs& sw) {
       sw.Blocked = [](std::string_view) -> bool { return throwingSwitch(); };
     },
     kPlain, kPlain, "blocked"},
    {"Busy",
     [](Config&, SwitchFuncs& sw) {
       sw.Busy = [](std::string_view, std::string_view) { return true; };
     },
     kPlain, kPlain, "busy"},
    {"NotBusy",
     [](Config&, SwitchFuncs& sw) {
       sw.Busy = [](std::string_view, std::string_view) { return false; };
     },
     kPlain, kPlain},
    {"BusySwitchThrowingRefuses",
     [](Config&, SwitchFuncs& sw) {
       sw.Busy = [](std::string_view, std::string_view) -> bool { return throwingSwitch(); };
     },
     kPlain, kPlain, "busy"},
    {"BlockedBeforeBusy",
     [](Config&, SwitchFuncs& sw) {
       sw.Blocked = [](std::string_view) { return true; };
       sw.Busy = [](std::string_view, std::string_view) { return true; };
     },
     kPlain, kPlain, "blocked"},
};

class SwitchTest : public HostFixture, public ::testing::WithParamInterface<switchCase> {
 protected:
  input::FakeInjector injector;
};

TEST_P(SwitchTest, DecidesOfferAdmissionAndRoute) {
  const switchCase& tc = GetParam();
  Make([&](Config& c) {
    c.Parts.Injector = &injector;
    c.Parts.Chat = true;
    SwitchFuncs sw;
    if (tc.edit) tc.edit(c, sw);
    c.Switches = NewSwitches(std::move(sw));
  });
  EXPECT_EQ(host->Features(), tc.configured);
  EXPECT_EQ(hostAccess::sessionFeatures(*host), tc.offered);
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  if (*tc.refused != 0) {
    signal.Offer(in);
    ASSERT_TRUE(events.Wait(EventRejected).has_value());
    EXPECT_THAT(in->Rejects(), ElementsAre(tc.refused));
    EXPECT_EQ(runs.load(), 0);
  } else {
    auto s = Admit(in);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->features, tc.offered);
    EXPECT_EQ(s->relayOnly, tc.relayOnly);
    auto accepted = events.Of(EventAccepted);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].RelayOnly, tc.relayOnly);
  }
  EXPECT_OK(Stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::session::internal
