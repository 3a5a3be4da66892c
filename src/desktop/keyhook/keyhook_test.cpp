#include "desktop/keyhook/keyhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testing/error_matchers.h"
#include "winhook/fake.h"
#include "winhook/sys.h"

namespace kestrova::keyhook {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr winhook::Handle kSession = 0x4200001;
constexpr winhook::Handle kOther = 0x5100001;

// Records what reaches the page side, in order.
class RecordingSink : public Sink {
 public:
  void Key(uint16_t usage, bool down) override {
    const bool fail = throw_;
    Tried();
    if (fail) throw std::runtime_error("page gone");
    Add(std::to_string(usage) + (down ? " down" : " up"));
  }
  void ReleaseAll() override {
    const bool fail = throw_;
    Tried();
    if (fail) throw std::runtime_error("page gone");
    Add("releaseAll");
  }
  void Add(std::string s) {
    std::lock_guard l(mu_);
    got_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits until the last entry is want (a marker sent after the keys under test).
  std::vector<std::string> Until(const std::string& want) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return !got_.empty() && got_.back() == want; });
    return got_;
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    tries_ = 0;
    return std::exchange(got_, {});
  }
  void Tried() {
    std::lock_guard l(mu_);
    tries_++;
    cv_.notify_all();
  }
  void WaitTries(int n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return tries_ >= n; });
  }
  std::atomic<bool> throw_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  int tries_ = 0;
};

// A key: virtual-key code and set-1 scan code (with the E0 prefix as extended).
struct K {
  uint32_t vk;
  uint32_t scan;
  bool ext = false;
};
const K kLWin{0x5B, 0x5B, true}, kLCtrl{0xA2, 0x1D}, kLAlt{0xA4, 0x38}, kLShift{0xA0, 0x2A},
    kTab{0x09, 0x0F}, kEsc{0x1B, 0x01}, kPrint{0x2C, 0x37, true}, kE{0x45, 0x12}, kL{0x4C, 0x26},
    kDel{0x2E, 0x53, true}, kA{0x41, 0x1E}, kRWin{0x5C, 0x5C, true};

class KeyhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = winhook::internal::start(base::Context::Background(), 0, &sys_);
    ASSERT_OK(h);
    hook_ = std::move(*h);
    auto remove = Attach(hook_.get(), ctl_);
    ASSERT_OK(remove);
    remove_ = *remove;
    sys_.SetForeground(kSession);
    ctl_->SetSessionWindow(kSession);
    ctl_->SetEnabled(true);
    sink_->Take();
  }
  void TearDown() override {
    if (hook_) {
      EXPECT_OK(hook_->Close());
    }
  }

  // Presses or releases k; true when the event was kept from the system.
  bool Press(const K& k, bool up, uint32_t extra = 0) {
    winhook::KeyboardRecord r;
    r.vk = k.vk;
    r.scan_code = k.scan;
    r.flags = (k.ext ? 0x01 : 0) | (up ? 0x80 : 0) | extra | (alt_ ? 0x20 : 0);
    if (k.vk == kLAlt.vk) alt_ = !up;
    auto a = sys_.Key(r, up ? 0x101 : 0x100);
    EXPECT_TRUE(a.delivered);
    return a.result != 0;
  }
  // Flushes the delivery queue: the right Win key, which no case presses, is captured on its
  // own, so its release marks the end (a key a case uses could mark it too early and leave the
  // marker's own events to the next case).
  std::vector<std::string> Delivered() {
    EXPECT_TRUE(Press(kRWin, false));
    EXPECT_TRUE(Press(kRWin, true));
    auto got = sink_->Until("231 up");
    EXPECT_GE(got.size(), 2u);
    got.resize(got.size() - 2);
    sink_->Take();
    return got;
  }

  winhook::FakeSys sys_;
  std::unique_ptr<winhook::Hook> hook_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Controller> ctl_ = std::make_shared<Controller>(sink_);
  winhook::RemoveFunc remove_;
  bool alt_ = false;
};

