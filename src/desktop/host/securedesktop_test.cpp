#include "desktop/host/securedesktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/audit/events.h"
#include "agent/capture/fake.h"
#include "agent/input/fake_injector.h"
#include "base/task.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::host {
namespace {

using kestrova::testing::IsError;

const base::Error ErrNoService = base::Error::New("service: not available");
const base::Error ErrHelper = base::Error::New("helper refused");
const base::Error ErrFactory = base::Error::New("no desktop capturer");

std::vector<capture::Monitor> twoMonitors() {
  capture::Monitor a;
  a.W = 1920;
  a.H = 1080;
  a.Primary = true;
  capture::Monitor b;
  b.X = 1920;
  b.Y = -100;
  b.W = 1280;
  b.H = 1024;
  return {a, b};
}

// A desktop capturer over a scriptable fake, with the cursor and capability abilities.
class desktopCapturer final : public capture::Capturer,
                              public capture::CursorSource,
                              public capture::CapabilityReporter {
 public:
  explicit desktopCapturer(std::shared_ptr<capture::FakeCapturer> f) : f_(std::move(f)) {}
  base::Result<std::vector<capture::Monitor>> Monitors() override {
    if (monitorsErr) return base::Fail(monitorsErr);
    return f_->Monitors();
  }
  base::Error Start(int i) override { return f_->Start(i); }
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration t) override {
    return f_->Next(ctx, t);
  }
  base::Error Stop() override { return f_->Stop(); }
  void SetCursorSink(capture::CursorSink s) override { sinkSet = static_cast<bool>(s); }
  capture::Capabilities Capabilities() override { return {true, true, false, false}; }

  base::Error monitorsErr;
  bool sinkSet = false;

 private:
  std::shared_ptr<capture::FakeCapturer> f_;
};

// A capturer that forwards to a fake the test keeps after the switch dropped it.
class heldCapturer final : public capture::Capturer {
 public:
  explicit heldCapturer(std::shared_ptr<capture::FakeCapturer> f) : f_(std::move(f)) {}
  base::Result<std::vector<capture::Monitor>> Monitors() override { return f_->Monitors(); }
  base::Error Start(int i) override { return f_->Start(i); }
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration t) override {
    return f_->Next(ctx, t);
  }
  base::Error Stop() override { return f_->Stop(); }

 private:
  std::shared_ptr<capture::FakeCapturer> f_;
};

// An injector that forwards to a recording one the test keeps.
class heldInjector final : public input::Injector {
 public:
  explicit heldInjector(std::shared_ptr<input::FakeInjector> f) : f_(std::move(f)) {}
  base::Error Key(uint16_t u, bool d, bool r) override { return f_->Key(u, d, r); }
  base::Error MouseButton(uint8_t b, bool d) override { return f_->MouseButton(b, d); }
  base::Error MouseMove(const input::Monitor& m, uint16_t x, uint16_t y) override {
    return f_->MouseMove(m, x, y);
  }
  base::Error ReleaseAll() override { return f_->ReleaseAll(); }
  base::Error Text(std::string_view t) override { return f_->Text(t); }
  base::Error Wheel(int16_t dx, int16_t dy) override { return f_->Wheel(dx, dy); }

 private:
  std::shared_ptr<input::FakeInjector> f_;
};

// The secure-desktop path: Open hands out a fresh fake capturer (which the test can make fail
// to start) and the one recording injector; SAS answers what the test says.
class fakePath final : public SecureDesktop, public SecureApprovals {
 public:
  explicit fakePath(base::Clock& clock) : clock_(&clock) {}
  base::Queue<bool>& Emergency() override { return emergency_; }
  base::Queue<std::string>& Approvals() override { return approvals_; }
  base::Result<SecurePair> Open(SecureAllowedFunc allowed, MonitorRectFunc rectOf) override {
    std::lock_guard l(mu);
    ++opens;
    lastRectOf = std::move(rectOf);
    lastAllowed = std::move(allowed);
    if (openErr) return base::Fail(openErr);
    last = std::make_shared<capture::FakeCapturer>(*clock_);
    last->SetMonitors(twoMonitors());
    if (startErr) {
      last->FailStart(0, startErr);
      last->FailStart(1, startErr);
    }
    SecurePair p;
    p.Capturer = std::make_unique<heldCapturer>(last);
    p.Injector = std::make_unique<heldInjector>(inj);
    return p;
  }
  base::Error SAS() override {
    ++sasCalls;
    return sasErr;
  }

