#include "desktop/host/securewire.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/audit/events.h"
#include "agent/capture/fake.h"
#include "agent/input/fake_injector.h"
#include "desktop/host/controller_fake_test.h"
#include "kep/b64u.h"
#include "kep/messages.h"

namespace kestrova::host::internal {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;

capture::Monitor oneMonitor() {
  capture::Monitor m;
  m.W = 1920;
  m.H = 1080;
  m.Primary = true;
  return m;
}

// The secure-desktop path: every Open hands out a fresh scriptable capturer and the one
// recording injector.
class fakeWirePath final : public SecureDesktop,
                           public SecureApprovals,
                           public SecureAvailable,
                           public SecureSASSupport {
 public:
  explicit fakeWirePath(base::Clock& clock) : clock_(&clock) {}
  base::Queue<bool>& Emergency() override { return emergency; }
  base::Queue<std::string>& Approvals() override { return approvals; }
  bool Available() override { return available.load(); }
  bool SASSupported() override { return sendsSAS.load(); }
  base::Result<SecurePair> Open(SecureAllowedFunc allowed, MonitorRectFunc) override {
    if (!allowed()) return base::Fail(base::Error::New("not allowed"));
    auto f = std::make_shared<capture::FakeCapturer>(*clock_);
    f->SetMonitors({oneMonitor()});
    {
      std::lock_guard l(mu);
      ++opens;
      last = f;
    }
    SecurePair p;
    p.Capturer = std::make_unique<forward>(f);
    p.Injector = std::make_unique<forwardInjector>(inj);
    return p;
  }
  base::Error SAS() override { return base::Error::New("no SAS here"); }

  std::shared_ptr<capture::FakeCapturer> Last() {
    std::lock_guard l(mu);
    return last;
  }

  // Forwards to a capturer the test keeps after the switch dropped it.
  class forward final : public capture::Capturer {
   public:
    explicit forward(std::shared_ptr<capture::FakeCapturer> f) : f_(std::move(f)) {}
    base::Result<std::vector<capture::Monitor>> Monitors() override { return f_->Monitors(); }
    base::Error Start(int i) override { return f_->Start(i); }
    base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration t) override {
      return f_->Next(ctx, t);
    }
    base::Error Stop() override { return f_->Stop(); }

   private:
    std::shared_ptr<capture::FakeCapturer> f_;
  };
  class forwardInjector final : public input::Injector {
   public:
    explicit forwardInjector(std::shared_ptr<input::FakeInjector> f) : f_(std::move(f)) {}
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

  std::atomic<bool> available{true};
  std::atomic<bool> sendsSAS{true};
  std::shared_ptr<input::FakeInjector> inj = std::make_shared<input::FakeInjector>();
  base::Queue<bool> emergency{1};
  base::Queue<std::string> approvals{16};
  std::mutex mu;
  int opens = 0;
  std::shared_ptr<capture::FakeCapturer> last;

 private:
  base::Clock* clock_;
};

class recordingWriter final : public session::AuditWriter {
 public:
  base::Error Write(const base::Context&, const audit::Subject& subject,
                    const audit::Event& event) override {
    std::lock_guard l(mu);
    if (const auto* d = dynamic_cast<const audit::DesktopSecure*>(&event)) {
      states.push_back(subject.SID.value + " " + d->State.value);
    }
    return {};
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu);
    return states;
  }

 private:
  std::mutex mu;
  std::vector<std::string> states;
};

class recordingIndicator final : public SecureIndicator {
 public:
  void setSecureDesktop(bool shown) override {
    std::lock_guard l(mu);
    seen.push_back(shown ? "shown" : "left");
  }
  void showSecureAnswer(std::string answer) override {
    std::lock_guard l(mu);
    seen.push_back(answer);
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<std::string> seen;
};

class SecureWireTest : public ControllerTest {
 protected:
  ~SecureWireTest() override {
    // The capturers use the attachment, which the controller's hooks own.
    if (capturer) {
      EXPECT_OK(capturer->Stop());
    }
    capturer.reset();
    // The controller's tasks use the fakes below: join them before the fakes go.
    if (ctl) ctl->Close();
    JoinHandles();
    ctl.reset();
  }

