// The host's window factory: over the scripted application (every option and event mapping),
// and over the real toolkit on an X server of the tests' own (hidden until shown, placed before
// it appears, the close veto, focus, and the prompt window painted out of the program's own
// capture).
#include "desktop/app/hostwindows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/windows/dxgi/capturer.h"
#include "agent/guard/guard.h"
#include "agent/media/redact/redact.h"
#include "base/clock.h"
#include "base/task.h"
#include "desktop/consentwin/fake.h"
#include "desktop/host/panel.h"
#include "kep/b64u.h"
#include "platform/crypto/crypto.h"
#include "platform/webview/fake.h"
#include "platform/webview/gtk_app.h"
#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/workarea.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "winhook/winhook.h"

namespace kestrova::app {
namespace {

using consentwin::Events;
using consentwin::Rect;

// Counts the callbacks of one window and lets a test wait for them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int shown = 0, focused = 0, lost = 0, closing = 0;
  bool keep = false;

  Events events() {
    Events ev;
    ev.Shown = [this] { bump(shown); };
    ev.Focused = [this] { bump(focused); };
    ev.FocusLost = [this] { bump(lost); };
    ev.Closing = [this] {
      bump(closing);
      std::lock_guard l(mu);
      return keep;
    };
    return ev;
  }
  void bump(int& n) {
    std::lock_guard l(mu);
    ++n;

    cv.notify_all();
  }
  void setKeep(bool k) {
    std::lock_guard l(mu);
    keep = k;
  }
  // Waits (generously: the toolkit may be slow under load) until *n reaches want.
  bool waitFor(const int* n, int want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return *n >= want; });
  }
  int get(const int* n) {
    std::lock_guard l(mu);
    return *n;
  }
};

consentwin::WindowSpec promptSpec() {
  return consentwin::WindowSpec{.PromptID = "7",
                                .URL = "consent.html?prompt=7",
                                .Title = "Kestrova",
                                .Width = 520,
                                .Height = 720,
                                .Frameless = true};
}

// ---- over the scripted application

TEST(HostWindowsTest, WithoutAnApplicationNothingIsMade) {
  auto windows = NewWebviewWindows(nullptr);
  auto w = windows->New(promptSpec(), {});
  EXPECT_THAT(w, testing::IsError(ErrNoApplication));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "app: no application");

  webview::FakeApp app;
  app.FailNewWindow(webview::ErrClosed);
  EXPECT_THAT(NewWebviewWindows(&app)->New(promptSpec(), {}), testing::IsError(webview::ErrClosed));
}

TEST(HostWindowsTest, ANewWindowIsHiddenOnTopFixedAndBareUntilShown) {
  webview::FakeApp app;
  auto windows = NewWebviewWindows(&app);
  Recorder rec;
  auto w = windows->New(promptSpec(), rec.events());
  ASSERT_OK(w);
  ASSERT_EQ(app.windows().size(), 1u);
  auto fw = app.windows()[0];
  const webview::WindowOptions& o = fw->options();
  EXPECT_EQ(o.name, "");
  EXPECT_EQ(o.title, "Kestrova");
  EXPECT_EQ(o.url, "consent.html?prompt=7");
  EXPECT_EQ(o.width, 520);
  EXPECT_EQ(o.height, 720);
  EXPECT_TRUE(o.frameless);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.hidden);
  EXPECT_TRUE(o.no_window_buttons);
  EXPECT_TRUE(o.disable_context_menu);
  EXPECT_TRUE(o.content_protection);
  EXPECT_FALSE(fw->Visible());
  EXPECT_EQ((*w)->HWND(), fw->NativeHandle());
  EXPECT_NE((*w)->HWND(), 0u);
  EXPECT_EQ(rec.get(&rec.shown), 0);

  // Physical pixels: the minimum corner and the extent, a reversed rectangle put right.
  (*w)->SetBounds(Rect{100, 120, 620, 840});
  EXPECT_EQ(fw->Bounds(), (webview::Rect{100, 120, 520, 720}));
  (*w)->SetBounds(Rect{620, 840, 100, 120});
  EXPECT_EQ(fw->Bounds(), (webview::Rect{100, 120, 520, 720}));

  (*w)->Show();
  EXPECT_TRUE(fw->Visible());
  EXPECT_EQ(rec.get(&rec.shown), 1);
  (*w)->Show();
  EXPECT_EQ(rec.get(&rec.shown), 2);

  EXPECT_FALSE(fw->urgent());
  (*w)->Flash();
  EXPECT_TRUE(fw->urgent());
  (*w)->Beep();
  EXPECT_EQ(fw->beeps(), 1);
}

