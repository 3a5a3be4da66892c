#include "desktop/service/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/capture/fake.h"
#include "agent/capture/windows/gdi.h"
#include "agent/input/fake_injector.h"
#include "base/format.h"
#include "base/task.h"
#include "desktop/service/helper_fake_test.h"
#include "desktop/service/helper_internal.h"
#include "desktop/service/stream_fake_test.h"
#include "desktop/service/testutil_test.h"
#include "platform/x11/display.h"  // completes the capturer's image reader
#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

using ::kestrova::testing::IsError;
using ::testing::Contains;
using ::testing::ElementsAre;
using testutil::FakeGuard;
using testutil::Got;

// A service pipe whose writes of one message type wait until released or closed.
class GatedPipe final : public Pipe {
 public:
  explicit GatedPipe(std::unique_ptr<Pipe> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock l(mu);
      if (data.size() > 4 && gated != 0 && data[4] == gated) {
        ++held;
        cv.notify_all();
        cv.wait(l, [&] { return closed || released; });
        if (closed) return base::Error::New("closed");
      }
    }
    return p_->Write(data);
  }
  base::Error Close() override {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
    return p_->Close();
  }
  std::mutex mu;
  std::condition_variable cv;
  uint8_t gated = 0;
  int held = 0;
  bool released = false;
  bool closed = false;

 private:
  std::unique_ptr<Pipe> p_;
};

// A helper run against the test as the service, over a socket pair, with a fake clock,
// guard, capturer and injector.
class HelperHarness {
 public:
  static constexpr auto kRealWait = std::chrono::seconds(30);
  base::FakeClock clock;
  capture::FakeCapturer cap{clock};
  std::shared_ptr<input::FakeInjector> inj = std::make_shared<input::FakeInjector>();
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  Helper h;
  std::unique_ptr<testutil::StreamPipe> service;
  std::unique_ptr<GatedPipe> helperEnd;
  Reader r{*service_src(), Role::kHelper};
  Writer w{*service_src()};

  std::mutex mu;
  std::string desktop = "Winlogon";
  base::Error desktopErr;
  std::vector<std::shared_ptr<FakeGuard>> guards;
  std::atomic<int> guardCloses{0};
  base::Error startErr;
  base::Error phaseErr;
  std::vector<Got> got;
  bool readEnded = false;
  std::optional<base::Error> result;
  std::thread::id runThread;
  base::TaskGroup tasks;

  HelperHarness() {
    cap.SetMonitors({Mon(0, 0, 64, 32, true), Mon(64, 0, 32, 16)});
    h.Clock = &clock;
    h.Log = base::Logger(logs, clock);
    h.Injector = inj;
    h.Capture = [this]() -> base::Result<std::unique_ptr<capture::Capturer>> {
      return std::unique_ptr<capture::Capturer>(new CapView(&cap));
    };
    h.InputDesktop = [this]() -> base::Result<std::string> {
      std::lock_guard l(mu);
      if (desktopErr) return base::Fail(desktopErr);
      return desktop;
    };
    h.StartGuard =
        [this](const base::Context&, Lang,
               std::shared_ptr<ApprovalGate> gate) -> base::Result<std::unique_ptr<HelperGuard>> {
      std::lock_guard l(mu);
      if (startErr) return base::Fail(startErr);
      auto g = std::make_shared<FakeGuard>(std::move(gate));
      g->phaseErr = phaseErr;
      g->closes = &guardCloses;
      guards.push_back(g);
      return std::unique_ptr<HelperGuard>(new testutil::SharedGuard(std::move(g)));
    };
  }
  ~HelperHarness() {
    if (service) base::IgnoreError(service->Close(), "test end");
    if (helperEnd) base::IgnoreError(helperEnd->Close(), "test end");
    Drive([&] { return Done(); });
    base::IgnoreError(tasks.Wait(), "test end");
  }

  static capture::Monitor Mon(int x, int y, int w, int h, bool primary = false) {
    capture::Monitor m;
    m.X = x;
    m.Y = y;
    m.W = w;
    m.H = h;
    m.Primary = primary;
    return m;
  }

