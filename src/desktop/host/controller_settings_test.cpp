// What the controller does with each setting it reads at use, given or missing. A missing
// reading switches its feature off, except where a table below says otherwise (the host name,
// the chat switch and the relay switch fall back to a default of the session host's); a
// reading that throws counts as its consumer says (the admission's block check as "nobody",
// the session host's as "blocked").
#include <algorithm>
#include <stdexcept>

#include "desktop/host/controller.h"
#include "desktop/host/controller_fake_test.h"

namespace kestrova::host::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The readings of one case; an empty member is a missing reading.
struct liveReadings {
  std::function<std::string()> hostName;
  std::function<bool(std::string_view deviceID)> blocked;
  std::function<bool()> paused, sound, flash, chatEnabled, relayOnly;
  std::function<std::optional<kep::TURNInfo>()> turn;
};

// The readings of a case; a missing one is the interface's default.
class scriptedReadings final : public LiveSettings {
 public:
  explicit scriptedReadings(liveReadings r) : r_(std::move(r)) {}
  std::string HostName() override { return r_.hostName ? r_.hostName() : LiveSettings::HostName(); }
  bool Blocked(std::string_view id) override {
    return r_.blocked ? r_.blocked(id) : LiveSettings::Blocked(id);
  }
  bool Paused() override { return r_.paused ? r_.paused() : LiveSettings::Paused(); }
  bool Sound() override { return r_.sound ? r_.sound() : LiveSettings::Sound(); }
  bool Flash() override { return r_.flash ? r_.flash() : LiveSettings::Flash(); }
  std::optional<bool> ChatEnabled() override {
    return r_.chatEnabled ? std::optional<bool>(r_.chatEnabled()) : LiveSettings::ChatEnabled();
  }
  std::optional<bool> RelayOnly() override {
    return r_.relayOnly ? std::optional<bool>(r_.relayOnly()) : LiveSettings::RelayOnly();
  }
  std::optional<kep::TURNInfo> TURN() override {
    return r_.turn ? r_.turn() : LiveSettings::TURN();
  }

 private:
  liveReadings r_;
};

void useReadings(Config& c, const liveReadings& r) {
  c.Live = std::make_shared<scriptedReadings>(r);
}

std::function<bool()> readsAs(bool v) {
  return [v] { return v; };
}
bool unreadableSwitch() { throw std::runtime_error("unreadable"); }

class fixedSettings final : public SettingsStore {
 public:
  explicit fixedSettings(bool chatOff) : s_(settings::Default()) { s_.general.chat_off = chatOff; }
  settings::Settings Get() override { return s_; }
  std::pair<settings::Settings, base::Error> Update(const settings::Manager::ChangeFunc&) override {
    return {s_, base::Error::New("read-only")};
  }

 private:
  settings::Settings s_;
};

TEST_F(ControllerTest, PausedAndBlockedDecideAdmissionGivenOrMissing) {
  enum outcome { prompted, declinedPaused, refusedBlocked };
  auto blocks = [](std::string_view id) {
    return [id = std::string(id)](std::string_view peer) { return peer == id; };
  };
  auto unreadableList = [](std::string_view) -> bool { throw std::runtime_error("unreadable"); };
  struct tc {
    const char* name;
    std::function<bool()> paused;
    std::function<bool(std::string_view)> blocked;
    outcome want;
  };
  const tc cases[] = {
      {"both missing", nullptr, nullptr, prompted},
      {"not paused", readsAs(false), nullptr, prompted},
      {"an unreadable pause is no pause", unreadableSwitch, nullptr, prompted},
      {"paused, no block list", readsAs(true), nullptr, declinedPaused},
      {"paused, another viewer blocked", readsAs(true), blocks("123456789"), declinedPaused},
      {"paused and blocked: the session host refuses", readsAs(true), blocks("999999999"),
       refusedBlocked},
      {"paused, an unreadable list blocks nobody here", readsAs(true), unreadableList,
       declinedPaused},
      {"blocked, pause missing", nullptr, blocks("999999999"), refusedBlocked},
      {"an unreadable list blocks in the session host", nullptr, unreadableList, refusedBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make([&](Config& cf) {
      useReadings(cf, liveReadings{.blocked = c.blocked, .paused = c.paused});
    });
    auto in = std::make_shared<fakeIncoming>("999999999");
    const size_t before = windows.Windows().size();
    HandleAsync(in);
    switch (c.want) {
      case prompted:
        ASSERT_TRUE(Eventually([&] { return windows.Windows().size() > before; }));
        EXPECT_THAT(in->Rejects(), IsEmpty());
        break;
      case declinedPaused:
        JoinHandles();
        EXPECT_THAT(in->Rejects(), ElementsAre("paused"));
        EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticePaused, "999999999")));
        break;
      case refusedBlocked:
        // The session host answers on its own task: the handler may return before it did.
        JoinHandles();
        ASSERT_TRUE(Eventually([&] { return !in->Rejects().empty(); }));
        EXPECT_THAT(in->Rejects(), ElementsAre("blocked"));
        EXPECT_EQ(windows.Windows().size(), before);
        break;
    }
    Reset();
  }
}