TEST(HostWindowsTest, TheClosingCallbackDecidesEveryClose) {
  struct Case {
    const char* name;
    std::function<bool()> closing;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, false},
      {"false", [] { return false; }, false},
      {"true", [] { return true; }, true},
      {"throws", []() -> bool { throw std::runtime_error("boom"); }, false},
  };
  for (const auto& c : cases) {
    for (bool by_user : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_user ? " by the user" : " by Close"));
      webview::FakeApp app;
      Events ev;
      ev.Closing = c.closing;
      auto w = NewWebviewWindows(&app)->New(promptSpec(), ev);
      ASSERT_OK(w);
      auto fw = app.windows()[0];
      (*w)->Show();
      if (by_user) {
        fw->UserClose();
      } else {
        (*w)->Close();
      }
      EXPECT_EQ(fw->Closed(), !c.stays);
      EXPECT_EQ((*w)->HWND() != 0, c.stays);
    }
  }
}

TEST(HostWindowsTest, FocusIsReportedWhenObtainedAndLostOnHideAndMinimise) {
  webview::FakeApp app;
  Recorder rec;
  auto w = NewWebviewWindows(&app)->New(promptSpec(), rec.events());
  ASSERT_OK(w);
  auto fw = app.windows()[0];

  // Asking for the focus of a hidden window, or while another program keeps it, obtains
  // nothing and reports nothing.
  (*w)->Focus();
  (*w)->Show();
  fw->SetFocusable(false);
  (*w)->Focus();
  EXPECT_EQ(rec.get(&rec.focused), 0);

  // Hidden and minimised without ever having had the focus: each still counts as lost.
  fw->Hide();
  EXPECT_EQ(rec.get(&rec.lost), 1);
  (*w)->Show();
  fw->Minimise();
  EXPECT_EQ(rec.get(&rec.lost), 2);
  fw->Restore();

  // Obtained through Focus: the window system's event and Focus's answer are one change.
  fw->SetFocusable(true);
  (*w)->Focus();
  EXPECT_EQ(rec.get(&rec.focused), 1);
  (*w)->Focus();  // already focused: nothing new
  EXPECT_EQ(rec.get(&rec.focused), 1);
  fw->Fire(webview::WindowEvent::kFocusLost);
  EXPECT_EQ(rec.get(&rec.lost), 3);
  // The user clicks it: the event alone reports it.
  fw->Fire(webview::WindowEvent::kFocused);
  EXPECT_EQ(rec.get(&rec.focused), 2);
  fw->Hide();  // a focused window hidden loses its focus: reported once each way
  EXPECT_EQ(rec.get(&rec.lost), 5);
  EXPECT_EQ(rec.get(&rec.shown), 2);
}

TEST(HostWindowsTest, AWindowLetGoOfCallsNoMoreAndClosesFreely) {
  webview::FakeApp app;
  Recorder rec;
  rec.setKeep(true);
  auto w = NewWebviewWindows(&app)->New(promptSpec(), rec.events());
  ASSERT_OK(w);
  auto fw = app.windows()[0];
  (*w)->Show();
  w->reset();
  fw->Fire(webview::WindowEvent::kFocused);
  fw->Hide();
  fw->UserClose();
  EXPECT_TRUE(fw->Closed());
  EXPECT_EQ(rec.get(&rec.focused), 0);
  EXPECT_EQ(rec.get(&rec.lost), 0);
  EXPECT_EQ(rec.get(&rec.closing), 0);
}

TEST(HostWindowsTest, ThrowingCallbacksDoNotStopTheWindow) {
  webview::FakeApp app;
  Events ev;
  int lost = 0;
  ev.Shown = [] { throw std::runtime_error("shown"); };
  ev.Focused = [] { throw std::runtime_error("focused"); };
  ev.FocusLost = [&] {
    ++lost;
    throw std::runtime_error("lost");
  };
  auto w = NewWebviewWindows(&app)->New(promptSpec(), ev);
  ASSERT_OK(w);
  auto fw = app.windows()[0];
  (*w)->Show();
  (*w)->Focus();
  fw->Hide();  // focused: the loss, then the hiding
  fw->Minimise();
  EXPECT_EQ(lost, 3);
  EXPECT_TRUE(fw->minimised());
}