  // A controller with the fake path attached; Capture hands out scriptable desktop capturers.
  void MakeAttached() {
    capture = [this]() -> base::Result<std::unique_ptr<capture::Capturer>> {
      auto f = std::make_shared<capture::FakeCapturer>(clock);
      f->SetMonitors({oneMonitor()});
      std::lock_guard l(dmu);
      desktops.push_back(f);
      return std::unique_ptr<capture::Capturer>(std::make_unique<fakeWirePath::forward>(f));
    };
    Make([this](Config& c) {
      c.Injector = &desk;
      c.Attach.TrustAttach = [this](std::shared_ptr<session::Host> h, const base::Context&) {
        host.store(h.get());
      };
      SecureAttachConfig sa;
      sa.Src = &path;
      sa.Injector = &desk;
      sa.SessionHost = [this] { return host.load(); };
      sa.InputPaused = [this] { return paused.load(); };
      sa.Audit = &writer;
      sa.Clock = &clock;
      attached = AttachSecure(c.Attach, sa);
      ASSERT_NE(attached, nullptr);
      attached->SetPanel(&indicator);
      // Keep the factory the session host gets.
      auto wrap = c.Attach.SecureCapture;
      c.Attach.SecureCapture = [this, wrap](SecureCaptureFactory f) {
        wrapped = wrap(std::move(f));
        return wrapped;
      };
      attach = c.Attach;
    });
  }

  std::shared_ptr<capture::FakeCapturer> Desktop() {
    std::lock_guard l(dmu);
    return desktops.empty() ? nullptr : desktops.back();
  }
  size_t Desktops() {
    std::lock_guard l(dmu);
    return desktops.size();
  }
  base::Result<capture::FramePtr> Next() {
    return capturer->Next(base::Context::Background(), base::milliseconds(100));
  }
  consent::SuspendState Suspension() { return ctl->Engine().Suspension(); }