TEST_F(KeyhookTest, ShortcutsAreKeptAndArriveAsUsagesInOrder) {
  struct Step {
    K key;
    bool up;
    bool kept;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"Win", {{kLWin, false, true}, {kLWin, true, true}}, {"227 down", "227 up"}},
      {"Alt+Tab",
       {{kLAlt, false, false}, {kTab, false, true}, {kTab, true, true}, {kLAlt, true, false}},
       {"43 down", "43 up"}},
      {"Alt+Esc",
       {{kLAlt, false, false}, {kEsc, false, true}, {kEsc, true, true}, {kLAlt, true, false}},
       {"41 down", "41 up"}},
      {"Ctrl+Esc",
       {{kLCtrl, false, false}, {kEsc, false, true}, {kEsc, true, true}, {kLCtrl, true, false}},
       {"41 down", "41 up"}},
      {"Print Screen",
       {{kPrint, false, true}, {kPrint, false, true}, {kPrint, true, true}},
       {"70 down", "70 down", "70 up"}},
      {"Win+E",
       {{kLWin, false, true}, {kE, false, true}, {kE, true, true}, {kLWin, true, true}},
       {"227 down", "8 down", "8 up", "227 up"}},
      {"Win+Shift: a modifier under Win passes",
       {{kLWin, false, true}, {kLShift, false, false}, {kLShift, true, false}, {kLWin, true, true}},
       {"227 down", "227 up"}},
      {"Ctrl+Shift+Esc",
       {{kLCtrl, false, false},
        {kLShift, false, false},
        {kEsc, false, false},
        {kEsc, true, false},
        {kLShift, true, false},
        {kLCtrl, true, false}},
       {}},
      {"Ctrl+Alt+Del",
       {{kLCtrl, false, false},
        {kLAlt, false, false},
        {kDel, false, false},
        {kDel, true, false},
        {kLAlt, true, false},
        {kLCtrl, true, false}},
       {}},
      {"Win+L",
       {{kLWin, false, true}, {kL, false, false}, {kL, true, false}, {kLWin, true, true}},
       {"227 down", "releaseAll", "227 up"}},
      {"modifiers alone and ordinary keys",
       {{kLCtrl, false, false}, {kLCtrl, true, false}, {kA, false, false}, {kA, true, false}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.steps) EXPECT_EQ(Press(s.key, s.up), s.kept) << s.key.vk;
    EXPECT_EQ(Delivered(), c.want);
  }
}

TEST_F(KeyhookTest, InjectedKeysAndOtherWindowsAreLeftAlone) {
  for (uint32_t injected : {0x10u, 0x02u}) {
    EXPECT_FALSE(Press(kLWin, false, injected));
    EXPECT_FALSE(Press(kLWin, true, injected));
  }
  sys_.SetForeground(kOther);
  EXPECT_FALSE(Press(kLWin, false));
  EXPECT_FALSE(Press(kLWin, true));
  sys_.SetForeground(kSession);
  ctl_->SetEnabled(false);
  EXPECT_THAT(sink_->Take(), ElementsAre("releaseAll"));
  EXPECT_FALSE(Press(kLWin, false));
  EXPECT_FALSE(Press(kLWin, true));
  ctl_->SetEnabled(true);
  EXPECT_THAT(Delivered(), IsEmpty());
}

TEST_F(KeyhookTest, WinPressedBeforeCaptureOnPassesOnRelease) {
  ctl_->SetEnabled(false);
  EXPECT_FALSE(Press(kLWin, false));
  ctl_->SetEnabled(true);
  // Still held: the next press of another key is under Win, which was not captured.
  EXPECT_FALSE(Press(kLWin, true));
  EXPECT_THAT(Delivered(), ElementsAre("releaseAll"));
}

TEST_F(KeyhookTest, CapturedKeyUpStaysKeptAfterFocusLeft) {
  EXPECT_TRUE(Press(kLWin, false));
  sink_->Until("227 down");
  ctl_->SetSessionWindow(0);
  sys_.SetForeground(kOther);
  EXPECT_TRUE(Press(kLWin, true)) << "the release of a kept press is kept too";
  sink_->Until("227 up");
  sys_.SetForeground(kSession);
  ctl_->SetSessionWindow(kSession);
  EXPECT_THAT(Delivered(), ElementsAre("227 down", "releaseAll", "227 up", "releaseAll"));
}