  std::mutex mu;
  int opens = 0;
  base::Error openErr, startErr;
  std::shared_ptr<capture::FakeCapturer> last;
  MonitorRectFunc lastRectOf;
  SecureAllowedFunc lastAllowed;
  std::shared_ptr<input::FakeInjector> inj = std::make_shared<input::FakeInjector>();
  std::atomic<int> sasCalls{0};
  base::Error sasErr;

 private:
  base::Clock* clock_;
  base::Queue<bool> emergency_{1};
  base::Queue<std::string> approvals_{16};
};

// A switch over the fake path with a factory of desktop capturers the test can inspect.
class SwitchTest : public ::testing::Test {
 protected:
  SwitchTest() {
    sw = std::make_shared<secureSwitch>(
        path, [this] { return allowed.load(); }, [this](bool v) { changes.push_back(v); },
        base::Logger(), clock);
    factory = [this]() -> base::Result<std::unique_ptr<capture::Capturer>> {
      if (factoryErr) return base::Fail(factoryErr);
      auto f = std::make_shared<capture::FakeCapturer>(clock);
      f->SetMonitors(twoMonitors());
      if (nextStartErr) f->FailStart(1, nextStartErr);
      desktops.push_back(f);
      auto c = std::make_unique<desktopCapturer>(f);
      lastDesktop = c.get();
      return std::unique_ptr<capture::Capturer>(std::move(c));
    };
    capturer = switchCaptureFactory(sw, factory);
  }

  std::unique_ptr<capture::Capturer> open() {
    auto r = capturer();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  }

  // The desktop capturer reports a desktop switch at its next frame.
  void switchDesktop() { desktops.back()->Push({capture::ErrDesktopSwitched}); }

  base::Result<capture::FramePtr> next(capture::Capturer& c) {
    return c.Next(base::Context::Background(), base::milliseconds(100));
  }

  // Opens, starts on monitor 1 and enters the secure path.
  std::unique_ptr<capture::Capturer> entered() {
    auto c = open();
    EXPECT_OK(c->Start(1));
    switchDesktop();
    EXPECT_THAT(next(*c).error(), IsError(capture::ErrNoChange));
    EXPECT_TRUE(dynamic_cast<switchCapturer&>(*c).onSecure());
    return c;
  }

  base::FakeClock clock;
  fakePath path{clock};
  std::atomic<bool> allowed{true};
  std::vector<bool> changes;
  std::shared_ptr<secureSwitch> sw;
  SecureCaptureFactory factory, capturer;
  base::Error factoryErr, nextStartErr;
  std::vector<std::shared_ptr<capture::FakeCapturer>> desktops;
  desktopCapturer* lastDesktop = nullptr;
};