TEST_F(ControllerTest, HostNameGivenOrMissing) {
  struct tc {
    const char* name;
    std::function<std::string()> hostName;
    const char* want;
  };
  const tc cases[] = {
      {"missing: the session host's default", nullptr, "kestrova"},
      {"given", [] { return std::string("front-desk"); }, "front-desk"},
      {"empty: the default", [] { return std::string(); }, "kestrova"},
      {"unreadable: the default", []() -> std::string { throw std::runtime_error("unreadable"); },
       "kestrova"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make([&](Config& cf) { useReadings(cf, liveReadings{.hostName = c.hostName}); });
    auto in = std::make_shared<fakeIncoming>("111222333");
    Admit(in);
    EXPECT_THAT(in->HostNames(), ElementsAre(c.want));
    Reset();
  }
}

TEST_F(ControllerTest, SoundAndFlashOfTheConsentWindowGivenOrMissing) {
  struct tc {
    const char* name;
    std::function<bool()> sound, flash;
    std::vector<std::string> want;
  };
  const tc cases[] = {
      {"both missing", nullptr, nullptr, {}},
      {"both on", readsAs(true), readsAs(true), {"flash", "beep"}},
      {"sound on, flash off", readsAs(true), readsAs(false), {"beep"}},
      {"flash on, sound missing", nullptr, readsAs(true), {"flash"}},
      {"both unreadable", unreadableSwitch, unreadableSwitch, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make([&](Config& cf) { useReadings(cf, liveReadings{.sound = c.sound, .flash = c.flash}); });
    const size_t before = windows.Windows().size();
    HandleAsync(std::make_shared<fakeIncoming>("111222333"));
    ASSERT_TRUE(Eventually([&] { return windows.Windows().size() > before; }));
    auto win = windows.Windows().back();
    // Sound and flash follow the focus in the same step, which ends before the windows go.
    ASSERT_TRUE(Eventually([&] {
      auto calls = win->Calls();
      return std::find(calls.begin(), calls.end(), "focus") != calls.end();
    }));
    Reset();
    std::vector<std::string> got;
    for (const auto& call : win->Calls()) {
      if (call == "flash" || call == "beep") got.push_back(call);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The chat switch: a given one decides; a missing one leaves it to the settings store, and
// without a store chat is offered whenever the host offers chat at all.
TEST_F(ControllerTest, ChatSwitchGivenOrMissing) {
  struct tc {
    const char* name;
    std::function<bool()> chatEnabled;
    std::optional<bool> storeChatOff;  // none: no settings store
    bool offered;
  };
  const tc cases[] = {
      {"missing, no store", nullptr, std::nullopt, true},
      {"missing, store has chat on", nullptr, false, true},
      {"missing, store has chat off", nullptr, true, false},
      {"given off", readsAs(false), std::nullopt, false},
      {"given on beats the store", readsAs(true), true, true},
      {"unreadable: off", unreadableSwitch, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fixedSettings> store;
    if (c.storeChatOff) store.emplace(*c.storeChatOff);
    Make([&](Config& cf) {
      cf.Chat = true;
      if (store) cf.Stores.Settings = &*store;
      useReadings(cf, liveReadings{.chatEnabled = c.chatEnabled});
    });
    const auto features = session::internal::hostAccess::sessionFeatures(ctl->Host());
    const bool offered = std::any_of(features.begin(), features.end(), [](const kep::Feature& f) {
      return f == std::string_view("chat.v1");
    });
    EXPECT_EQ(offered, c.offered);
    Reset();
  }
}

// The relay switch, read once per session: a given one decides; a missing one leaves it to the
// configured transport.
TEST_F(ControllerTest, RelaySwitchGivenOrMissing) {
  struct tc {
    const char* name;
    std::function<bool()> relayOnly;
    bool configured;
    bool want;
  };
  const tc cases[] = {
      {"missing, configured direct", nullptr, false, false},
      {"missing, configured relayed", nullptr, true, true},
      {"given off beats the configuration", readsAs(false), true, false},
      {"given on", readsAs(true), false, true},
      {"unreadable: relayed", unreadableSwitch, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make([&](Config& cf) {
      cf.RTC.RelayOnly = c.configured;
      useReadings(cf, liveReadings{.relayOnly = c.relayOnly});
    });
    Admit(std::make_shared<fakeIncoming>("111222333"));
    const auto accepted = events.Of(session::EventAccepted);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].RelayOnly, c.want);
    Reset();
  }
}

TEST_F(ControllerTest, RelayServersGivenOrMissing) {
  kep::TURNInfo servers;
  servers.URLs = {"turn:relay.example:3478"};
  servers.Username = "u";
  struct tc {
    const char* name;
    std::function<std::optional<kep::TURNInfo>()> turn;
    bool want;
  };
  const tc cases[] = {
      {"missing: none", nullptr, false},
      {"given", [&] { return std::optional<kep::TURNInfo>(servers); }, true},
      {"none known", [] { return std::optional<kep::TURNInfo>(); }, false},
      {"unreadable: none",
       []() -> std::optional<kep::TURNInfo> { throw std::runtime_error("unreadable"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make([&](Config& cf) { useReadings(cf, liveReadings{.turn = c.turn}); });
    auto got = controllerAccess::turn(*ctl);
    ASSERT_EQ(got.has_value(), c.want);
    if (got) {
      EXPECT_EQ(got->URLs, servers.URLs);
    }
    Reset();
  }
}

}  // namespace
}  // namespace kestrova::host::internal
