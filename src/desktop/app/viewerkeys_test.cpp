#include "desktop/app/viewerkeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "desktop/app/sessionopener.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"
#include "winhook/fake.h"
#include "winhook/sys.h"

namespace kestrova::app {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Starts engines over one fake system layer, counting the starts; a start can be made to fail.
struct Engines {
  winhook::FakeSys sys;
  int starts = 0;
  base::Error fail;
  hookShare::StartFunc Start() {
    return [this](const base::Context& ctx) -> base::Result<std::unique_ptr<winhook::Hook>> {
      if (fail) return base::Fail(fail);
      starts++;
      return winhook::internal::start(ctx, 0, &sys);
    };
  }
};

TEST(HookShareTest, GuardAndCaptureShareOneEngine) {
  Engines e;
  auto share =
      std::make_shared<hookShare>(base::Context::Background(), winhook::Options{}, e.Start());
  auto guard = share->acquire();
  ASSERT_OK(guard);
  auto capture = share->acquire();
  ASSERT_OK(capture);
  EXPECT_EQ(guard->hook, capture->hook);
  EXPECT_EQ(e.starts, 1);

  capture->release();
  capture->release();  // once only: the guard still holds it
  EXPECT_FALSE(guard->hook->Done().Done());
  guard->release();
  EXPECT_TRUE(guard->hook->Done().Done()) << "the last holder stops the engine and waits";

  auto again = share->acquire();
  ASSERT_OK(again);
  EXPECT_EQ(e.starts, 2);
  again->release();
}

TEST(HookShareTest, StartFailureAndAnEngineThatEndedByItself) {
  Engines e;
  auto share =
      std::make_shared<hookShare>(base::Context::Background(), winhook::Options{}, e.Start());
  e.fail = base::Error::New("winhook: install keyboard hook: no XInput2");
  auto h = share->acquire();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "start the hook engine: winhook: install keyboard hook: no XInput2");
  EXPECT_THAT(h.error(), IsError(e.fail));
  e.fail = {};

  auto first = share->acquire();
  ASSERT_OK(first);
  e.sys.FailNextMessage(base::Error::New("display gone"));
  first->hook->Done().Wait();
  auto second = share->acquire();
  ASSERT_OK(second);
  EXPECT_NE(first->hook, second->hook);
  EXPECT_EQ(e.starts, 2);
  first->release();
  EXPECT_FALSE(second->hook->Done().Done()) << "the ended engine's holder does not stop the new";
  second->release();
}

class ViewerKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = std::make_shared<hookShare>(base::Context::Background(), winhook::Options{},
                                         engines_.Start());
    keys_ = viewerKeys::newViewerKeys(share_, base::Logger(logs_), grab_);
  }
  std::shared_ptr<webview::FakeWindow> NewWindow() {
    webview::WindowOptions o;
    o.url = "/session.html?w=x";
    auto w = app_.NewWindow(o);
    EXPECT_OK(w);
    return std::dynamic_pointer_cast<webview::FakeWindow>(*w);
  }
  std::vector<std::pair<std::string, std::string>> WaitEvents(webview::FakeWindow& w, size_t n) {
    for (int i = 0; i < 1000 && w.events().size() < n; i++) {
      std::unique_lock l(mu_);
      cv_.wait_for(l, std::chrono::milliseconds(10));
    }
    return w.events();
  }

  // A grab that records what it was asked.
  struct FakeGrab : keyGrab {
    std::mutex mu;
    std::vector<std::string> calls;
    base::Error refuse;
    base::Error Grab(uint64_t window) override {
      std::lock_guard l(mu);
      calls.push_back("grab " + std::to_string(window));
      return refuse;
    }
    void Release() override {
      std::lock_guard l(mu);
      calls.push_back("release");
    }
    std::vector<std::string> Take() {
      std::lock_guard l(mu);
      return std::exchange(calls, {});
    }
  };

  Engines engines_;
  std::shared_ptr<base::MemorySink> logs_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<FakeGrab> grab_ = std::make_shared<FakeGrab>();
  std::shared_ptr<hookShare> share_;
  std::shared_ptr<viewerKeys> keys_;
  webview::FakeApp app_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(ViewerKeysTest, CaptureRunsFromFirstWindowToLastAndFollowsFocus) {
  auto a = NewWindow(), b = NewWindow();
  auto untrack_a = keys_->track(a);
  auto untrack_b = keys_->track(b);
  EXPECT_EQ(engines_.starts, 1);
  ASSERT_TRUE(engines_.sys.Installed(winhook::kHookKeyboardLL));
  auto ctl = keys_->Tracker()->Controller();
  ctl->SetEnabled(true);

  a->Fire(webview::WindowEvent::kFocused);
  EXPECT_EQ(ctl->SessionWindow(), a->NativeHandle());
  engines_.sys.SetForeground(a->NativeHandle());
  winhook::KeyboardRecord win{0x5B, 0x5B, 0x01};
  EXPECT_EQ(engines_.sys.Key(win, 0x100).result, 1) << "Win is kept from the system";
  auto evs = WaitEvents(*a, 2);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].first, "keyhook:releaseAll");
  EXPECT_EQ(evs[1],
            (std::pair<std::string, std::string>{"keyhook:key", R"({"usage":227,"down":true})"}));
  EXPECT_TRUE(b->events().empty()) << "page events go to the focused session window only";

  for (auto e : {webview::WindowEvent::kFocusLost, webview::WindowEvent::kHidden,
                 webview::WindowEvent::kMinimised}) {
    b->Fire(webview::WindowEvent::kFocused);
    EXPECT_EQ(ctl->SessionWindow(), b->NativeHandle());
    b->Fire(e);
    EXPECT_EQ(ctl->SessionWindow(), 0u) << webview::WindowEventName(e);
  }

  untrack_a();
  EXPECT_TRUE(ctl->Enabled());
  EXPECT_TRUE(engines_.sys.Installed(winhook::kHookKeyboardLL));
  untrack_b();
  EXPECT_FALSE(ctl->Enabled()) << "the last close switches capture off";
  EXPECT_FALSE(engines_.sys.Installed(winhook::kHookKeyboardLL)) << "and stops the engine";

  // After the last close the window's events reach the capture no more.
  a->Fire(webview::WindowEvent::kFocused);
  EXPECT_EQ(ctl->SessionWindow(), 0u);
}