TEST(HostWindowsTest, FlashNeedsANativeWindow) {
  webview::FakeApp app;
  Events ev;
  auto w = NewWebviewWindows(&app)->New(promptSpec(), ev);
  ASSERT_OK(w);
  auto fw = app.windows()[0];
  (*w)->Close();
  ASSERT_EQ((*w)->HWND(), 0u);
  (*w)->Flash();
  EXPECT_FALSE(fw->urgent());
  Recorder rec;
  auto v = NewWebviewWindows(&app)->New(promptSpec(), rec.events());
  ASSERT_OK(v);
  (*v)->Close();
  (*v)->Show();  // a closed window appears no more
  EXPECT_EQ(rec.get(&rec.shown), 0);
}

// ---- over the toolkit, on an X server of the tests' own

// The toolkit keeps the display it first opened for the life of the process, so every test
// here shares one server.
class HostWindowsX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = x11::PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  HostWindowsX11Test() : env_({{"XDG_RUNTIME_DIR", runtime_.path().string()}}) {}

  // Makes the application on this (the main) thread, runs body on a worker while the UI loop
  // runs here, and ends the loop when body returns.
  void Run(const std::function<void(webview::App&)>& body) {
    ASSERT_NE(server_, nullptr);
    webview::GtkConfig cfg;
    cfg.data_dir = data_.path() / "webview";
    // The page paints the whole window in one colour the capture can look for.
    cfg.assets = webview::EmbeddedAssets(
        {{"/consent.html",
          "<!doctype html><html><body style=\"margin:0;background:#00ff00\"></body></html>"}});
    auto app = webview::GtkApp::New(std::move(cfg));
    ASSERT_OK(app);
    base::TaskGroup group;
    webview::GtkApp* a = app->get();
    group.Go([&, a](const base::Context&) {
      body(*a);
      a->Quit();
      return base::Error();
    });
    a->Run();
    ASSERT_OK(group.Wait());
  }

  // Polls the server (each query is one round trip) until the window looks as wanted.
  static bool waitWindow(uint64_t xid, const std::function<bool(const x11::WindowGeometry&)>& ok) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto g = x11::QueryWindow(xid);
      if (g && ok(*g)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // Two trips through the UI loop: what the UI thread was asked before has run, its requests
  // have gone to the server (the loop flushes them between its turns), and the events the
  // server had sent before are handled.
  static bool settle(webview::App& app) {
    for (int i = 0; i < 2; i++) {
      std::promise<void> trip;
      app.Dispatch([&] { trip.set_value(); });
      if (trip.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return false;
    }
    return true;
  }

  static x11::PrivateXServer* server_;
  ::kestrova::testing::TempDir runtime_;
  ::kestrova::testing::TempDir data_;
  ::kestrova::testing::ScopedEnv env_;
};

x11::PrivateXServer* HostWindowsX11Test::server_ = nullptr;

TEST_F(HostWindowsX11Test, HiddenAndPlacedUntilShownThenShownOncePerShowAndClosedUnlessKept) {
  Run([&](webview::App& app) {
    auto windows = NewWebviewWindows(&app);
    Recorder rec;
    rec.setKeep(true);
    auto w = windows->New(promptSpec(), rec.events());
    ASSERT_OK(w);
    const uint64_t xid = (*w)->HWND();
    ASSERT_NE(xid, 0u);
    auto g = x11::QueryWindow(xid);
    ASSERT_OK(g);
    EXPECT_FALSE(g->viewable);

    // Placed on the server before it is mapped: the guard measures the window then.
    (*w)->SetBounds(Rect{100, 120, 620, 840});
    EXPECT_TRUE(waitWindow(xid, [](const x11::WindowGeometry& g) {
      return g == x11::WindowGeometry{false, 100, 120, 520, 720};
    }));
    // Nothing asks for the focus of a window nobody sees.
    (*w)->Focus();
    EXPECT_EQ(rec.get(&rec.focused), 0);
    g = x11::QueryWindow(xid);
    ASSERT_OK(g);
    EXPECT_FALSE(g->viewable);
    EXPECT_EQ(rec.get(&rec.shown), 0);

    (*w)->Show();
    ASSERT_TRUE(rec.waitFor(&rec.shown, 1));
    EXPECT_TRUE(waitWindow(xid, [](const x11::WindowGeometry& g) {
      return g == x11::WindowGeometry{true, 100, 120, 520, 720};
    }));
    // Shown windows take the focus here (no window manager), so it may have come already.
    (*w)->Focus();
    EXPECT_GE(rec.get(&rec.focused), 1);
    (*w)->Flash();
    EXPECT_TRUE(waitWindow(xid, [&](const x11::WindowGeometry&) {
      auto u = x11::Urgent(xid);
      return u && *u;
    }));

    auto bells = x11::BellWatch::Open();
    ASSERT_OK(bells);
    (*w)->Beep();
    EXPECT_TRUE((*bells)->Wait(30000));

    // Kept: the close is handled before the next Show's callback, which runs behind it.
    (*w)->Close();
    (*w)->Show();
    ASSERT_TRUE(rec.waitFor(&rec.shown, 2));
    EXPECT_EQ(rec.get(&rec.shown), 2);
    EXPECT_EQ(rec.get(&rec.closing), 1);
    EXPECT_EQ((*w)->HWND(), xid);

    rec.setKeep(false);
    (*w)->Close();
    ASSERT_TRUE(rec.waitFor(&rec.closing, 2));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (((*w)->HWND() != 0 || x11::QueryWindow(xid).has_value()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_EQ((*w)->HWND(), 0u);
    EXPECT_FALSE(x11::QueryWindow(xid).has_value());
  });
}

TEST_F(HostWindowsX11Test, MinimisedWithoutFocusCountsAsLost) {
  Run([&](webview::App& app) {
    auto windows = NewWebviewWindows(&app);
    Recorder rec;
    auto w = windows->New(promptSpec(), rec.events());
    ASSERT_OK(w);
    const uint64_t xid = (*w)->HWND();
    (*w)->SetBounds(Rect{10, 10, 530, 730});
    (*w)->Show();
    ASSERT_TRUE(waitWindow(xid, [](const x11::WindowGeometry& g) { return g.viewable; }));
    (*w)->Focus();
    ASSERT_GE(rec.get(&rec.focused), 1);
    ASSERT_TRUE(settle(app));  // the toolkit's own focus request has reached the server
    // Another program takes the focus ...
    auto other = x11::PlainWindow::Create(600, 600, 50, 50, true);
    ASSERT_OK(other);
    (*other)->Focus();
    ASSERT_TRUE(rec.waitFor(&rec.lost, 1));
    ASSERT_TRUE(settle(app));
    const int lost = rec.get(&rec.lost);
    const int focused = rec.get(&rec.focused);
    // ... and the window, without the focus, is minimised (what a window manager does when
    // the user minimises it).
    ASSERT_OK(x11::UnmapWindow(xid));
    ASSERT_TRUE(rec.waitFor(&rec.lost, lost + 1));
    EXPECT_EQ(rec.get(&rec.focused), focused);
    (*w)->Close();
  });
}

// The prompt window as the host makes it: the consent prompter over this factory, protected
// by the real window guard whose rectangles go to a redaction registry; the program's own X11
// capture then paints it out of the frame.
TEST_F(HostWindowsX11Test, OurCaptureShowsThePromptBlackedOut) {
  Run([&](webview::App& app) {
    auto hook = winhook::Start(base::Context::Background());
    ASSERT_OK(hook);
    auto reg = redact::NewRegistry();
    auto sink = consentwin::NewRedactSink(reg);
    ASSERT_OK(sink);
    base::FakeClock clock;  // no open deadline and no guard polls: moves wake the guard
    guard::Config gc;
    gc.Hooks = hook->get();
    gc.Sink = sink->get();
    gc.Clock = &clock;
    auto g = guard::Guard::New(base::Context::Background(), gc);
    ASSERT_OK(g);
    auto shield = consentwin::NewGuardShield(g->get());
    ASSERT_OK(shield);
    auto windows = NewWebviewWindows(&app);
    consentwin::Config cfg;
    cfg.Windows = windows.get();
    cfg.Shield = shield->get();
    cfg.Clock = &clock;
    auto p = consentwin::Prompter::New(std::move(cfg));
    ASSERT_OK(p);
    auto engine = std::make_shared<consentwin::FakeEngine>();
    ASSERT_OK((*p)->Bind(engine));

    ASSERT_OK((*p)->Open(consent::Prompt{.ID = "x1", .Kind = consent::PromptSession}));
    // Centred in the work area, and registered there from the start.
    auto area = windows->WorkArea();
    ASSERT_OK(area);
    const int x0 = static_cast<int>((area->MaxX - 520) / 2);
    const int y0 = static_cast<int>((area->MaxY - 720) / 2);
    const capture::Rect placed{x0, y0, x0 + 520, y0 + 720};
    auto entries = reg->Snapshot().Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Source, redact::kSourceConsent);
    EXPECT_EQ(entries[0].Rect, placed);

    auto cap = dxgi::New(dxgi::Options{});
    ASSERT_OK(cap->Start(0));
    auto redactor = redact::NewRedactor();
    auto at = [](const capture::Frame& f, int x, int y) {
      const uint8_t* p = &f.Pix[static_cast<size_t>(y) * f.Stride + 4 * static_cast<size_t>(x)];
      return std::vector<uint8_t>(p, p + 4);
    };
    const std::vector<uint8_t> green{0x00, 0xFF, 0x00, 0xFF};
    const std::vector<uint8_t> fill(redact::kFillBGRA, redact::kFillBGRA + 4);
    // A point inside the window clear of the padlock, and one just outside the painted margin.
    const int ix = x0 + 6, iy = y0 + 6;
    const int ox = x0 - static_cast<int>(redact::kGrow) - 4, oy = y0 + 300;
    bool painted = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!painted && std::chrono::steady_clock::now() < until) {
      auto f = cap->Next(base::Context::Background(), std::chrono::milliseconds(200));
      if (!f) {
        ASSERT_THAT(f, testing::IsError(capture::ErrNoChange));
        continue;
      }
      capture::Frame& fr = **f;
      // Unredacted, the page is on screen ...
      if (at(fr, ix, iy) != green) continue;
      painted = true;
      const std::vector<uint8_t> outside = at(fr, ox, oy);
      redact::Frame rf{fr.W, fr.H, fr.Stride, fr.Pix, fr.Dirty};
      auto out = redactor->Apply(rf, redact::Monitor{0, 0, fr.W, fr.H}, reg->Snapshot());
      ASSERT_OK(out);
      EXPECT_EQ(out->Rects(), 1);
      // ... and what a viewer would receive has it painted out, and nothing beside it.
      EXPECT_EQ(at(fr, ix, iy), fill);
      EXPECT_EQ(at(fr, x0 + 519, y0 + 719), fill);
      EXPECT_EQ(at(fr, ox, oy), outside);
    }
    EXPECT_TRUE(painted);
    EXPECT_OK(cap->Stop());

    (*p)->Close("x1");
    EXPECT_EQ(reg->Snapshot().Len(), 0u);
    p->reset();
    (*g)->Close();
    EXPECT_OK((*hook)->Close());
  });
}

// The windows the panel was given, each kept (so its closing hook stays in place for as long
// as the window lives: what happens whenever the UI thread gets to a close before the panel has
// let go of the window), with the closes asked of each.
class keptWindows final : public consentwin::WindowFactory {
 public:
  explicit keptWindows(consentwin::WindowFactory& inner) : inner_(inner) {}

  class window final : public consentwin::Window {
   public:
    window(std::shared_ptr<consentwin::Window> w, keptWindows& set) : w_(std::move(w)), set_(set) {}
    void Beep() override { w_->Beep(); }
    // Counted once the close is on its way to the UI thread, so that a trip through that
    // thread after the count finds it done.
    void Close() override {
      w_->Close();
      set_.bump();
    }
    void Flash() override { w_->Flash(); }
    void Focus() override { w_->Focus(); }
    consentwin::Handle HWND() const override { return w_->HWND(); }
    void SetBounds(consentwin::Rect r) override { w_->SetBounds(r); }
    void Show() override { w_->Show(); }
    // The person's close button: the shell asks the closing hook as for any close.
    void PersonCloses() { w_->Close(); }

   private:
    const std::shared_ptr<consentwin::Window> w_;
    keptWindows& set_;
  };

  base::Result<std::shared_ptr<consentwin::Window>> New(const consentwin::WindowSpec& spec,
                                                        consentwin::Events events) override {
    auto w = inner_.New(spec, std::move(events));
    if (!w) return w;
    auto kept = std::make_shared<window>(*w, *this);
    std::lock_guard l(mu_);
    made_.push_back(kept);
    cv_.notify_all();
    return std::shared_ptr<consentwin::Window>(kept);
  }
  base::Result<consentwin::Rect> WorkArea() override { return inner_.WorkArea(); }

  // Waits (generously) until n windows were made; the n-th, or null.
  std::shared_ptr<window> made(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return made_.size() >= n; });
    return made_.size() >= n ? made_[n - 1] : nullptr;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return made_.size();
  }
  // Waits until n closes were asked of the panel's windows in all.
  bool waitCloses(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return closes_ >= n; });
  }
  // The windows still on the display.
  size_t left() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& w : made_) n += w->HWND() != 0 ? 1 : 0;
    return n;
  }

 private:
  void bump() {
    std::lock_guard l(mu_);
    ++closes_;
    cv_.notify_all();
  }
  consentwin::WindowFactory& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<window>> made_;
  int closes_ = 0;
};

