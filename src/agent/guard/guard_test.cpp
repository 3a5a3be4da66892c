#include "agent/guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/guard/fake.h"
#include "agent/guard/guard_internal.h"
#include "base/format.h"
#include "testing/error_matchers.h"
#include "winhook/fake.h"
#include "winhook/sys.h"

namespace kestrova::guard {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;

// Records the sink's calls as text lines.
struct RecSink final : RectSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void SetRect(Handle hwnd, const Kind& kind, const Rect& rect) override {
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("set %#x %s %s", hwnd, kind, rect.String()));
    cv.notify_all();
  }
  void RemoveRect(Handle hwnd) override {
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("remove %#x", hwnd));
    cv.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
};

winhook::KeyboardRecord KeyRec(uint32_t vk, uint32_t flags = 0) {
  winhook::KeyboardRecord r;
  r.vk = vk;
  r.flags = flags;
  return r;
}

constexpr uint32_t kInjected = 0x10;
constexpr Handle kWin = 0x10;
const Rect kRect{100, 100, 300, 200};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = winhook::internal::start(base::Context::Background(), 0, &sys_);
    ASSERT_OK(h);
    hook_ = std::move(*h);
    auto g = Guard::New(base::Context::Background(), Cfg());
    ASSERT_OK(g);
    guard_ = std::move(*g);
  }
  void TearDown() override {
    guard_.reset();
    // Some tests end the engine with an error on purpose.
    if (hook_) (void)hook_->Close();
  }
  Config Cfg() {
    Config c;
    c.Hooks = hook_.get();
    c.Sink = &sink_;
    c.Clock = &clock_;
    c.Windows = &wins_;
    return c;
  }
  // Runs one poll through the ticker and waits until it is applied: the tracker polls one at a
  // time, so once the measurement of the poll after it has started, it is done.
  void Tick() {
    for (int i = 0; i < 2; ++i) {
      const int before = wins_.BoundsCalls();
      clock_.Advance(base::milliseconds(50));
      ASSERT_TRUE(wins_.WaitBoundsCalls(before + 1));
    }
  }

  winhook::FakeSys sys_;
  std::unique_ptr<winhook::Hook> hook_;
  FakeWindows wins_;
  RecSink sink_;
  base::FakeClock clock_;
  std::unique_ptr<Guard> guard_;
};

TEST_F(GuardTest, RegistersThreeFiltersThatCloseRemoves) {
  wins_.Add(kWin, kRect);
  ASSERT_OK(guard_->Protect(kWin, kKindConsent));
  sys_.SetForeground(kWin);
  EXPECT_EQ(sys_.Key(KeyRec(0x41, kInjected)).result, 1);
  guard_->Close();
  guard_->Close();
  EXPECT_TRUE(guard_->Done().Done());
  EXPECT_EQ(sys_.Key(KeyRec(0x41, kInjected)).result, 0);  // no filter left
  EXPECT_THAT(guard_->Emergency().Recv(base::Context::Background()), IsError(base::ErrQueueClosed));
  EXPECT_THAT(guard_->Errors().Recv(base::Context::Background()), IsError(base::ErrQueueClosed));
  EXPECT_THAT(guard_->Protect(kWin, kKindConsent), IsError(ErrClosed));
}

TEST_F(GuardTest, ProtectErrors) {
  wins_.Add(kWin, kRect);
  wins_.AddForeign(0x20, kRect);
  wins_.Add(0x30, kRect);
  wins_.FailBounds(0x30, base::Error::New("BadWindow"));
  wins_.Add(0x40, Rect{5, 5, 5, 9});
  ASSERT_OK(guard_->Protect(kWin, kKindPanel));
  sink_.WaitFor(1);
  struct Case {
    Handle hwnd;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {0, kKindConsent, "guard: zero window handle"},
      {kWin, "viewer", "guard: unknown window kind: \"viewer\""},
      {kWin, kKindConsent, "guard: window is already protected: 0x10"},
      {0x20, kKindConsent, "guard: not a top-level window of this process: 0x20"},
      {0x99, kKindConsent, "guard: not a top-level window of this process: 0x99"},
      {0x30, kKindConsent, "guard: protect 0x30: BadWindow"},
      {0x40, kKindConsent, "guard: protect 0x40: empty window rectangle (5,5)-(5,9)"},
  };
  for (const Case& c : cases) {
    auto r = guard_->Protect(c.hwnd, c.kind);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_THAT(guard_->Protect(0, "x"), IsError(ErrZeroWindow));
  EXPECT_THAT(guard_->Protect(1, "x"), IsError(ErrUnknownKind));
  EXPECT_THAT(guard_->Protect(kWin, kKindPanel), IsError(ErrAlreadyProtected));
  EXPECT_THAT(guard_->Protect(0x20, kKindPanel), IsError(ErrNotOwnTopLevel));
  guard_->Close();
  auto closed = guard_->Protect(0x40, kKindPanel);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "guard: closed");
  // Only the one protection ever reached the sink.
  EXPECT_THAT(sink_.Calls(), ElementsAre("set 0x10 panel (100,100)-(300,200)", "remove 0x10"));
}