TEST_F(SwitchTest, NotAllowedOrNoPathLetsTheSwitchThrough) {
  struct Case {
    const char* name;
    bool allowed;
    base::Error openErr;
    int wantOpens;
  };
  const Case cases[] = {
      {"guard refuses", false, {}, 0},
      {"path unavailable", true, ErrNoService, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    allowed = tc.allowed;
    path.openErr = tc.openErr;
    path.opens = 0;
    auto c = open();
    ASSERT_OK(c->Start(0));
    switchDesktop();
    EXPECT_THAT(next(*c).error(), IsError(capture::ErrDesktopSwitched));
    EXPECT_EQ(path.opens, tc.wantOpens);
    EXPECT_EQ(desktops.back()->Stops(), 0);
    EXPECT_TRUE(changes.empty());
    // An unavailable path is asked again at the very next switch.
    switchDesktop();
    EXPECT_THAT(next(*c).error(), IsError(capture::ErrDesktopSwitched));
    EXPECT_EQ(path.opens, 2 * tc.wantOpens);
    EXPECT_OK(c->Stop());
  }
}

TEST_F(SwitchTest, EnteringMovesCaptureAndInputToTheSecurePath) {
  auto c = open();
  std::vector<std::pair<bool, capture::Rect>> cursor;
  dynamic_cast<capture::CursorSource&>(*c).SetCursorSink(
      [&](const capture::CursorState& s, const capture::Rect& r) {
        cursor.emplace_back(s.Visible, r);
      });
  EXPECT_TRUE(lastDesktop->sinkSet);
  ASSERT_OK(c->Start(1));
  EXPECT_TRUE(dynamic_cast<capture::CapabilityReporter&>(*c).Capabilities().DirtyRects);

  switchDesktop();
  EXPECT_THAT(next(*c).error(), IsError(capture::ErrNoChange));

  ASSERT_NE(path.last, nullptr);
  EXPECT_EQ(path.last->Starts(), std::vector<int>{1});
  EXPECT_EQ(desktops.back()->Stops(), 1);
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_FALSE(cursor[0].first);
  EXPECT_EQ(cursor[0].second.Width(), 0);
  EXPECT_EQ(changes, std::vector<bool>{true});
  EXPECT_NE(sw->secureInjector(), nullptr);
  EXPECT_FALSE(dynamic_cast<capture::CapabilityReporter&>(*c).Capabilities().DirtyRects);

  // The path's lookup answers the remembered monitors.
  auto r1 = path.lastRectOf(1);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->min_x, 1920);
  EXPECT_EQ(r1->min_y, -100);
  EXPECT_EQ(r1->max_x, 1920 + 1280);
  EXPECT_EQ(r1->max_y, -100 + 1024);
  EXPECT_FALSE(path.lastRectOf(2).has_value());
  // The path's guard is the switch's, asked anew each time.
  EXPECT_TRUE(path.lastAllowed());
  allowed = false;
  EXPECT_FALSE(path.lastAllowed());
  allowed = true;

  // Frames now come from the secure capturer; monitors from the remembered list; Start
  // touches nothing.
  path.last->Push({});
  auto f = next(*c);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->W, 1280);
  auto mons = c->Monitors();
  ASSERT_TRUE(mons.has_value());
  EXPECT_EQ(mons->size(), 2u);
  ASSERT_OK(c->Start(0));
  EXPECT_EQ(path.last->Starts(), std::vector<int>{1});
  EXPECT_EQ(desktops.size(), 1u);
}

TEST_F(SwitchTest, StartThatFindsTheDesktopSwitchedEntersAtOnce) {
  auto c = open();
  desktops.back()->FailStart(0, capture::ErrDesktopSwitched);
  ASSERT_OK(c->Start(0));
  EXPECT_TRUE(dynamic_cast<switchCapturer&>(*c).onSecure());
  EXPECT_EQ(path.last->Starts(), std::vector<int>{0});

  allowed = false;
  auto c2 = open();
  desktops.back()->FailStart(0, capture::ErrDesktopSwitched);
  EXPECT_THAT(c2->Start(0), IsError(capture::ErrDesktopSwitched));
}

TEST_F(SwitchTest, HelperThatDidNotStartBlocksAttemptsForThreeSeconds) {
  path.startErr = ErrHelper;
  auto c = open();
  ASSERT_OK(c->Start(1));
  switchDesktop();
  EXPECT_THAT(next(*c).error(), IsError(capture::ErrDesktopSwitched));
  EXPECT_EQ(path.opens, 1);
  EXPECT_EQ(path.last->Stops(), 1);
  EXPECT_EQ(desktops.back()->Stops(), 0);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(sw->secureInjector(), nullptr);

  clock.Advance(base::milliseconds(2900));
  switchDesktop();
  EXPECT_THAT(next(*c).error(), IsError(capture::ErrDesktopSwitched));
  EXPECT_EQ(path.opens, 1);

  path.startErr = {};
  clock.Advance(base::milliseconds(100));
  switchDesktop();
  EXPECT_THAT(next(*c).error(), IsError(capture::ErrNoChange));
  EXPECT_EQ(path.opens, 2);
  EXPECT_EQ(changes, std::vector<bool>{true});
}

