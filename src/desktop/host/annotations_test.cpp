#include "desktop/host/annotations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent/audit/events.h"
#include "kep/control_overlay.h"
#include "platform/overlaywin/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::host {
namespace {

using overlaywin::FakeWindow;
using overlaywin::Message;

std::pair<guard::AffinityResult, base::Error> Excluded(guard::Handle) {
  return {guard::AffinityResult::kAffinityExcluded, base::Error()};
}

kep::CtlOverlayDraw Mark() {
  kep::CtlOverlayDraw d;
  d.x = 100;
  d.y = 100;
  d.color = 1;
  return d;
}

// Records every audit event it is given.
struct RecordingAnnotationAudit final : session::AuditWriter {
  std::mutex mu;
  std::vector<std::string> settings;
  base::Error Write(const base::Context&, const audit::Subject&, const audit::Event& ev) override {
    std::lock_guard lock(mu);
    if (const auto* sc = dynamic_cast<const audit::SettingsChange*>(&ev)) {
      settings.push_back(sc->Setting.value + " by " + sc->By.value);
    }
    return base::Error();
  }
};

class AnnotationsTest : public ::testing::Test {
 protected:
  AnnotationHooks Hooks() {
    AnnotationHooks h;
    h.Logger = base::Logger(log_, clock_);
    h.Clock = &clock_;
    h.SettingsGet = [this] {
      std::lock_guard lock(mu_);
      return stored_;
    };
    h.SettingsUpdate = [this](const settings::Manager::ChangeFunc& change) {
      std::lock_guard lock(mu_);
      settings::Settings next = stored_;
      if (base::Error e = change(next)) return std::pair{stored_, e};
      if (refuse_) return std::pair{stored_, refuse_};
      stored_ = next;
      return std::pair{stored_, base::Error()};
    };
    h.Audit = &audit_;
    h.EmitSettings = [this](const settings::Settings& s) {
      std::lock_guard lock(mu_);
      emitted_.push_back(s);
    };
    h.RefreshPanel = [this] { ++refreshes_; };
    h.ProtectedOpen = [] { return false; };
    h.SubscribeProtected = [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      protectedHook_ = std::move(fn);
      return std::function<void()>([this] {
        std::lock_guard lock(mu_);
        undone_.push_back("protected");
      });
    };
    h.NewWindow = [this]() -> base::Result<std::shared_ptr<overlaywin::Window>> {
      ++windows_;
      return win_;
    };
    h.Exclude = Excluded;
    return h;
  }

  std::function<std::vector<annotate::Rect>()> Monitors() {
    return [] { return std::vector<annotate::Rect>{{0, 0, 1920, 1080}}; };
  }