  // Starts the run and the service's reader; with handshake, answers the helper's hello.
  void Start(bool handshakeToo = true) {
    tasks.Go([this](const base::Context&) {
      {
        std::lock_guard l(mu);
        runThread = std::this_thread::get_id();
      }
      base::Error err = h.Run(base::Context::Background(), *helperEnd);
      std::lock_guard l(mu);
      result = err;
      return base::Error();
    });
    if (handshakeToo) {
      EXPECT_OK(handshake(r, w, Role::kService, Role::kHelper, true));
      tasks.Go([this](const base::Context&) {
        for (;;) {
          base::Result<Message> m = r.Read();
          std::lock_guard l(mu);
          if (!m) {
            readEnded = true;
            return base::Error();
          }
          Got g;
          g.type = Type(*m);
          if (auto* s = std::get_if<SecureState>(&*m)) g.state = *s;
          if (auto* a = std::get_if<Approval>(&*m)) g.approval = *a;
          if (auto* ms = std::get_if<service::Monitors>(&*m)) g.monitors = *ms;
          if (auto* b = std::get_if<FrameBegin>(&*m)) g.begin = *b;
          got.push_back(std::move(g));
        }
      });
    }
  }
  // HelperConfig and Select: the guard starts.
  void Configure() {
    ASSERT_OK(w.Write(HelperConfig{.Lang = Lang::kEnglish}));
    ASSERT_OK(w.Write(Select{.Monitor = 0}));
  }
  // Configured and on the secure desktop, asking for the code.
  void Active() {
    Configure();
    ASSERT_TRUE(Drive([&] { return Has(MsgType::kSecureState); }));
    ASSERT_TRUE(Drive([&] { return Guard() && !Guard()->Phases().empty(); }));
  }
  // The owner types the code shown.
  void TypeCode() {
    FakeGuard* g = Guard();
    ASSERT_TRUE(Drive([&] { return g->gate->Round() && g->gate->Round()->Opened; }));
    clock.Advance(kRoundOpenDelay);
    const Code code = g->gate->Round()->Code;
    for (uint8_t d : code.Digits) Key(0x30 + d);
    g->gate->Signal();
  }
  void Key(uint32_t vk) { testutil::Press(*Guard()->gate, vk); }
  void Approved() {
    Active();
    TypeCode();
    ASSERT_TRUE(Drive([&] { return Approvals() == std::vector{ApprovalState::kApprove}; }));
  }