TEST_F(SwitchTest, LeavingRebuildsTheDesktopCapturerOnTheSameMonitor) {
  auto c = entered();
  dynamic_cast<capture::CursorSource&>(*c).SetCursorSink([](auto&, auto&) {});
  auto secure = path.last;
  secure->Push({capture::ErrDesktopSwitched});
  EXPECT_THAT(next(*c).error(), IsError(capture::ErrNoChange));

  EXPECT_EQ(secure->Stops(), 1);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_EQ(sw->secureInjector(), nullptr);
  ASSERT_EQ(desktops.size(), 2u);
  EXPECT_EQ(desktops.back()->Starts(), std::vector<int>{1});
  EXPECT_TRUE(lastDesktop->sinkSet);
  EXPECT_FALSE(dynamic_cast<switchCapturer&>(*c).onSecure());

  // Other secure errors pass through without leaving.
  auto c2 = entered();
  path.last->Push({capture::ErrDeviceLost});
  EXPECT_THAT(next(*c2).error(), IsError(capture::ErrDeviceLost));
  EXPECT_TRUE(dynamic_cast<switchCapturer&>(*c2).onSecure());
  // Stop leaves the path.
  EXPECT_OK(c2->Stop());
  EXPECT_FALSE(dynamic_cast<switchCapturer&>(*c2).onSecure());
  EXPECT_EQ(changes.back(), false);
}

TEST_F(SwitchTest, FailedRebuildHoldsNoCapturerUntilTheNextStart) {
  struct Case {
    const char* name;
    base::Error factoryErr, startErr;
    base::Error want;
  };
  const Case cases[] = {
      {"factory fails", ErrFactory, {}, ErrFactory},
      {"start fails", {}, ErrHelper, ErrHelper},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = entered();
    factoryErr = tc.factoryErr;
    nextStartErr = tc.startErr;
    path.last->Push({capture::ErrDesktopSwitched});
    EXPECT_THAT(next(*c).error(), IsError(tc.want));
    if (tc.startErr) {
      EXPECT_EQ(desktops.back()->Stops(), 1);
    }

    EXPECT_THAT(next(*c).error(), IsError(capture::ErrUnavailable));
    EXPECT_FALSE(dynamic_cast<capture::CapabilityReporter&>(*c).Capabilities().DirtyRects);
    auto mons = c->Monitors();
    ASSERT_TRUE(mons.has_value());  // the remembered list
    EXPECT_EQ(mons->size(), 2u);

    factoryErr = {};
    nextStartErr = {};
    const size_t made = desktops.size();
    ASSERT_OK(c->Start(1));
    EXPECT_EQ(desktops.size(), made + 1);
    desktops.back()->Push({});
    EXPECT_TRUE(next(*c).has_value());
    EXPECT_OK(c->Stop());
  }
}