  base::FakeClock clock_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  std::mutex mu_;
  settings::Settings stored_ = settings::Default();
  base::Error refuse_;
  std::vector<settings::Settings> emitted_;
  std::vector<std::string> undone_;
  std::function<void()> protectedHook_;
  RecordingAnnotationAudit audit_;
  std::atomic<int> refreshes_{0}, windows_{0};
  std::shared_ptr<FakeWindow> win_ = std::make_shared<FakeWindow>();
  base::TaskGroup tasks_;
};

TEST_F(AnnotationsTest, WithoutMonitorsNothingIsMade) {
  Annotations a(Hooks());
  a.startOverlay(tasks_, nullptr);
  EXPECT_EQ(a.model(), nullptr);
  EXPECT_FALSE(a.running());
  EXPECT_EQ(windows_.load(), 0);
  // Nothing to switch or follow; closing twice does nothing.
  a.followAnnotationsSetting(true);
  EXPECT_EQ(refreshes_.load(), 0);
  a.closeOverlay();
  a.closeOverlay();
  EXPECT_TRUE(undone_.empty());
}

TEST_F(AnnotationsTest, TheModelStartsFromTheSettingBlocked) {
  struct Case {
    const char* name;
    bool store;
    bool on;
  };
  for (const Case c :
       {Case{"on", true, true}, Case{"off", true, false}, Case{"no store", false, true}}) {
    stored_.general.annotations_on = c.on;
    win_ = std::make_shared<FakeWindow>();
    AnnotationHooks h = Hooks();
    if (!c.store) h.SettingsGet = nullptr;
    Annotations a(h);
    a.startOverlay(tasks_, Monitors());
    ASSERT_NE(a.model(), nullptr) << c.name;
    EXPECT_TRUE(a.running()) << c.name;
    EXPECT_EQ(a.model()->Enabled(), c.on && c.store) << c.name;
    EXPECT_TRUE(a.model()->Blocked()) << c.name;
    a.closeOverlay();
    EXPECT_TRUE(win_->Destroyed()) << c.name;
    EXPECT_NE(a.model(), nullptr) << c.name;  // the model stays
    tasks_.Cancel();
    EXPECT_OK(tasks_.Wait());
  }
}

TEST_F(AnnotationsTest, AnOverlayThatCannotStartIsNotOffered) {
  AnnotationHooks h = Hooks();
  h.Exclude = nullptr;  // the system's own: unsupported here
  Annotations a(h);
  a.startOverlay(tasks_, Monitors());
  EXPECT_EQ(a.model(), nullptr);
  EXPECT_FALSE(a.running());
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            R"("msg":"annotations are not offered","reason":"annotate: capture )"
                            R"(exclusion not verified (unsupported): no verification")"));
  // Nothing was subscribed, and a new overlay can start.
  a.closeOverlay();
  EXPECT_TRUE(undone_.empty());
  Annotations b(Hooks());
  b.startOverlay(tasks_, Monitors());
  EXPECT_TRUE(b.running());
  b.closeOverlay();
  tasks_.Cancel();
  EXPECT_OK(tasks_.Wait());
}

TEST_F(AnnotationsTest, SuspensionAndProtectedMomentsHideAndCloseUndoesOnce) {
  Annotations a(Hooks());
  a.startOverlay(tasks_, Monitors());
  std::function<void()> suspendHook;
  a.subscribeSuspension([&](std::function<void()> fn) {
    suspendHook = std::move(fn);
    return std::function<void()>([this] {
      std::lock_guard lock(mu_);
      undone_.push_back("suspension");
    });
  });
  ASSERT_TRUE(protectedHook_);
  ASSERT_TRUE(suspendHook);
  for (const auto& hook : {protectedHook_, suspendHook}) {
    a.model()->SetBlocked(false);
    hook();
    EXPECT_TRUE(a.model()->Blocked());
  }
  a.closeOverlay();
  EXPECT_EQ(undone_, (std::vector<std::string>{"protected", "suspension"}));
  EXPECT_TRUE(win_->Destroyed());
  EXPECT_FALSE(a.running());
  a.closeOverlay();
  EXPECT_EQ(undone_.size(), 2u);
  // A hook that still runs after the undo is harmless.
  suspendHook();
  // No overlay: nothing more to subscribe.
  bool asked = false;
  a.subscribeSuspension([&](std::function<void()>) {
    asked = true;
    return std::function<void()>();
  });
  EXPECT_FALSE(asked);
  tasks_.Cancel();
  EXPECT_OK(tasks_.Wait());
}

TEST_F(AnnotationsTest, TheOverlayStaysBlockedWhileTheEngineIsUnknown) {
  stored_.general.annotations_on = true;
  Annotations a(Hooks());  // Engine empty: input counts as suspended
  a.startOverlay(tasks_, Monitors());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_TRUE(a.model()->Blocked());
  a.closeOverlay();
  tasks_.Cancel();
  EXPECT_OK(tasks_.Wait());
}

TEST_F(AnnotationsTest, MarksRefreshThePanelAsTheyAppearAndFade) {
  stored_.general.annotations_on = true;
  Annotations a(Hooks());
  a.startOverlay(tasks_, Monitors());
  overlay::Model* m = a.model();
  ASSERT_NE(m, nullptr);
  m->SetBlocked(false);
  // One watcher period at a time, each ending when the watcher sleeps again.
  auto period = [&] {
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(kMarkWatchPeriod);
    ASSERT_TRUE(clock_.WaitForPending(1));
  };
  for (int i = 0; i < 3; ++i) period();
  EXPECT_EQ(refreshes_.load(), 0);  // nothing changed

  consent::SessionID sid;
  m->Apply(sid, Mark());
  period();
  EXPECT_EQ(refreshes_.load(), 1);  // within 500 ms
  int periods = 1;
  while (refreshes_.load() == 1 && periods < 20) {
    period();
    ++periods;
  }
  EXPECT_EQ(refreshes_.load(), 2);
  // Active for 3 s after the mark: the period that ends 3 s after it refreshes.
  EXPECT_EQ(periods, 6);

  kep::CtlOverlaySnapshot snap;
  m->Apply(sid, snap);
  period();
  EXPECT_EQ(refreshes_.load(), 3);
  period();
  EXPECT_EQ(refreshes_.load(), 3);

  tasks_.Cancel();
  EXPECT_OK(tasks_.Wait());
  a.closeOverlay();
}