// Sessions end in turn from both ends (the host's Disconnect and End all, the viewer's end
// arriving from the session host), some after the person collapsed the panel into its pill:
// every end closes the panel through the real shell, and none is left behind.
TEST_F(HostWindowsX11Test, EverySessionsEndClosesThePanelAndThePersonsCloseOnlyCollapsesIt) {
  Run([&](webview::App& app) {
    auto gtkWindows = NewWebviewWindows(&app);
    keptWindows windows(*gtkWindows);
    consentwin::FakeShield shield;
    base::TaskGroup sessionHost;
    std::unique_ptr<host::Panel> panel;
    auto sidOf = [](uint8_t n) { return kep::EncodeB64u(crypto::Bytes(16, n)); };
    auto ended = [&](std::string sid) {
      // The session host reports the end from a thread of its own.
      sessionHost.Go([&panel, sid](const base::Context&) {
        session::Event ev;
        ev.Kind = session::EventEnded;
        ev.SID = sid;
        ev.PeerID = "123456789";
        panel->onSessionEvent(ev);
        return base::Error();
      });
    };
    std::mutex mu;
    std::vector<std::string> live;
    host::PanelHooks h;
    h.Windows = &windows;
    h.Shield = &shield;
    h.Exclude = [](consentwin::Handle) {
      return std::pair{guard::AffinityResult::kAffinityUnsupported, base::Error()};
    };
    h.Disconnect = [&](const kep::SessionID& sid, std::string_view) {
      ended(kep::EncodeB64u(crypto::Bytes(sid.begin(), sid.end())));
      return base::Error();
    };
    h.DisconnectAll = [&](std::string_view) {
      std::lock_guard l(mu);
      for (const auto& sid : live) ended(sid);
    };
    auto made = host::Panel::New(std::move(h));
    ASSERT_OK(made);
    panel = std::move(*made);
    panel->start(nullptr);

    enum class End { kHostDisconnect, kViewer, kHostEndAll };
    struct Round {
      int sessions;
      bool personCloses;
      End end;
    };
    const Round rounds[] = {
        {1, false, End::kHostDisconnect},
        {1, false, End::kViewer},
        {1, true, End::kViewer},
        {2, true, End::kHostEndAll},
    };
    uint8_t next = 1;
    int closes = 0;
    for (size_t r = 0; r < std::size(rounds); ++r) {
      SCOPED_TRACE(r);
      const Round& round = rounds[r];
      std::vector<std::string> sids;
      for (int i = 0; i < round.sessions; ++i) {
        sids.push_back(sidOf(next++));
        session::Event ev;
        ev.Kind = session::EventAccepted;
        ev.SID = sids.back();
        ev.PeerID = "123456789";
        ev.ViewerName = "Ann Lee";
        ev.Granted = {kep::CapScreenView};
        panel->onSessionEvent(ev);
      }
      {
        std::lock_guard l(mu);
        live = sids;
      }
      auto w = windows.made(r + 1);
      ASSERT_NE(w, nullptr) << "no panel opened";
      ASSERT_TRUE(waitWindow(w->HWND(), [](const x11::WindowGeometry& g) { return g.viewable; }));
      if (round.personCloses) {
        w->PersonCloses();
        ASSERT_TRUE(settle(app));
        EXPECT_NE(w->HWND(), 0u);
        EXPECT_TRUE(panel->GetState().Compact);
      }
      switch (round.end) {
        case End::kHostDisconnect:
          EXPECT_OK(panel->Disconnect(sids[0]));
          break;
        case End::kViewer:
          ended(sids[0]);
          break;
        case End::kHostEndAll:
          EXPECT_OK(panel->DisconnectAll());
          break;
      }
      ASSERT_TRUE(windows.waitCloses(++closes));
      // What the UI thread was asked has run: the window is gone, not collapsed.
      ASSERT_TRUE(settle(app));
      EXPECT_EQ(windows.left(), 0u);
      EXPECT_FALSE(panel->GetState().Compact);
      ASSERT_OK(sessionHost.Wait());
    }
    EXPECT_EQ(windows.count(), std::size(rounds));
    panel->stop();
    EXPECT_EQ(windows.left(), 0u);
  });
}

}  // namespace
}  // namespace kestrova::app