TEST_F(SwitchTest, MonitorsFallBackOnTheRememberedList) {
  auto c = open();
  lastDesktop->monitorsErr = capture::ErrDeviceLost;
  EXPECT_THAT(c->Monitors().error(), IsError(capture::ErrDeviceLost));
  lastDesktop->monitorsErr = {};
  ASSERT_TRUE(c->Monitors().has_value());
  lastDesktop->monitorsErr = capture::ErrDeviceLost;
  auto again = c->Monitors();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(SwitchTest, DroppedCapturerUnpublishesItsInjector) {
  {
    auto c = entered();
    EXPECT_NE(sw->secureInjector(), nullptr);
  }
  EXPECT_EQ(sw->secureInjector(), nullptr);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(SwitchTest, PanickingCallbacksAreContained) {
  auto bad = std::make_shared<secureSwitch>(
      path, []() -> bool { throw std::runtime_error("guard"); },
      [](bool) { throw std::runtime_error("change"); }, base::Logger(), clock);
  EXPECT_FALSE(bad->isAllowed());
  bad->changed(true);
}

// ---- switchInjector

class InjectorTest : public SwitchTest {
 protected:
  base::Error key(uint16_t usage, bool down, bool repeat = false) {
    return inj.Key(usage, down, repeat);
  }

  input::FakeInjector desk;
  switchInjector inj{sw, desk};
};

TEST_F(InjectorTest, CallsGoToTheSecureInjectorOnlyWhileAllowed) {
  const input::Monitor m;
  EXPECT_OK(inj.MouseMove(m, 1, 2));
  EXPECT_EQ(desk.Count("move"), 1u);

  auto c = entered();
  EXPECT_OK(inj.MouseMove(m, 1, 2));
  EXPECT_OK(inj.MouseButton(0, true));
  EXPECT_OK(inj.Wheel(0, 120));
  EXPECT_OK(inj.Text("hi"));
  EXPECT_OK(key(4, true));
  EXPECT_EQ(path.inj->Calls(),
            (std::vector<std::string>{"move 0 1 2", "button 0 true", "wheel 0 120", "text 2",
                                      "key 0x0004 true false"}));
  EXPECT_EQ(desk.Calls().size(), 1u);

  // A prompt opens mid-episode: the very next key goes to the desktop.
  allowed = false;
  EXPECT_OK(key(4, false));
  EXPECT_EQ(desk.Calls().back(), "key 0x0004 false false");
  EXPECT_EQ(path.inj->Count("key"), 1u);
}

TEST_F(InjectorTest, CtrlAltDeleteBecomesASecureAttentionRequest) {
  struct Step {
    uint16_t usage;
    bool down, repeat;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool allowed;
    base::Error sasErr;
    int wantSAS;
    std::vector<std::string> wantInjected;
  };
  const std::vector<Step> rCtrlLAlt = {{kUsageRightControl, true, false},
                                       {kUsageLeftAlt, true, false}};
  auto with = [&](std::vector<Step> tail) {
    std::vector<Step> s = rCtrlLAlt;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  const Case cases[] = {
      {"chord swallows the delete and one key-up",
       with({{kUsageDelete, true, false},
             {kUsageDelete, false, false},
             {kUsageDelete, false, false}}),
       true,
       {},
       1,
       {"key 0x00e4 true false", "key 0x00e2 true false", "key 0x004c false false"}},
      {"repeated delete calls nothing",
       with({{kUsageDelete, true, true}}),
       true,
       {},
       0,
       {"key 0x00e4 true false", "key 0x00e2 true false", "key 0x004c true true"}},
      {"failing request injects the keys",
       with({{kUsageDelete, true, false}, {kUsageDelete, false, false}}),
       true,
       ErrNoService,
       1,
       {"key 0x00e4 true false", "key 0x00e2 true false", "key 0x004c true false",
        "key 0x004c false false"}},
      {"not allowed",
       with({{kUsageDelete, true, false}}),
       false,
       {},
       0,
       {"key 0x00e4 true false", "key 0x00e2 true false", "key 0x004c true false"}},
      {"released alt",
       with({{kUsageLeftAlt, false, false}, {kUsageDelete, true, false}}),
       true,
       {},
       0,
       {"key 0x00e4 true false", "key 0x00e2 true false", "key 0x00e2 false false",
        "key 0x004c true false"}},
      {"left control and right alt",
       {{kUsageLeftControl, true, false},
        {kUsageRightAlt, true, false},
        {kUsageDelete, true, false}},
       true,
       {},
       1,
       {"key 0x00e0 true false", "key 0x00e6 true false"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    allowed = tc.allowed;
    path.sasErr = tc.sasErr;
    path.sasCalls = 0;
    desk.Clear();
    switchInjector fresh{sw, desk};
    for (const Step& s : tc.steps) EXPECT_OK(fresh.Key(s.usage, s.down, s.repeat));
    EXPECT_EQ(path.sasCalls.load(), tc.wantSAS);
    EXPECT_EQ(desk.Calls(), tc.wantInjected);
  }
}

TEST_F(InjectorTest, ReleaseAllReachesBothAndForgetsTheSwallowedDelete) {
  auto c = entered();
  allowed = false;  // the secure injector is released even while not allowed
  const base::Error deskErr = base::Error::New("desk"), secErr = base::Error::New("secure");
  desk.FailOn("release", deskErr);
  path.inj->FailOn("release", secErr);
  base::Error err = inj.ReleaseAll();
  EXPECT_THAT(err, IsError(deskErr));
  EXPECT_THAT(err, IsError(secErr));
  EXPECT_LT(err.Text().find("desk"), err.Text().find("secure"));
  EXPECT_EQ(path.inj->Count("release"), 1u);
  EXPECT_EQ(desk.Count("release"), 1u);

  // A swallowed Delete is forgotten, and so are the held modifiers.
  allowed = true;
  desk.FailOn("none", {});
  path.inj->FailOn("none", {});
  EXPECT_OK(key(kUsageLeftControl, true));
  EXPECT_OK(key(kUsageLeftAlt, true));
  EXPECT_OK(key(kUsageDelete, true));
  EXPECT_EQ(path.sasCalls.load(), 1);
  EXPECT_OK(inj.ReleaseAll());
  path.inj->Clear();
  EXPECT_OK(key(kUsageDelete, false));
  EXPECT_EQ(path.inj->Calls(), std::vector<std::string>{"key 0x004c false false"});
  EXPECT_OK(key(kUsageDelete, true));
  EXPECT_EQ(path.sasCalls.load(), 1);
}

// Input keeps flowing from another task while the capture task enters and leaves.
TEST_F(InjectorTest, InputDuringSwitchesIsSafe) {
  auto c = open();
  ASSERT_OK(c->Start(0));
  std::atomic<bool> stop{false};
  base::TaskGroup g;
  g.Go([&](const base::Context&) -> base::Error {
    while (!stop.load()) {
      if (base::Error err = key(4, true); err) return err;
      if (base::Error err = key(4, false); err) return err;
    }
    return {};
  });
  for (int i = 0; i < 50; ++i) {
    switchDesktop();
    EXPECT_THAT(next(*c).error(), IsError(capture::ErrNoChange));
    path.last->Push({capture::ErrDesktopSwitched});
    EXPECT_THAT(next(*c).error(), IsError(capture::ErrNoChange));
  }
  stop = true;
  EXPECT_OK(g.Wait());
  EXPECT_EQ(changes.size(), 100u);
  EXPECT_OK(c->Stop());
}

// ---- promptCounter, secureAllowed, secureInput

class countedPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return openErr; }
  void Close(const consent::PromptID&) override {}
  base::Error openErr;
};

TEST(PromptCounter, CountsOpenPromptsAndTakesBackAFailedOpen) {
  countedPrompter inner;
  promptCounter pc(inner);
  consent::Prompt p;
  EXPECT_OK(pc.Open(p));
  EXPECT_OK(pc.Open(p));
  EXPECT_EQ(pc.Count(), 2);
  inner.openErr = ErrHelper;
  EXPECT_THAT(pc.Open(p), IsError(ErrHelper));
  EXPECT_EQ(pc.Count(), 2);
  pc.Close(p.ID);
  EXPECT_EQ(pc.Count(), 1);
}

TEST(SecureAllowed, EveryConditionMustHold) {
  struct Case {
    const char* name;
    bool host, paused, prompt, control;
    consent::SuspendState susp;
    bool want;
  };
  const consent::SuspendState none{};
  const Case cases[] = {
      {"all clear", true, false, false, true, none, true},
      {"no host", false, false, false, true, none, false},
      {"panel pause", true, true, false, true, none, false},
      {"prompt open", true, false, true, true, none, false},
      {"no control grant", true, false, false, false, none, false},
      {"suspended for the secure desktop",
       true,
       false,
       false,
       true,
       {true, kep::SuspendSecureDesktop},
       true},
      {"suspended for approval",
       true,
       false,
       false,
       true,
       {true, kep::SuspendSecureApproval},
       true},
      {"suspended by a sensitive app",
       true,
       false,
       false,
       true,
       {true, kep::SuspendSensitiveApp},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    countedPrompter inner;
    promptCounter pc(inner);
    consent::Prompt p;
    if (tc.prompt) {
      EXPECT_OK(pc.Open(p));
    }
    SecureAllowedSources s;
    s.HostExists = [&] { return tc.host; };
    s.InputPaused = [&] { return tc.paused; };
    s.Prompts = &pc;
    s.InputControlActive = [&] { return tc.control; };
    s.Suspension = [&] { return tc.susp; };
    EXPECT_EQ(secureAllowed(s), tc.want);
  }
  // Without a session host nothing else is asked.
  countedPrompter inner;
  promptCounter pc(inner);
  auto s = secureAllowedSources([]() -> consent::Engine* { return nullptr; }, {}, pc);
  EXPECT_FALSE(secureAllowed(s));
}

// A desktop switch under each refusing condition reaches the pipeline unchanged.
TEST_F(SwitchTest, RefusingConditionsKeepTheDesktopCapturer) {
  countedPrompter inner;
  promptCounter pc(inner);
  bool paused = false, control = true;
  SecureAllowedSources src;
  src.HostExists = [] { return true; };
  src.InputPaused = [&] { return paused; };
  src.Prompts = &pc;
  src.InputControlActive = [&] { return control; };
  src.Suspension = [] { return consent::SuspendState{}; };
  auto guarded = std::make_shared<secureSwitch>(
      path, [&] { return secureAllowed(src); }, nullptr, base::Logger(), clock);
  auto c = switchCaptureFactory(guarded, factory)();
  ASSERT_TRUE(c.has_value());
  ASSERT_OK((*c)->Start(0));
  consent::Prompt p;
  const std::vector<std::function<void()>> refuse = {
      [&] { EXPECT_OK(pc.Open(p)); }, [&] { paused = true; }, [&] { control = false; }};
  const std::vector<std::function<void()>> undo = {[&] { pc.Close(p.ID); }, [&] { paused = false; },
                                                   [&] { control = true; }};
  for (size_t i = 0; i < refuse.size(); ++i) {
    SCOPED_TRACE(i);
    refuse[i]();
    switchDesktop();
    EXPECT_THAT(next(**c).error(), IsError(capture::ErrDesktopSwitched));
    EXPECT_EQ(path.opens, 0);
    undo[i]();
  }
  switchDesktop();
  EXPECT_THAT(next(**c).error(), IsError(capture::ErrNoChange));
  EXPECT_EQ(path.opens, 1);
  EXPECT_OK((*c)->Stop());
}

class probes final : public SecureDesktop, public SecureAvailable, public SecureInstalled {
 public:
  base::Queue<bool>& Emergency() override { return q; }
  base::Result<SecurePair> Open(SecureAllowedFunc, MonitorRectFunc) override {
    return base::Fail(ErrNoService);
  }
  base::Error SAS() override { return ErrNoService; }
  bool Available() override { return available; }
  bool Installed() override { return installed; }
  base::Queue<bool> q{1};
  bool available = false, installed = false;
};

class availableOnly final : public SecureDesktop, public SecureAvailable {
 public:
  base::Queue<bool>& Emergency() override { return q; }
  base::Result<SecurePair> Open(SecureAllowedFunc, MonitorRectFunc) override {
    return base::Fail(ErrNoService);
  }
  base::Error SAS() override { return ErrNoService; }
  bool Available() override { return true; }
  base::Queue<bool> q{1};
};

TEST(SecureInput, InstalledOrAvailable) {
  probes both;
  auto pred = secureInput(&both);
  ASSERT_TRUE(pred);
  EXPECT_FALSE(pred());
  both.available = true;
  EXPECT_TRUE(pred());
  both.available = false;
  both.installed = true;
  EXPECT_TRUE(pred());

  availableOnly one;
  ASSERT_TRUE(secureInput(&one));
  EXPECT_TRUE(secureInput(&one)());

  base::FakeClock clock;
  fakePath none(clock);
  EXPECT_FALSE(secureInput(&none));
  EXPECT_FALSE(secureInput(nullptr));
}

// ---- The controller's wiring

// Waits (real time, bounded) for work of another task.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class recordingSecureWriter final : public session::AuditWriter {
 public:
  base::Error Write(const base::Context&, const audit::Subject& subject,
                    const audit::Event& event) override {
    std::lock_guard l(mu);
    states.push_back(subject.SID.value + " " +
                     dynamic_cast<const audit::DesktopSecure&>(event).State.value);
    return {};
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return states;
  }
  std::mutex mu;
  std::vector<std::string> states;
};

TEST_F(SwitchTest, WiringNeedsBothThePathAndAnInjector) {
  input::FakeInjector desk;
  SecureWiringConfig noPath;
  noPath.Injector = &desk;
  EXPECT_EQ(secureWiring::New(noPath), nullptr);
  SecureWiringConfig noInjector;
  noInjector.Src = &path;
  EXPECT_EQ(secureWiring::New(noInjector), nullptr);
}

TEST_F(SwitchTest, WiringCarriesAnEpisodeThroughEveryPart) {
  input::FakeInjector desk;
  recordingSecureWriter writer;
  std::mutex mu;
  std::vector<bool> applied;
  std::atomic<int> emergencies{0};
  session::Info control;
  control.SID.fill(7);
  control.Granted = {kep::CapInputControl};
  const std::string sid = kep::EncodeB64u(control.SID);

  SecureWiringConfig cfg;
  cfg.Src = &path;
  cfg.Injector = &desk;
  cfg.Capture = factory;
  cfg.Allowed = [this] { return allowed.load(); };
  cfg.SetSecureApproval = [&](bool v) {
    std::lock_guard l(mu);
    applied.push_back(v);
  };
  cfg.Audit = &writer;
  cfg.EndSession = [](const kep::SessionID&) { ADD_FAILURE(); };
  cfg.Sessions = [&] { return std::vector<session::Info>{control}; };
  cfg.Clock = &clock;
  auto w = secureWiring::New(cfg);
  ASSERT_NE(w, nullptr);
  securePanel panel([] {}, clock);
  w->SetPanel(&panel);
  base::TaskGroup g;
  w->Start(g, [&] { ++emergencies; });
  auto appliedNow = [&] {
    std::lock_guard l(mu);
    return applied;
  };

  auto c = w->Capture()();
  ASSERT_TRUE(c.has_value());
  ASSERT_OK((*c)->Start(0));
  switchDesktop();
  EXPECT_THAT(next(**c).error(), IsError(capture::ErrNoChange));
  EXPECT_EQ(appliedNow(), std::vector<bool>{true});
  EXPECT_TRUE(panel.State().Secure);
  EXPECT_OK(w->Injector().Key(4, true, false));
  EXPECT_EQ(path.inj->Count("key"), 1u);

  ASSERT_TRUE(path.Approvals().TrySend("approve"));
  EXPECT_TRUE(eventually([&] { return appliedNow().size() == 2; }));
  ASSERT_TRUE(path.Emergency().TrySend(true));
  EXPECT_TRUE(eventually([&] { return emergencies.load() == 1; }));

  path.last->Push({capture::ErrDesktopSwitched});
  EXPECT_THAT(next(**c).error(), IsError(capture::ErrNoChange));
  EXPECT_FALSE(panel.State().Secure);
  EXPECT_EQ(panel.State().Answer, "approve");
  EXPECT_TRUE(eventually([&] { return writer.got().size() == 3; }));
  EXPECT_EQ(writer.got(),
            (std::vector<std::string>{sid + " enter", sid + " approve", sid + " leave"}));

  // The last session ending mid-episode lifts the approval wait.
  switchDesktop();
  EXPECT_THAT(next(**c).error(), IsError(capture::ErrNoChange));
  session::Event ended;
  ended.Kind = session::EventEnded;
  ended.SID = sid;
  w->OnSessionEvent(ended);
  EXPECT_EQ(appliedNow(), (std::vector<bool>{true, false, true, false}));

  EXPECT_OK((*c)->Stop());
  g.Cancel();
  EXPECT_OK(g.Wait());
}

// A stand-in with the shape of the service's link.
struct fakeLink {
  struct views {
    std::unique_ptr<capture::Capturer> Capturer;
    std::unique_ptr<input::Injector> Injector;
  };
  base::Result<views> Open(SecureAllowedFunc allowed, MonitorRectFunc) {
    if (!allowed()) return base::Fail(ErrNoService);
    views v;
    v.Capturer = std::make_unique<capture::FakeCapturer>(clock);
    v.Injector = std::make_unique<input::FakeInjector>();
    return v;
  }
  base::Error SAS() { return ErrHelper; }
  base::Queue<bool>& Emergency() { return emergency; }
  base::Queue<std::string>& Approvals() { return approvals; }
  bool Available() { return true; }
  bool SASSupported() { return false; }
  bool Installed() { return false; }
  base::FakeClock clock;
  base::Queue<bool> emergency{1};
  base::Queue<std::string> approvals{16};
};

TEST(LinkSecureDesktop, ForwardsEveryAbility) {
  fakeLink link;
  linkSecureDesktop<fakeLink> src(link);
  SecureDesktop& d = src;
  auto ok = d.Open([] { return true; }, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(ok->Capturer, nullptr);
  EXPECT_NE(ok->Injector, nullptr);
  EXPECT_THAT(d.Open([] { return false; }, {}).error(), IsError(ErrNoService));
  EXPECT_THAT(d.SAS(), IsError(ErrHelper));
  EXPECT_EQ(&d.Emergency(), &link.emergency);
  EXPECT_EQ(&dynamic_cast<SecureApprovals&>(d).Approvals(), &link.approvals);
  auto pred = secureInput(&d);
  ASSERT_TRUE(pred);
  EXPECT_TRUE(pred());
  EXPECT_FALSE(dynamic_cast<SecureSASSupport&>(d).SASSupported());
}

}  // namespace
}  // namespace kestrova::host