  fakeWirePath path{clock};
  input::FakeInjector desk;
  recordingWriter writer;
  recordingIndicator indicator;
  std::atomic<session::Host*> host{nullptr};
  std::atomic<bool> paused{false};
  std::shared_ptr<SecureAttachment> attached;
  Attach attach;
  SecureCaptureFactory wrapped;
  std::mutex dmu;
  std::vector<std::shared_ptr<capture::FakeCapturer>> desktops;
  std::unique_ptr<capture::Capturer> capturer;
};

TEST(AttachSecure, NeedsBothThePathAndAnInjector) {
  base::FakeClock clock;
  fakeWirePath path(clock);
  nopInjector inj;
  for (bool withPath : {false, true}) {
    Attach at;
    SecureAttachConfig sa;
    if (withPath) {
      sa.Src = &path;
    } else {
      sa.Injector = &inj;
    }
    EXPECT_EQ(AttachSecure(at, sa), nullptr);
    EXPECT_FALSE(at.SecureCapture);
    EXPECT_EQ(at.SecureInjector, nullptr);
    EXPECT_EQ(at.SecureEmergency, nullptr);
    EXPECT_FALSE(at.SecureStart);
  }
}

// Ctrl+Alt+Del is offered to viewers only where the path can send it: on a system without one a
// reachable service offers nothing, and new sessions leave input.sas out of their features.
TEST_F(SecureWireTest, CtrlAltDelIsOfferedOnlyWhereThePathCanSendIt) {
  struct Case {
    const char* name;
    bool sends, reachable, offered;
  };
  const Case cases[] = {
      {"no Ctrl+Alt+Del on this system, service reachable", false, true, false},
      {"no Ctrl+Alt+Del on this system, service away", false, false, false},
      {"Ctrl+Alt+Del, service reachable", true, true, true},
      {"Ctrl+Alt+Del, service away", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path.sendsSAS = c.sends;
    path.available = c.reachable;
    MakeAttached();
    EXPECT_EQ(static_cast<bool>(attach.SASAvailable), c.sends);
    const auto features = session::internal::hostAccess::sessionFeatures(ctl->Host());
    EXPECT_EQ(kep::HasFeature(features, "input.sas"), c.offered);
    Reset();
    attached.reset();
  }
}

TEST_F(SecureWireTest, AnEpisodeRunsThroughTheAttachedController) {
  MakeAttached();
  ASSERT_TRUE(wrapped);
  ASSERT_NE(attach.SecureInjector, nullptr);
  ASSERT_TRUE(attach.SASAvailable);
  EXPECT_TRUE(attach.SASAvailable());
  ASSERT_TRUE(attach.SecureInput);
  EXPECT_TRUE(attach.SecureInput());
  path.available = false;
  EXPECT_FALSE(attach.SASAvailable());
  EXPECT_FALSE(attach.SecureInput());
  input::Injector& inj = *attach.SecureInjector;

  // Nobody controls input: a desktop switch stays on the desktop and reaches the pipeline.
  auto c = wrapped();
  ASSERT_TRUE(c.has_value());
  capturer = std::move(*c);
  ASSERT_OK(capturer->Start(0));
  Desktop()->Push({capture::ErrDesktopSwitched});
  EXPECT_THAT(Next().error(), IsError(capture::ErrDesktopSwitched));
  EXPECT_FALSE(attached->Allowed());

  auto viewer = std::make_shared<fakeIncoming>(
      "111222333", 1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl});
  Admit(viewer, R"({"caps":["screen.view","input.control"]})");
  const std::string sid = kep::EncodeB64u(viewer->SID());
  ASSERT_TRUE(attached->Allowed());

  // Entering: the secure capturer takes over and input waits for the owner's answer.
  Desktop()->Push({capture::ErrDesktopSwitched});
  EXPECT_THAT(Next().error(), IsError(capture::ErrNoChange));
  ASSERT_NE(path.Last(), nullptr);
  EXPECT_EQ(Suspension().Reason, kep::SuspendSecureApproval);
  EXPECT_TRUE(attached->Allowed()) << "the approval wait does not close the secure path";
  EXPECT_OK(inj.Key(4, true, false));
  EXPECT_EQ(path.inj->Count("key"), 1u);
  EXPECT_EQ(desk.Count("key"), 0u);

  // The panel's pause sends input back to the desktop at once.
  paused = true;
  EXPECT_OK(inj.Key(5, true, false));
  EXPECT_EQ(path.inj->Count("key"), 1u);
  EXPECT_EQ(desk.Count("key"), 1u);
  paused = false;

  // The owner approves: the wait ends.
  ASSERT_TRUE(path.approvals.TrySend("approve"));
  ASSERT_TRUE(Eventually([&] { return !Suspension().Suspended; }));

  // Leaving: the desktop capturer is made anew.
  const size_t before = Desktops();
  path.Last()->Push({capture::ErrDesktopSwitched});
  EXPECT_THAT(Next().error(), IsError(capture::ErrNoChange));
  EXPECT_EQ(Desktops(), before + 1);
  EXPECT_OK(inj.Key(6, true, false));
  EXPECT_EQ(desk.Count("key"), 2u);

  ASSERT_TRUE(Eventually([&] { return writer.Got().size() == 3; }));
  EXPECT_THAT(writer.Got(), ElementsAre(sid + " enter", sid + " approve", sid + " leave"));
  EXPECT_THAT(indicator.Seen(), ElementsAre("shown", "left", "approve"));

  // The path's emergency ends the sessions through the controller.
  ASSERT_TRUE(path.emergency.TrySend(true));
  ASSERT_TRUE(Eventually([&] { return emitter.Notices().size() == 1; }));
  EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticeEmergency)));
}

TEST_F(SecureWireTest, TheLastSessionEndingLiftsThePendingApproval) {
  MakeAttached();
  auto viewer = std::make_shared<fakeIncoming>(
      "111222333", 1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl});
  Admit(viewer, R"({"caps":["screen.view","input.control"]})");
  auto c = wrapped();
  ASSERT_TRUE(c.has_value());
  capturer = std::move(*c);
  ASSERT_OK(capturer->Start(0));
  Desktop()->Push({capture::ErrDesktopSwitched});
  EXPECT_THAT(Next().error(), IsError(capture::ErrNoChange));
  EXPECT_EQ(Suspension().Reason, kep::SuspendSecureApproval);

  ASSERT_OK(ctl->Host().Disconnect(viewer->SID(), "host_closed"));
  ASSERT_TRUE(Eventually([&] { return events.Of(session::EventEnded).size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !Suspension().Suspended; }));
}

}  // namespace
}  // namespace kestrova::host::internal