TEST_F(ViewerKeysTest, FailedStartIsLoggedAndRetriedWithTheNextWindow) {
  engines_.fail = base::Error::New("no display");
  auto a = NewWindow();
  auto untrack_a = keys_->track(a);
  auto lines = logs_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("system-key capture unavailable"));
  EXPECT_THAT(lines[0], HasSubstr("start the hook engine: no display"));
  engines_.fail = {};
  auto b = NewWindow();
  auto untrack_b = keys_->track(b);
  EXPECT_EQ(engines_.starts, 1);
  EXPECT_TRUE(engines_.sys.Installed(winhook::kHookKeyboardLL));
  untrack_a();
  untrack_b();
  EXPECT_FALSE(engines_.sys.Installed(winhook::kHookKeyboardLL));
}

TEST_F(ViewerKeysTest, AttachFailureReleasesTheEngine) {
  auto guard = share_->acquire();
  ASSERT_OK(guard);
  std::vector<winhook::RemoveFunc> filters;
  for (int i = 0; i < 64; i++) {
    winhook::Filter f;
    f.Name = "filler";
    f.System = [](const winhook::SystemEvent&) { return winhook::ActionPass; };
    auto r = guard->hook->Add(f);
    ASSERT_OK(r);
    filters.push_back(*r);
  }
  auto a = NewWindow();
  auto untrack = keys_->track(a);
  auto lines = logs_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("attach the system-key capture: keyhook: attach filter: "
                                  "winhook: too many filters"));
  guard->release();
  EXPECT_FALSE(engines_.sys.Installed(winhook::kHookKeyboardLL))
      << "the failed start held the engine no longer";
  untrack();
}

TEST_F(ViewerKeysTest, KeyboardGrabHeldWhileCapturingInTheFocusedWindow) {
  auto a = NewWindow();
  auto untrack = keys_->track(a);
  auto ctl = keys_->Tracker()->Controller();
  const std::string grab_a = "grab " + std::to_string(a->NativeHandle());
  a->Fire(webview::WindowEvent::kFocused);
  EXPECT_TRUE(grab_->Take().empty()) << "capture is off";
  ctl->SetEnabled(true);
  EXPECT_THAT(grab_->Take(), ElementsAre(grab_a));
  for (auto e : {webview::WindowEvent::kFocusLost, webview::WindowEvent::kHidden,
                 webview::WindowEvent::kMinimised}) {
    a->Fire(e);
    EXPECT_THAT(grab_->Take(), ElementsAre("release")) << webview::WindowEventName(e);
    a->Fire(webview::WindowEvent::kFocused);
    EXPECT_THAT(grab_->Take(), ElementsAre(grab_a));
  }
  ctl->SetEnabled(false);
  EXPECT_THAT(grab_->Take(), ElementsAre("release"));

  grab_->refuse = base::Error::New("x11: keyboard grab refused: another client holds it");
  ctl->SetEnabled(true);
  EXPECT_THAT(grab_->Take(), ElementsAre(grab_a));
  auto lines = logs_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("keyboard grab refused"));
  grab_->refuse = {};
  a->Fire(webview::WindowEvent::kFocusLost);
  EXPECT_TRUE(grab_->Take().empty()) << "nothing held, nothing to release";
  a->Fire(webview::WindowEvent::kFocused);
  EXPECT_THAT(grab_->Take(), ElementsAre(grab_a));
  untrack();
  EXPECT_THAT(grab_->Take(), ElementsAre("release")) << "the last close drops the grab";
}