TEST_F(AnnotationsTest, PersistStoresAuditsAndEmits) {
  Annotations a(Hooks());
  EXPECT_OK(a.persistAnnotations(true));
  EXPECT_TRUE(stored_.general.annotations_on);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_TRUE(emitted_[0].general.annotations_on);
  EXPECT_EQ(audit_.settings, (std::vector<std::string>{"general.annotations_on by user"}));

  // Storing the same value records no change.
  EXPECT_OK(a.persistAnnotations(true));
  EXPECT_EQ(audit_.settings.size(), 1u);

  refuse_ = base::Error::New("settings: invalid value");
  base::Error err = a.persistAnnotations(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "host: annotations switch: settings: invalid value");
  EXPECT_TRUE(base::Is(err, refuse_));
  EXPECT_TRUE(stored_.general.annotations_on);
  EXPECT_EQ(emitted_.size(), 2u);

  // Without a store there is nothing to do.
  AnnotationHooks h = Hooks();
  h.SettingsUpdate = nullptr;
  Annotations none(h);
  EXPECT_OK(none.persistAnnotations(false));
  EXPECT_TRUE(stored_.general.annotations_on);
}

TEST_F(AnnotationsTest, FollowingTheSettingSwitchesAndRefreshesOnlyOnChange) {
  Annotations a(Hooks());
  a.startOverlay(tasks_, Monitors());
  ASSERT_FALSE(a.model()->Enabled());
  a.followAnnotationsSetting(false);
  EXPECT_EQ(refreshes_.load(), 0);
  a.followAnnotationsSetting(true);
  EXPECT_TRUE(a.model()->Enabled());
  EXPECT_EQ(refreshes_.load(), 1);
  a.followAnnotationsSetting(true);
  EXPECT_EQ(refreshes_.load(), 1);
  // Applying without a session host switches the model directly.
  a.applyAnnotations(false);
  EXPECT_FALSE(a.model()->Enabled());
  a.closeOverlay();
  tasks_.Cancel();
  EXPECT_OK(tasks_.Wait());
}

TEST(AnnotationsInternalTest, GeometryPanelRectsAndHandle) {
  const std::vector<annotate::Rect> mons{
      {0, 0, 1920, 1080}, {1920, 0, 1920, 1024}, {-800, 0, 0, 600}};
  EXPECT_EQ(internal::monitorSize(mons, 0)->Width, 1920);
  EXPECT_EQ(internal::monitorSize(mons, 2)->Height, 600);
  EXPECT_FALSE(internal::monitorSize(mons, 1));  // empty
  EXPECT_FALSE(internal::monitorSize(mons, 3));
  EXPECT_FALSE(internal::monitorSize(mons, -1));

  const annotate::Rect r{10, 10, 450, 666};
  struct Case {
    std::optional<PanelView> view;
    std::vector<annotate::Rect> rects;
    uintptr_t hwnd;
  };
  const Case cases[] = {
      {std::nullopt, {}, 0},
      {PanelView{}, {}, 0},
      {PanelView{0x10, 0x20, r}, {r}, 0x10},
      {PanelView{0, 0x20, r}, {r}, 0x20},
      {PanelView{0, 0x20, annotate::Rect{5, 5, 5, 9}}, {}, 0x20},
      {PanelView{0x10, 0, std::nullopt}, {}, 0x10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::protectedRects(c.view), c.rects);
    EXPECT_EQ(internal::panelHWND(c.view), c.hwnd);
  }
}

}  // namespace
}  // namespace kestrova::host