  // Moves the fake clock along in small steps until pred holds (at most kRealWait of real
  // time: eight sanitizer tests at once on two cores can hold a thread back for seconds).
  bool Drive(const std::function<bool()>& pred, base::Duration step = base::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + kRealWait;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      clock.Advance(step);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return pred();
  }
  bool Done() {
    std::lock_guard l(mu);
    return result.has_value();
  }
  base::Error Result() {
    EXPECT_TRUE(Drive([&] { return Done(); }));
    std::lock_guard l(mu);
    return result.value_or(base::Error::New("still running"));
  }
  FakeGuard* Guard() {
    std::lock_guard l(mu);
    return guards.empty() ? nullptr : guards.back().get();
  }
  size_t GuardStarts() {
    std::lock_guard l(mu);
    return guards.size();
  }
  std::vector<Got> Got_() {
    std::lock_guard l(mu);
    return got;
  }
  bool Has(MsgType t) {
    std::lock_guard l(mu);
    for (const Got& g : got) {
      if (g.type == t) return true;
    }
    return false;
  }
  std::vector<ApprovalState> Approvals() {
    std::lock_guard l(mu);
    std::vector<ApprovalState> out;
    for (const Got& g : got) {
      if (g.type == MsgType::kApproval) out.push_back(g.approval.State);
    }
    return out;
  }
  std::vector<SecureState> States() {
    std::lock_guard l(mu);
    std::vector<SecureState> out;
    for (const Got& g : got) {
      if (g.type == MsgType::kSecureState) out.push_back(g.state);
    }
    return out;
  }
  int LogCount(std::string_view msg) {
    int n = 0;
    for (const std::string& l : logs->Lines()) {
      n += l.find(base::Sprintf("\"msg\":%q", msg)) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  void SetDesktop(std::string name, base::Error err = {}) {
    std::lock_guard l(mu);
    desktop = std::move(name);
    desktopErr = std::move(err);
  }

 private:
  Pipe* service_src() {
    if (!service) {
      auto [a, b] = testutil::PipePair();
      service = std::move(a);
      helperEnd = std::make_unique<GatedPipe>(std::move(b));
    }
    return service.get();
  }
  // A view of the shared fake capturer, so each open gets its own handle.
  class CapView final : public capture::Capturer {
   public:
    explicit CapView(capture::FakeCapturer* c) : c_(c) {}
    base::Result<std::vector<capture::Monitor>> Monitors() override { return c_->Monitors(); }
    base::Error Start(int i) override { return c_->Start(i); }
    base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration t) override {
      return c_->Next(ctx, t);
    }
    base::Error Stop() override { return c_->Stop(); }

   private:
    capture::FakeCapturer* c_;
  };
};

Input KeyInput(uint16_t usage) {
  return Input{.Kind = InputKind::kKey, .Down = true, .Usage = usage};
}

TEST(HelperTest, AStopAtAnyMomentEndsTheRunWithoutError) {
  enum Stage { kBeforeConfig, kBeforeSelect, kAsking, kApproved };
  for (Stage stage : {kBeforeConfig, kBeforeSelect, kAsking, kApproved}) {
    HelperHarness t;
    t.Start();
    if (stage == kBeforeSelect) {
      ASSERT_OK(t.w.Write(HelperConfig{.Lang = Lang::kRussian}));
    }
    if (stage == kAsking) t.Active();
    if (stage == kApproved) t.Approved();
    ASSERT_OK(t.w.Write(Stop{}));
    EXPECT_OK(t.Result()) << stage;
    EXPECT_EQ(t.GuardStarts(), stage <= kBeforeSelect ? 0u : 1u) << stage;
    if (stage >= kAsking) {
      EXPECT_GE(t.guardCloses.load(), 1);
    }
    // Stopped by the service: no leave message.
    for (const SecureState& s : t.States()) EXPECT_EQ(s.State, SecureStateValue::kSecureActive);
  }
}

TEST(HelperTest, TheEndOfTheStreamEndsTheRunWithoutError) {
  HelperHarness t;
  t.Start();
  t.Active();
  base::IgnoreError(t.service->Close(), "the service goes away");
  EXPECT_OK(t.Result());
}

TEST(HelperTest, InputIsInjectedOnlyWhileAnApprovalHolds) {
  HelperHarness t;
  t.Start();
  // Read before the configuration, so surely before any approval.
  ASSERT_OK(t.w.Write(KeyInput(4)));
  t.Active();
  t.TypeCode();
  ASSERT_TRUE(t.Drive([&] { return t.Approvals() == std::vector{ApprovalState::kApprove}; }));
  // The stream opened for the grant: its monitors map pointer moves.
  ASSERT_TRUE(t.Drive([&] { return t.Has(MsgType::kMonitors); }));
  ASSERT_OK(t.w.Write(KeyInput(5)));
  ASSERT_OK(t.w.Write(Input{
      .Kind = InputKind::kMove, .MonX = 64, .MonY = 0, .MonW = 32, .MonH = 16, .PX = 7, .PY = 9}));
  for (Input in : {Input{.MonX = 65}, Input{.MonY = 1}, Input{.MonW = 31}, Input{.MonH = 17}}) {
    Input m{.Kind = InputKind::kMove, .MonX = 64, .MonY = 0, .MonW = 32, .MonH = 16};
    if (in.MonX) m.MonX = in.MonX;
    if (in.MonY) m.MonY = in.MonY;
    if (in.MonW) m.MonW = in.MonW;
    if (in.MonH) m.MonH = in.MonH;
    ASSERT_OK(t.w.Write(m));
  }
  ASSERT_OK(t.w.Write(Input{.Kind = InputKind::kButton, .Button = 1, .Down = true}));
  ASSERT_OK(t.w.Write(Input{.Kind = InputKind::kWheel, .DX = -120, .DY = 0}));
  ASSERT_OK(t.w.Write(Input{.Kind = InputKind::kText, .Text = "ok"}));
  ASSERT_OK(t.w.Write(Input{.Kind = InputKind::kReleaseAll}));
  ASSERT_TRUE(t.Drive([&] { return t.inj->Count("release") >= 1; }));
  EXPECT_THAT(t.inj->Calls(), ElementsAre("key 0x0005 true false", "move 1 7 9", "button 1 true",
                                          "wheel -120 0", "text 2", "release"));
  EXPECT_EQ(t.LogCount("mouse move for an unknown monitor dropped"), 4);

  // The approval's life ends: input is released and dropped, and the owner is asked again.
  t.inj->Clear();
  t.clock.Advance(ApprovalLifetime);
  ASSERT_TRUE(t.Drive([&] { return t.Approvals().size() == 2; }));
  EXPECT_EQ(t.Approvals()[1], ApprovalState::kExpire);
  ASSERT_OK(t.w.Write(KeyInput(6)));
  ASSERT_OK(t.w.Write(Stop{}));
  EXPECT_OK(t.Result());
  EXPECT_EQ(t.inj->Count("key"), 0u);
}

TEST(HelperTest, InputAfterARefusalOrTheFinishIsDropped) {
  HelperHarness t;
  t.Start();
  t.Active();
  t.Key(0x1B);  // Esc refuses
  t.Guard()->gate->Signal();
  ASSERT_TRUE(t.Drive([&] { return t.Approvals() == std::vector{ApprovalState::kDeny}; }));
  EXPECT_THAT(t.Guard()->Phases(), Contains(IndicatorPhase::kRefused));
  ASSERT_OK(t.w.Write(KeyInput(4)));
  // The helper stays on the desktop after a refusal, until it leaves.
  t.Guard()->emergency.Notify();
  ASSERT_TRUE(t.Drive([&] { return t.Has(MsgType::kEmergency); }));
  base::IgnoreError(t.w.Write(KeyInput(5)), "the finished run may have closed its end already");
  EXPECT_OK(t.Result());
  EXPECT_EQ(t.inj->Count("key"), 0u);
  EXPECT_EQ(t.LogCount("emergency hotkey pressed on the secure desktop"), 1);
}

TEST(HelperTest, LeavingTheSecureDesktopSaysWhy) {
  struct Case {
    const char* name;
    bool atStart;
    std::string desktop;  // empty: unreadable
    std::string event;    // a guard event instead of a desktop change
    LeaveReason want;
  };
  const Case cases[] = {
      {"another desktop at the first check", true, "Default", "", LeaveReason::kNotWinlogonAtStart},
      {"unreadable at the first check", true, "", "", LeaveReason::kDesktopUnreadable},
      {"another desktop later", false, "Default", "", LeaveReason::kNotWinlogon},
      {"unreadable later", false, "", "", LeaveReason::kDesktopUnreadable},
      {"the name ignores case", false, "WINLOGON", "session-lock", LeaveReason::kSessionLock},
      {"unlock", false, "Winlogon", "session-unlock", LeaveReason::kSessionUnlock},
      {"change", false, "Winlogon", "session-change", LeaveReason::kSessionChange},
      {"switch", false, "Winlogon", "desktop-switch", LeaveReason::kDesktopSwitch},
      {"unknown event", false, "Winlogon", "location-change", LeaveReason::kDesktopSwitch},
  };
  for (const Case& c : cases) {
    HelperHarness t;
    const base::Error unreadable = base::Error::New("no desktop");
    auto set = [&] { t.SetDesktop(c.desktop, c.desktop.empty() ? unreadable : base::Error()); };
    if (c.atStart) set();
    t.Start();
    if (c.atStart) {
      t.Configure();
    } else {
      t.Active();
      if (c.event.empty()) {
        set();
      } else {
        t.SetDesktop(c.desktop);
        ASSERT_TRUE(t.Guard()->switched.TrySend(c.event));
      }
    }
    EXPECT_OK(t.Result()) << c.name;
    ASSERT_TRUE(t.Drive([&] {
      return !t.States().empty() && t.States().back().State == SecureStateValue::kSecureInactive;
    })) << c.name;
    const std::vector<SecureState> states = t.States();
    EXPECT_EQ(states.size(), c.atStart ? 1u : 2u) << c.name;
    EXPECT_EQ(states.back().Reason, c.want) << c.name;
    EXPECT_EQ(states.back().ID, 0u);
    EXPECT_EQ(t.LogCount("the secure desktop was left"), 1) << c.name;
    // The desktop watcher and the approval round may both find it unreadable; the leave is
    // still one.
    const int unreadableLogs = t.LogCount("input desktop unreadable: ending the episode");
    EXPECT_TRUE(c.desktop.empty() ? unreadableLogs >= 1 : unreadableLogs == 0) << c.name;
  }
}

TEST(HelperTest, TheEmergencyGetsFiveSecondsForItsMessageOthersHalfASecond) {
  struct Case {
    bool emergency;
    base::Duration grace;
  };
  for (const Case c : {Case{true, kEmergencyGrace}, Case{false, kExitGrace}}) {
    HelperHarness t;
    t.helperEnd->gated =
        static_cast<uint8_t>(c.emergency ? MsgType::kEmergency : MsgType::kSecureState);
    t.Start();
    ASSERT_OK(t.w.Write(HelperConfig{}));
    ASSERT_OK(t.w.Write(Select{}));
    if (c.emergency) {
      // SecureActive passes the gate only for the leave case; here it is not gated.
      ASSERT_TRUE(t.Drive([&] { return t.Guard() != nullptr && t.Has(MsgType::kSecureState); }));
      t.Guard()->emergency.Notify();
    } else {
      t.SetDesktop("Default");  // leaves at the first check; its message waits at the gate
    }
    {
      std::unique_lock l(t.helperEnd->mu);
      ASSERT_TRUE(t.helperEnd->cv.wait_for(l, HelperHarness::kRealWait,
                                           [&] { return t.helperEnd->held == 1; }));
    }
    // The run arms its grace timer after the finish; its other timers are on other threads.
    std::thread::id run;
    {
      std::lock_guard l(t.mu);
      run = t.runThread;
    }
    ASSERT_TRUE(t.clock.WaitForPendingFrom(run, 1, HelperHarness::kRealWait));
    t.clock.Advance(c.grace - base::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t.Done());
    t.clock.Advance(base::milliseconds(1));
    ASSERT_TRUE(t.Drive([&] { return t.Done(); }, base::Duration::zero()));
    EXPECT_OK(t.Result());
    std::lock_guard l(t.helperEnd->mu);
    EXPECT_TRUE(t.helperEnd->closed);  // the blocked write was cut off
  }
}

TEST(HelperTest, TheFinalMessageIsWrittenBeforeTheStreamCloses) {
  for (int i = 0; i < 5; ++i) {
    HelperHarness t;
    t.Start();
    t.Active();
    t.SetDesktop("Default");
    EXPECT_OK(t.Result());
    ASSERT_TRUE(t.Drive([&] {
      std::lock_guard l(t.mu);
      return t.readEnded;
    }));
    ASSERT_EQ(t.States().size(), 2u);
    EXPECT_EQ(t.States().back().Reason, LeaveReason::kNotWinlogon);
  }
}

TEST(HelperTest, GuardFailuresAreTheRunsResult) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    base::Error want;
    const char* text;
  };
  const Case cases[] = {
      {"no desktop query", ErrWatchdog, "service: secure-desktop watchdog unavailable"},
      {"no guard starter", ErrIndicator,
       "service: secure-desktop indicator or emergency hotkey unavailable"},
      {"the guard fails to start", boom,
       "service: secure-desktop indicator or emergency hotkey unavailable: boom"},
      {"the guard stops", ErrIndicator,
       "service: secure-desktop indicator or emergency hotkey unavailable: the indicator or "
       "the hook stopped"},
      {"a text is not shown", boom,
       "service: secure-desktop indicator or emergency hotkey unavailable: indicator text: "
       "boom"},
  };
  for (const Case& c : cases) {
    HelperHarness t;
    const std::string name = c.name;
    if (name == "no desktop query") t.h.InputDesktop = nullptr;
    if (name == "no guard starter") t.h.StartGuard = nullptr;
    if (name == "the guard fails to start") t.startErr = boom;
    if (name == "a text is not shown") t.phaseErr = boom;
    t.Start();
    t.Configure();
    if (name == "the guard stops") {
      ASSERT_TRUE(t.Drive([&] { return t.Has(MsgType::kSecureState); }));
      t.Guard()->stop();
    }
    base::Error err = t.Result();
    EXPECT_THAT(err, IsError(c.want)) << c.name;
    if (name != "no desktop query") {
      EXPECT_THAT(err, IsError(ErrIndicator)) << c.name;
    }
    EXPECT_EQ(err.Text(), c.text);
    // No final message: the service sees the helper end.
    for (const SecureState& s : t.States()) EXPECT_EQ(s.State, SecureStateValue::kSecureActive);
    EXPECT_FALSE(t.Has(MsgType::kEmergency));
  }
}