TEST(ViewerKeysNullTest, WithoutCaptureTheUntrackDoesNothing) {
  webview::FakeApp app;
  auto w = app.NewWindow({});
  ASSERT_OK(w);
  auto untrack = track(nullptr, *w);
  untrack();
}

// Records the cancels; waits for them.
struct FakeEnder : sessionwin::Ender {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> cancelled;
  base::Error Cancel(std::string_view sid) override {
    std::lock_guard l(mu);
    cancelled.emplace_back(sid);
    cv.notify_all();
    return {};
  }
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return cancelled.size() >= n; });
    return cancelled;
  }
};

TEST(SessionOpenerTest, OpensTheSessionPageAndEndsTheSessionOnceWhenTheWindowGoes) {
  webview::FakeApp app;
  Engines engines;
  auto share =
      std::make_shared<hookShare>(base::Context::Background(), winhook::Options{}, engines.Start());
  auto keys = viewerKeys::newViewerKeys(share, base::Logger());
  auto ender = std::make_shared<FakeEnder>();
  const std::string sid1(22, 'A'), sid2 = std::string(21, 'B') + "A";
  {
    auto opener = std::make_shared<sessionOpener>(app, keys);
    auto svc = sessionwin::Service::New(opener, ender);

    auto t1 = svc->Open("Partner");
    ASSERT_OK(t1);
    auto wins = app.windows();
    ASSERT_EQ(wins.size(), 1u);
    const auto& o = wins[0]->options();
    EXPECT_EQ(o.url, "/session.html?w=" + *t1);
    EXPECT_EQ(o.title, "Partner");
    EXPECT_EQ(o.width, 1180);
    EXPECT_EQ(o.height, 760);
    EXPECT_TRUE(o.frameless);
    EXPECT_TRUE(o.resizable);
    EXPECT_FALSE(o.hidden);
    EXPECT_TRUE(o.disable_context_menu);
    EXPECT_EQ(o.min_width, 0);
    EXPECT_EQ(o.name, "");
    EXPECT_TRUE(wins[0]->Visible());
    EXPECT_TRUE(engines.sys.Installed(winhook::kHookKeyboardLL)) << "the window is tracked";

    ASSERT_OK(svc->Bind(*t1, sid1));
    ASSERT_OK(svc->Close(*t1));
    EXPECT_THAT(ender->Wait(1), ElementsAre(sid1));

    // A window that goes on its own (the user closes the browser) ends its session too. This
    // one opens on a laptop's screen, smaller than the window's size: it is fitted to it.
    app.SetWorkArea(webview::Rect{0, 0, 1366, 728});
    auto t2 = svc->Open("Partner 2");
    ASSERT_OK(t2);
    EXPECT_EQ(app.windows()[1]->options().width, 1180);
    EXPECT_EQ(app.windows()[1]->options().height, 728);
    ASSERT_OK(svc->Bind(*t2, sid2));
    app.windows()[1]->Fire(webview::WindowEvent::kClosed);
    EXPECT_THAT(ender->Wait(2), ElementsAre(sid1, sid2));
  }  // the opener waits for its close tasks
  EXPECT_EQ(ender->cancelled.size(), 2u);
  EXPECT_FALSE(engines.sys.Installed(winhook::kHookKeyboardLL)) << "untracked before the cancel";
}

TEST(SessionOpenerTest, FailingWindowCreationIsReported) {
  webview::FakeApp app;
  app.FailNewWindow(base::Error::New("webview: no browser"));
  auto svc = sessionwin::Service::New(std::make_shared<sessionOpener>(app, nullptr),
                                      std::make_shared<FakeEnder>());
  auto t = svc->Open("x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "sessionwin: open window: webview: no browser");
}

}  // namespace
}  // namespace kestrova::app