TEST_F(GuardTest, ProtectionShieldsAtOnceUntilClosed) {
  wins_.Add(kWin, kRect);
  auto p = guard_->Protect(kWin, kKindConsent);
  ASSERT_OK(p);
  EXPECT_EQ((*p)->HWND(), kWin);
  EXPECT_EQ((*p)->Kind(), kKindConsent);
  EXPECT_EQ((*p)->Rect(), kRect);
  EXPECT_EQ(guard_->Stats().Protected, 1);
  sys_.SetForeground(kWin);
  EXPECT_EQ(sys_.Key(KeyRec(0x41, kInjected)).result, 1);
  EXPECT_TRUE(sys_.Key(KeyRec(0x41)).passed_on);  // physical
  winhook::MouseRecord click;
  click.x = 100;
  click.y = 100;
  click.flags = 0x01;
  EXPECT_EQ(sys_.Mouse(click, 0x201).result, 1);
  click.x = 300;
  EXPECT_EQ(sys_.Mouse(click, 0x201).result, 0);
  EXPECT_EQ(guard_->Stats().BlockedKeyboard, 1u);
  EXPECT_EQ(guard_->Stats().BlockedMouse, 1u);

  (*p)->Close();
  (*p)->Close();
  EXPECT_TRUE((*p)->Done().Done());
  EXPECT_EQ(sys_.Key(KeyRec(0x41, kInjected)).result, 0);
  EXPECT_EQ(guard_->Stats().Protected, 0);
  EXPECT_THAT(sink_.Calls(), ElementsAre("set 0x10 consent (100,100)-(300,200)", "remove 0x10"));
  // The same window can be protected again.
  EXPECT_OK(guard_->Protect(kWin, kKindConsent));
}

TEST_F(GuardTest, PollsReportMovesOnceAndKeepTheLastGoodRectangle) {
  wins_.Add(kWin, kRect);
  auto p = guard_->Protect(kWin, kKindPanel);
  ASSERT_OK(p);
  Tick();  // unchanged: nothing reported
  EXPECT_EQ(sink_.Calls().size(), 1u);
  wins_.Move(kWin, Rect{0, 0, 50, 60});
  Tick();
  Tick();
  EXPECT_THAT(sink_.Calls(),
              ElementsAre("set 0x10 panel (100,100)-(300,200)", "set 0x10 panel (0,0)-(50,60)"));
  EXPECT_EQ((*p)->Rect(), (Rect{0, 0, 50, 60}));
  // A failed or empty measurement keeps the last rectangle, for the shield too.
  wins_.FailBounds(kWin, base::Error::New("BadDrawable"));
  Tick();
  wins_.FailBounds(kWin, base::Error());
  wins_.Move(kWin, Rect{70, 70, 70, 90});
  Tick();
  EXPECT_EQ(sink_.Calls().size(), 2u);
  EXPECT_EQ((*p)->Rect(), (Rect{0, 0, 50, 60}));
  winhook::MouseRecord click;
  click.x = 10;
  click.y = 10;
  click.flags = 0x01;
  EXPECT_EQ(sys_.Mouse(click).result, 1);
}

TEST_F(GuardTest, DestroyedWindowEndsItsProtectionAtTheNextPoll) {
  wins_.Add(kWin, kRect);
  auto p = guard_->Protect(kWin, kKindConsent);
  ASSERT_OK(p);
  wins_.Destroy(kWin);
  clock_.Advance(base::milliseconds(50));
  (*p)->Done().Wait();
  EXPECT_EQ(guard_->Stats().Protected, 0);
  sys_.SetForeground(kWin);
  EXPECT_EQ(sys_.Key(KeyRec(0x41, kInjected)).result, 0);
  EXPECT_THAT(sink_.Calls(), ElementsAre("set 0x10 consent (100,100)-(300,200)", "remove 0x10"));
}