TEST_F(KeyhookTest, SessionEventsForgetHeldAndCapturedKeys) {
  struct Case {
    const char* name;
    std::function<void(winhook::FakeSys&)> raise;
  } cases[] = {
      {"lock", [](winhook::FakeSys& s) { s.Session(winhook::kSessionLock); }},
      {"unlock", [](winhook::FakeSys& s) { s.Session(winhook::kSessionUnlock); }},
      {"desktop switch", [](winhook::FakeSys& s) { s.WinEvent(winhook::kEventDesktopSwitch, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Press(kLCtrl, false));
    EXPECT_TRUE(Press(kLWin, false));
    c.raise(sys_);
    EXPECT_FALSE(Press(kEsc, false)) << "Ctrl is no longer held";
    EXPECT_FALSE(Press(kEsc, true));
    EXPECT_FALSE(Press(kLWin, true)) << "Win is no longer captured";
    EXPECT_THAT(Delivered(), ElementsAre("227 down", "releaseAll"));
  }
  // A window's move is no reason to forget anything.
  EXPECT_TRUE(Press(kLWin, false));
  sys_.WinEvent(winhook::kEventLocationChange, kSession);
  EXPECT_TRUE(Press(kLWin, true));
  EXPECT_THAT(Delivered(), ElementsAre("227 down", "227 up"));
}

TEST_F(KeyhookTest, FailingSinkIsCountedAndSkipped) {
  sink_->throw_ = true;
  EXPECT_TRUE(Press(kLWin, false));
  EXPECT_TRUE(Press(kLWin, true));
  ctl_->Release();
  // The copies reach the sink on the delivery task; wait until all three were tried.
  sink_->WaitTries(3);
  sink_->throw_ = false;
  EXPECT_THAT(Delivered(), IsEmpty());
  EXPECT_EQ(ctl_->SinkPanics(), 3u);
}

TEST_F(KeyhookTest, ForwardingHandsOnPassedKeysButNotTheSecureAttentionKeys) {
  EXPECT_FALSE(Press(kA, false));
  EXPECT_FALSE(Press(kA, true));
  EXPECT_THAT(Delivered(), IsEmpty()) << "nothing is forwarded unless asked";

  ctl_->SetForwarding(true);
  EXPECT_FALSE(Press(kA, false));
  EXPECT_FALSE(Press(kA, true));
  EXPECT_THAT(Delivered(), ElementsAre("4 down", "4 up"));

  for (const auto& k : {kLCtrl, kLAlt, kDel}) EXPECT_FALSE(Press(k, false));
  for (const auto& k : {kDel, kLAlt, kLCtrl}) EXPECT_FALSE(Press(k, true));
  EXPECT_THAT(Delivered(), ElementsAre("224 down", "226 down", "226 up", "224 up"));

  // A plain L is a key; Win+L is a release.
  EXPECT_TRUE(Press(kLWin, false));
  EXPECT_FALSE(Press(kL, false));
  EXPECT_FALSE(Press(kL, true));
  EXPECT_TRUE(Press(kLWin, true));
  EXPECT_FALSE(Press(kL, false));
  EXPECT_FALSE(Press(kL, true));
  EXPECT_THAT(Delivered(),
              ElementsAre("227 down", "releaseAll", "15 up", "227 up", "15 down", "15 up"));

  sys_.SetForeground(kOther);
  EXPECT_FALSE(Press(kA, false));
  EXPECT_FALSE(Press(kA, true));
  sys_.SetForeground(kSession);
  EXPECT_THAT(Delivered(), IsEmpty()) << "only keys for the session window";
}

TEST_F(KeyhookTest, RemovedFiltersSeeNothing) {
  remove_();
  remove_();
  EXPECT_FALSE(Press(kLWin, false));
  EXPECT_FALSE(Press(kLWin, true));
}

TEST(KeyhookAttachTest, Errors) {
  auto ctl = std::make_shared<Controller>(nullptr);
  EXPECT_THAT(Attach(nullptr, ctl).error(), IsError(ErrAttachArgs));
  winhook::FakeSys sys;
  auto h = winhook::internal::start(base::Context::Background(), 0, &sys);
  ASSERT_OK(h);
  EXPECT_THAT(Attach(h->get(), nullptr).error(), IsError(ErrAttachArgs));
  ASSERT_OK((*h)->Close());
  auto r = Attach(h->get(), ctl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "keyhook: attach filter: winhook: hook engine stopped");
  EXPECT_THAT(r.error(), IsError(winhook::ErrStopped));
}

TEST(KeyhookDeciderTest, ModifierBitsAndTheirLeftGenerics) {
  struct Case {
    uint32_t vk;
    uint8_t bit;
  } cases[] = {{0x11, 0x01}, {0xA2, 0x01}, {0xA3, 0x02}, {0x12, 0x04}, {0xA4, 0x04},
               {0xA5, 0x08}, {0x5B, 0x10}, {0x5C, 0x20}, {0x10, 0x40}, {0xA0, 0x40},
               {0xA1, 0x80}, {0x41, 0x00}, {0x14, 0x00}};
  for (const auto& c : cases) EXPECT_EQ(internal::modifierBit(c.vk), c.bit) << c.vk;

  internal::decider d;
  winhook::KeyboardEvent ev;
  ev.VK = 0xA3;  // right Ctrl
  EXPECT_EQ(d.decide(ev, true), 0);
  EXPECT_TRUE(d.ctrlHeld());
  ev.VK = 0x1B;
  EXPECT_EQ(d.decide(ev, true), 3);
  ev.VK = 0x1FF;  // wider than the table
  EXPECT_EQ(d.decide(ev, true), 0);
  ev.VK = 0x6E;  // numeric-pad Decimal with Ctrl and the Alt flag: the secure attention key
  ev.Flags = 0x20;
  EXPECT_EQ(d.decide(ev, true), 0);
  d.reset();
  EXPECT_FALSE(d.ctrlHeld());
  EXPECT_FALSE(d.captured[0x1B]);
}

TEST(KeyhookServiceTest, SetEnabledFromThePage) {
  auto ctl = std::make_shared<Controller>(nullptr);
  auto s = Service(ctl).PageService();
  EXPECT_EQ(s.name, "/internal/desktop/keyhook.Service");
  ASSERT_EQ(s.methods.size(), 1u);
  EXPECT_EQ(s.methods[0].first, "SetEnabled");
  webview::CallContext c;
  EXPECT_THAT(s.methods[0].second(c, "[true]"), ::testing::Optional(std::string("null")));
  EXPECT_TRUE(ctl->Enabled());
  EXPECT_FALSE(s.methods[0].second(c, "[1]").has_value());
  EXPECT_FALSE(s.methods[0].second(c, "[]").has_value());
  EXPECT_TRUE(ctl->Enabled());
  EXPECT_EQ((KeyPayload{227, true}.ToJSON()), R"({"usage":227,"down":true})");
}

// A session window that records its page events.
struct FakeWindow : Window {
  explicit FakeWindow(winhook::Handle h) : h(h) {}
  winhook::Handle h;
  std::mutex mu;
  std::vector<std::string> events;
  winhook::Handle HWND() const override { return h; }
  void Emit(std::string_view event, std::string_view payload) override {
    std::lock_guard l(mu);
    events.push_back(std::string(event) + " " + std::string(payload));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
};

struct FakeLifecycle : Lifecycle {
  std::vector<std::string> calls;
  std::vector<base::Error> start_errs;  // consumed front first
  base::Error Start() override {
    calls.push_back("start");
    if (start_errs.empty()) return {};
    auto e = start_errs.front();
    start_errs.erase(start_errs.begin());
    return e;
  }
  void Stop() override { calls.push_back("stop"); }
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_->SetTracker(tracker_); }
  std::shared_ptr<trackerSink> sink_ = std::make_shared<trackerSink>();
  std::shared_ptr<Controller> ctl_ = std::make_shared<Controller>(sink_);
  std::shared_ptr<FakeLifecycle> life_ = std::make_shared<FakeLifecycle>();
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>(ctl_, life_);
  std::shared_ptr<FakeWindow> a_ = std::make_shared<FakeWindow>(0xA),
                              b_ = std::make_shared<FakeWindow>(0xB);
};

TEST_F(TrackerTest, FirstOpenStartsAFailedStartIsRetriedLastCloseStops) {
  const auto broken = base::Error::New("attach the system-key capture: no display");
  life_->start_errs = {broken};
  EXPECT_THAT(tracker_->Opened(a_), IsError(broken));
  EXPECT_OK(tracker_->Opened(b_));
  EXPECT_OK(tracker_->Opened(b_));
  EXPECT_THAT(life_->calls, ElementsAre("start", "start"));
  EXPECT_THAT(tracker_->Opened(nullptr), IsError(ErrNilWindow));

  ctl_->SetEnabled(true);
  tracker_->Closed(a_);
  EXPECT_TRUE(ctl_->Enabled());
  EXPECT_THAT(life_->calls, ElementsAre("start", "start"));
  tracker_->Closed(b_);
  EXPECT_FALSE(ctl_->Enabled()) << "a new window needs its page to switch capture on again";
  EXPECT_THAT(life_->calls, ElementsAre("start", "start", "stop"));
  tracker_->Closed(b_);
  EXPECT_THAT(life_->calls, ElementsAre("start", "start", "stop"));
  EXPECT_OK(tracker_->Opened(a_));
  EXPECT_THAT(life_->calls, ElementsAre("start", "start", "stop", "start"));
}

TEST_F(TrackerTest, FocusFollowsOpenWindowsAndReleasesReachTheRightPage) {
  ASSERT_OK(tracker_->Opened(a_));
  ASSERT_OK(tracker_->Opened(b_));
  auto stranger = std::make_shared<FakeWindow>(0xC);
  tracker_->Focused(stranger);
  EXPECT_EQ(ctl_->SessionWindow(), 0u);
  EXPECT_EQ(tracker_->FocusedWindow(), nullptr);

  tracker_->Focused(a_);
  EXPECT_EQ(ctl_->SessionWindow(), 0xAu);
  EXPECT_THAT(a_->Take(), ElementsAre("keyhook:releaseAll null"));
  sink_->Key(4, true);
  EXPECT_THAT(a_->Take(), ElementsAre(R"(keyhook:key {"usage":4,"down":true})"));

  tracker_->FocusLost(b_);  // not the focused one: nothing changes
  EXPECT_EQ(ctl_->SessionWindow(), 0xAu);
  tracker_->Focused(b_);
  EXPECT_EQ(ctl_->SessionWindow(), 0xBu);
  EXPECT_THAT(b_->Take(), ElementsAre("keyhook:releaseAll null"));

  tracker_->FocusLost(b_);
  EXPECT_EQ(ctl_->SessionWindow(), 0u);
  EXPECT_THAT(b_->Take(), ElementsAre("keyhook:releaseAll null"))
      << "the release reaches the window losing the focus";
  sink_->Key(4, false);
  sink_->ReleaseAll();
  EXPECT_THAT(a_->Take(), IsEmpty());
  EXPECT_THAT(b_->Take(), IsEmpty());

  tracker_->Focused(a_);
  a_->Take();
  tracker_->Closed(a_);
  EXPECT_THAT(a_->Take(), ElementsAre("keyhook:releaseAll null"));
  EXPECT_EQ(tracker_->FocusedWindow(), nullptr);
  tracker_->Focused(a_);
  EXPECT_EQ(tracker_->FocusedWindow(), nullptr) << "a closed window is no longer tracked";
}

TEST_F(TrackerTest, ServiceNeedsAController) {
  EXPECT_OK(tracker_->Service());
  Tracker bare(nullptr, life_);
  EXPECT_THAT(bare.Service().error(), IsError(ErrNilController));
}

}  // namespace
}  // namespace kestrova::keyhook