TEST(HelperTest, ProtocolViolationsAndBrokenHandshakesEndTheRun) {
  struct Case {
    const char* name;
    std::vector<Message> send;
    const char* text;
  };
  const Case cases[] = {
      {"a second helper config",
       {HelperConfig{}, HelperConfig{}},
       "service: protocol violation: second helper config"},
      {"a type the helper does not take",
       {SecureState{}},
       "service: protocol violation: unexpected type 5 from service"},
      {"a second hello",
       {Hello{kProtocolVersion, Role::kService}},
       "service: protocol violation: unexpected type 1 from service"},
  };
  for (const Case& c : cases) {
    HelperHarness t;
    t.Start();
    for (const Message& m : c.send) ASSERT_OK(t.w.Write(m));
    base::Error err = t.Result();
    EXPECT_THAT(err, IsError(ErrProtocol)) << c.name;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(t.GuardStarts(), 0u);
  }
  // A hello from the wrong role.
  HelperHarness t;
  t.Start(false);
  ASSERT_OK(t.w.Write(Hello{kProtocolVersion, Role::kApp}));
  base::Error err = t.Result();
  EXPECT_THAT(err, IsError(ErrProtocol));
  EXPECT_TRUE(err.Text().starts_with("helper handshake: ")) << err.Text();
}