TEST_F(GuardTest, LocationChangeWakesTheTrackerWithoutATick) {
  wins_.Add(kWin, kRect);
  ASSERT_OK(guard_->Protect(kWin, kKindPanel));
  const uint64_t queued = hook_->Stats().Queued;
  sys_.WinEvent(winhook::kEventLocationChange, 0x77);  // not protected: nothing queued
  EXPECT_EQ(hook_->Stats().Queued, queued);
  wins_.Move(kWin, Rect{1, 2, 3, 4});
  sys_.WinEvent(winhook::kEventLocationChange, kWin);
  ASSERT_TRUE(sink_.WaitFor(2));
  EXPECT_EQ(sink_.Calls()[1], "set 0x10 panel (1,2)-(3,4)");
}

TEST_F(GuardTest, EmergencyPresses) {
  for (uint32_t vk : {0xA2u, 0xA4u, 0xA0u}) sys_.Key(KeyRec(vk));
  sys_.Key(KeyRec(0x7B));
  sys_.Key(KeyRec(0x7B));  // auto-repeat
  auto ev = guard_->Emergency().Recv(base::Context::Background());
  ASSERT_OK(ev);
  EXPECT_EQ(ev->At, clock_.Now());
  // F12 still reached the system.
  EXPECT_TRUE(sys_.Key(KeyRec(0x7B, 0x80)).passed_on);
  // Two presses while nobody reads: one queued, both counted.
  sys_.Key(KeyRec(0x7B));
  sys_.Key(KeyRec(0x7B, 0x80));
  sys_.Key(KeyRec(0x7B));
  sys_.Key(KeyRec(0x7B, 0x80));
  // The copies are delivered in order: once a later copy reached a filter registered after the
  // guard's, the hotkey's deliveries before it are done.
  std::mutex mu;
  std::condition_variable cv;
  bool marker = false;
  winhook::Filter probe;
  probe.Name = "probe";
  probe.Keyboard = [](const winhook::KeyboardEvent& e) {
    return e.VK == 0x42 ? winhook::ActionQueue : winhook::ActionPass;
  };
  probe.Deliver = [&](const winhook::Event&) {
    std::lock_guard l(mu);
    marker = true;
    cv.notify_all();
  };
  auto remove_probe = hook_->Add(probe);
  ASSERT_OK(remove_probe);
  sys_.Key(KeyRec(0x42));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return marker; }));
  }
  (*remove_probe)();
  EXPECT_EQ(guard_->Stats().Emergency, 3u);
  EXPECT_EQ(guard_->Emergency().Len(), 1u);
  // Injected chords do nothing; a session lock resets.
  sys_.Session(7);
  EXPECT_EQ(guard_->Stats().HotkeyResets, 1u);
  for (uint32_t vk : {0xA2u, 0xA4u, 0xA0u, 0x7Bu}) sys_.Key(KeyRec(vk, kInjected));
  sys_.WinEvent(winhook::kEventDesktopSwitch, 0);
  EXPECT_EQ(guard_->Stats().HotkeyResets, 2u);
  guard_->Close();
  EXPECT_EQ(guard_->Stats().Emergency, 3u);
}

TEST_F(GuardTest, StoppedEngineIsReportedWhileRectanglesGoOn) {
  wins_.Add(kWin, kRect);
  sys_.FailNextMessage(base::Error::New("boom"));
  hook_->Done().Wait();
  auto err = guard_->Errors().Recv(base::Context::Background());
  ASSERT_OK(err);
  EXPECT_EQ(err->Text(),
            "guard: hook engine stopped, input shield and emergency hotkey are off: "
            "winhook: message loop: GetMessageW: boom");
  EXPECT_THAT(*err, IsError(ErrHooksStopped));
  EXPECT_TRUE(guard_->Stats().HooksStopped);
  EXPECT_EQ(guard_->Errors().Len(), 0u);
  ASSERT_OK(guard_->Protect(kWin, kKindConsent));
  wins_.Move(kWin, Rect{0, 0, 10, 10});
  clock_.Advance(base::milliseconds(50));
  ASSERT_TRUE(sink_.WaitFor(2));
  EXPECT_EQ(sink_.Calls()[1], "set 0x10 consent (0,0)-(10,10)");
}

TEST_F(GuardTest, CancelledTokenShutsDownAndReportsEveryRemoval) {
  guard_.reset();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto g = Guard::New(ctx, Cfg());
  ASSERT_OK(g);
  wins_.Add(1, kRect);
  wins_.Add(2, kRect);
  auto a = (*g)->Protect(1, kKindConsent);
  auto b = (*g)->Protect(2, kKindPanel);
  ASSERT_OK(a);
  ASSERT_OK(b);
  cancel();
  (*g)->Done().Wait();
  EXPECT_TRUE((*a)->Done().Done());
  EXPECT_TRUE((*b)->Done().Done());
  auto calls = sink_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
              ::testing::UnorderedElementsAre("remove 0x1", "remove 0x2"));
  EXPECT_EQ((*g)->Stats().Protected, 0);
}

// A registry whose Add fails on a chosen call, and whose engine may already be done.
struct FakeRegistry final : winhook::FilterRegistry {
  int fail_at = -1;
  int adds = 0;
  std::vector<std::string> removed;
  base::Context done;
  base::CancelFunc finish;
  base::Error err;
  FakeRegistry() { std::tie(done, finish) = base::WithCancel(base::Context::Background()); }
  base::Result<winhook::RemoveFunc> Add(winhook::Filter f) override {
    if (adds++ == fail_at) return base::Fail(base::Error::New("refused"));
    return winhook::RemoveFunc([this, name = f.Name] { removed.push_back(name); });
  }
  const base::Context& Done() const override { return done; }
  base::Error Err() const override { return done.Done() ? err : base::Error(); }
};

TEST(GuardNewTest, ConstructionErrorsLeaveNoFilter) {
  FakeWindows wins;
  Config none;
  none.Windows = &wins;
  auto r = Guard::New(base::Context::Background(), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "guard: Config.Hooks is required");

  FakeRegistry reg;
  Config cfg;
  cfg.Hooks = &reg;
  cfg.Windows = &wins;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  r = Guard::New(ctx, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "guard: context canceled");
  EXPECT_EQ(reg.adds, 0);

  struct Case {
    int fail_at;
    std::string text;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {0, "guard: register input shield: refused", {}},
      {1, "guard: register emergency hotkey: refused", {"guard.injected-input-shield"}},
      {2,
       "guard: register window tracker: refused",
       {"guard.emergency-hotkey", "guard.injected-input-shield"}},
  };
  for (const Case& c : cases) {
    FakeRegistry failing;
    failing.fail_at = c.fail_at;
    cfg.Hooks = &failing;
    auto g = Guard::New(base::Context::Background(), cfg);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), c.text);
    EXPECT_EQ(failing.removed, c.removed);
  }

  for (bool with_err : {false, true}) {
    FakeRegistry stopped;
    if (with_err) stopped.err = base::Error::New("winhook: message loop: gone");
    stopped.finish();
    cfg.Hooks = &stopped;
    auto g = Guard::New(base::Context::Background(), cfg);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(),
              std::string("guard: hook engine stopped, input shield and emergency hotkey are "
                          "off: ") +
                  (with_err ? "winhook: message loop: gone" : "stopped without error"));
    EXPECT_THAT(g.error(), IsError(ErrHooksStopped));
    EXPECT_THAT(stopped.removed, ElementsAre("guard.injected-input-shield",
                                             "guard.emergency-hotkey", "guard.window-tracker"));
  }
}

TEST(GuardNewTest, FiltersAsRegistered) {
  FakeRegistry reg;
  std::vector<winhook::Filter> seen;
  struct Capture final : winhook::FilterRegistry {
    FakeRegistry& inner;
    std::vector<winhook::Filter>& seen;
    Capture(FakeRegistry& r, std::vector<winhook::Filter>& s) : inner(r), seen(s) {}
    base::Result<winhook::RemoveFunc> Add(winhook::Filter f) override {
      seen.push_back(f);
      return inner.Add(f);
    }
    const base::Context& Done() const override { return inner.Done(); }
    base::Error Err() const override { return inner.Err(); }
  } cap(reg, seen);
  FakeWindows wins;
  Config cfg;
  cfg.Hooks = &cap;
  cfg.Windows = &wins;
  auto g = Guard::New(base::Context::Background(), cfg);
  ASSERT_OK(g);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Name, "guard.injected-input-shield");
  EXPECT_TRUE(seen[0].Keyboard && seen[0].Mouse && !seen[0].System && !seen[0].Deliver);
  EXPECT_EQ(seen[1].Name, "guard.emergency-hotkey");
  EXPECT_TRUE(seen[1].Keyboard && !seen[1].Mouse && seen[1].System && seen[1].Deliver);
  EXPECT_EQ(seen[2].Name, "guard.window-tracker");
  EXPECT_TRUE(!seen[2].Keyboard && !seen[2].Mouse && seen[2].System && seen[2].Deliver);
  for (const auto& f : seen) EXPECT_TRUE(f.FailClosed) << f.Name;
  g->reset();
  EXPECT_EQ(reg.removed.size(), 3u);
}