TEST(HelperTest, AnApprovedHelperStreamsTheSelectedMonitor) {
  HelperHarness t;
  t.Start();
  t.Approved();
  t.cap.Push({});
  ASSERT_TRUE(t.Drive([&] { return t.Has(MsgType::kFrameEnd); }));
  ASSERT_OK(t.w.Write(Select{.Monitor = 1}));
  ASSERT_OK(t.w.Write(Refresh{}));
  ASSERT_TRUE(t.Drive([&] { return t.cap.Starts().size() == 2; }));
  t.cap.Push({});
  ASSERT_TRUE(t.Drive([&] {
    std::lock_guard l(t.mu);
    return std::count_if(t.got.begin(), t.got.end(),
                         [](const Got& g) { return g.type == MsgType::kFrameEnd; }) == 2;
  }));
  std::vector<std::tuple<int, int, bool>> frames;
  for (const Got& g : t.Got_()) {
    if (g.type == MsgType::kFrameBegin)
      frames.emplace_back(g.begin.Monitor, g.begin.W, g.begin.Full);
  }
  EXPECT_THAT(frames, ElementsAre(std::tuple(0, 64, true), std::tuple(1, 32, true)));
  EXPECT_THAT(t.cap.Starts(), ElementsAre(0, 1));
  ASSERT_OK(t.w.Write(Stop{}));
  EXPECT_OK(t.Result());
  EXPECT_GE(t.inj->Count("release"), 1u);  // held input let go on the way out
}