struct FakeAffinity final : internal::AffinityAPI {
  uint32_t build_no = 19045;
  std::map<uint32_t, base::Error> set_err;
  std::map<uint32_t, uint32_t> read_back;  // value set -> value read
  std::vector<uint32_t> sets;
  uint32_t cur = 0;
  uint32_t build() override { return build_no; }
  base::Result<uint32_t> get(Handle) override { return cur; }
  base::Error set(Handle, uint32_t v) override {
    sets.push_back(v);
    if (auto it = set_err.find(v); it != set_err.end()) return it->second;
    cur = read_back.count(v) ? read_back[v] : v;
    return base::Error();
  }
};

TEST(CaptureExclusionTest, Fallbacks) {
  const base::Error denied = base::Error::New("Access is denied.");
  struct Case {
    const char* name;
    uint32_t build;
    std::map<uint32_t, base::Error> set_err;
    std::map<uint32_t, uint32_t> read_back;
    AffinityResult want;
    std::vector<uint32_t> sets;
    std::string text;
  };
  const Case cases[] = {
      {"excluded", 19041, {}, {}, AffinityResult::kAffinityExcluded, {0x11}, ""},
      {"read back differs",
       19045,
       {},
       {{0x11, 0x01}},
       AffinityResult::kAffinityMonitor,
       {0x11, 0x01},
       ""},
      {"old build", 18363, {}, {}, AffinityResult::kAffinityMonitor, {0x01}, ""},
      {"nothing works",
       18363,
       {{0x01, denied}},
       {},
       AffinityResult::kAffinityFailed,
       {0x01},
       "guard: exclude window from capture: WDA_EXCLUDEFROMCAPTURE needs build 19041, have "
       "18363\nSetWindowDisplayAffinity(0x1): Access is denied."},
      {"both refused",
       19041,
       {{0x11, denied}, {0x01, denied}},
       {},
       AffinityResult::kAffinityFailed,
       {0x11, 0x01},
       "guard: exclude window from capture: SetWindowDisplayAffinity(0x11): Access is denied.\n"
       "SetWindowDisplayAffinity(0x1): Access is denied."},
      {"monitor reads back wrong",
       18363,
       {},
       {{0x01, 0x00}},
       AffinityResult::kAffinityFailed,
       {0x01},
       "guard: exclude window from capture: WDA_EXCLUDEFROMCAPTURE needs build 19041, have "
       "18363\ndisplay affinity read back 0x0, want 0x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAffinity api;
    api.build_no = c.build;
    api.set_err = c.set_err;
    api.read_back = c.read_back;
    auto [res, err] = internal::excludeFromCapture(api, 0x10);
    EXPECT_EQ(res, c.want);
    EXPECT_EQ(api.sets, c.sets);
    EXPECT_EQ(err ? err.Text() : "", c.text);
  }
  FakeAffinity api;
  auto [res, err] = internal::excludeFromCapture(api, 0);
  EXPECT_EQ(res, AffinityResult::kAffinityFailed);
  EXPECT_EQ(err.Text(), "guard: zero window handle");
  EXPECT_TRUE(api.sets.empty());
}

TEST(CaptureExclusionTest, UnsupportedOnThisDisplayAndNames) {
  auto [res, err] = ExcludeFromCapture(0x10);
  EXPECT_EQ(res, AffinityResult::kAffinityUnsupported);
  EXPECT_FALSE(err);
  auto [res0, err0] = ExcludeFromCapture(0);
  EXPECT_EQ(res0, AffinityResult::kAffinityFailed);
  EXPECT_THAT(err0, IsError(ErrZeroWindow));
  EXPECT_EQ(String(AffinityResult::kAffinityFailed), "failed");
  EXPECT_EQ(String(AffinityResult::kAffinityExcluded), "excluded");
  EXPECT_EQ(String(AffinityResult::kAffinityMonitor), "monitor");
  EXPECT_EQ(String(AffinityResult::kAffinityUnsupported), "unsupported");
  EXPECT_EQ(String(static_cast<AffinityResult>(7)), "AffinityResult(7)");
}

}  // namespace
}  // namespace kestrova::guard