// The real capturer of the test display (the package's Xvfb) behind the helper: the display's
// monitor is reported and an approved helper sends its picture whole.
TEST(HelperX11Test, AnApprovedHelperStreamsARealDisplay) {
  HelperHarness t;
  t.h.Capture = windows::DXGICandidate();
  t.Start();
  t.Approved();
  ASSERT_TRUE(t.Drive([&] { return t.Has(MsgType::kFrameEnd); }));
  const std::vector<Got> got = t.Got_();
  const auto mons = std::find_if(got.begin(), got.end(),
                                 [](const Got& g) { return g.type == MsgType::kMonitors; });
  ASSERT_NE(mons, got.end());
  ASSERT_EQ(mons->monitors.List.size(), 1u);
  const Monitor m = mons->monitors.List[0];
  EXPECT_TRUE(m.Primary);
  const auto begin = std::find_if(got.begin(), got.end(),
                                  [](const Got& g) { return g.type == MsgType::kFrameBegin; });
  ASSERT_NE(begin, got.end());
  EXPECT_TRUE(begin->begin.Full);
  EXPECT_EQ(begin->begin.W, m.W);
  EXPECT_EQ(begin->begin.H, m.H);
  ASSERT_OK(t.w.Write(Stop{}));
  EXPECT_OK(t.Result());
}

}  // namespace
}  // namespace kestrova::service
