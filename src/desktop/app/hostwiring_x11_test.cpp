// The host as the program runs it, on a display server of the test's own and the tests' sound
// server: the wiring attaches it to the GTK shell with the system's parts, so a request from a
// second device through the local development service opens the consent page in a real
// page-engine window. The test watches the window appear, the page ask for its prompt, and a
// real pointer click on its allow button come back to the viewer as the session's acceptance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "desktop/app/hostwindows.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/app/runtime_test_util.h"
#include "desktop/bridge/bridge.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/consentwin/consentwin_test_util.h"
#include "desktop/host/panel.h"
#include "identity/keystore/fake.h"
#include "kep/b64u.h"
#include "kep/jcs.h"
#include "platform/net/conn.h"
#include "platform/webview/devswitch.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/pages.h"
#include "platform/x11/display.h"
#include "platform/x11/eventwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "signalclient/errors.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/testviewer/process.h"

namespace kestrova::app::internal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One bound method call a page made, once it has returned.
struct pageCall {
  std::string method;  // the service's name, a dot and the method
  std::string window;
  std::string args;
  base::Error err;
  std::string result;
  std::chrono::steady_clock::time_point at;  // when it returned
};

// One window the wiring made.
struct madeWindow {
  webview::WindowOptions opts;
  std::shared_ptr<webview::Window> win;
  std::chrono::steady_clock::time_point at;
};

// The shell as the wiring sees it: every operation goes to the real application, and the
// windows made and the pages' bound calls are kept for the test to wait on.
class recordingX11App final : public webview::App {
 public:
  explicit recordingX11App(webview::App& inner) : inner_(&inner) {}

  base::Result<std::shared_ptr<webview::Window>> NewWindow(
      const webview::WindowOptions& opts) override {
    auto w = inner_->NewWindow(opts);
    if (w) {
      std::lock_guard l(mu_);
      windows_.push_back({opts, *w, Clock::now()});
      cv_.notify_all();
    }
    return w;
  }

  base::Error Bind(webview::Service service) override {
    for (auto& [name, method] : service.methods) {
      method = [this, full = service.name + "." + name, inner = std::move(method)](
                   const webview::CallContext& call,
                   std::string_view args) -> base::Result<std::string> {
        auto r = inner(call, args);
        std::lock_guard l(mu_);
        calls_.push_back({full, call.window, std::string(args), r ? base::Error() : r.error(),
                          r ? *r : std::string(), Clock::now()});
        cv_.notify_all();
        return r;
      };
    }
    return inner_->Bind(std::move(service));
  }

  void Emit(std::string_view event, std::string_view payload_json) override {
    inner_->Emit(event, payload_json);
  }
  base::Result<webview::Rect> WorkArea() override { return inner_->WorkArea(); }
  void OnShutdown(std::function<void()> fn) override { inner_->OnShutdown(std::move(fn)); }
  void Quit() override { inner_->Quit(); }
  void Dispatch(std::function<void()> fn) override { inner_->Dispatch(std::move(fn)); }

  // The window made skip windows after the first one whose page starts with path, waiting up
  // to limit.
  std::optional<madeWindow> waitWindow(std::string_view path, size_t skip, Clock::duration limit) {
    std::unique_lock l(mu_);
    std::optional<madeWindow> found;
    cv_.wait_for(l, limit, [&] {
      size_t n = 0;
      for (const auto& w : windows_) {
        if (std::string_view(w.opts.url).starts_with(path) && n++ == skip) {
          found = w;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first call to method (service name, a dot, method name) whose arguments start with
  // args, waiting up to limit.
  std::optional<pageCall> waitCall(std::string_view method, std::string_view args,
                                   Clock::duration limit) {
    std::unique_lock l(mu_);
    std::optional<pageCall> found;
    cv_.wait_for(l, limit, [&] {
      for (const auto& c : calls_) {
        if (c.method == method && std::string_view(c.args).starts_with(args)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The methods called so far, in order.
  std::vector<std::string> methods() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.method);
    return out;
  }

 private:
  webview::App* inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<madeWindow> windows_;
  std::vector<pageCall> calls_;
};

// Whether a line holding text, and prompt when given, was loggedX11.
bool loggedX11(const std::shared_ptr<base::MemorySink>& sink, std::string_view text,
               std::string_view prompt = {}) {
  for (const auto& l : sink->Lines()) {
    if (l.find(text) != std::string::npos && l.find(prompt) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> strings(const base::JSONValue* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const auto& i : v->items) out.push_back(i.text);
  return out;
}

// A rectangle of the screen as tight BGRA rows.
struct picture {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
};

base::Result<picture> grab(x11::ImageReader& r, const x11::WindowGeometry& g) {
  picture p{g.w, g.h, std::vector<uint8_t>(static_cast<size_t>(g.w) * g.h * 4)};
  if (base::Error err = r.Read(g.x, g.y, g.w, g.h, p.px)) return base::Fail(err);
  return p;
}

size_t colours(const picture& p) {
  std::set<uint32_t> seen;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) seen.insert(p.at(x, y));
  }
  return seen.size();
}

// The consent page puts its buttons in one row at the foot of its content, the allowing one
// last and flush right. Finds that button in a picture of the window: the lowest band of rows
// that differ from the page's background (the window's bottom-left corner), and in it the
// run of columns, leftwards from the rightmost drawn one, that each hold something drawn
// (the gap between two buttons is plain background). Returns the band and the run, or none
// while nothing like it is drawn yet: a band reaching the top is the title bar (a press there
// moves the window), a run across half the window is no button.
struct box {
  int x0, y0, x1, y1;  // inclusive
  bool operator==(const box&) const = default;
};
std::optional<box> allowButton(const picture& p) {
  const uint32_t bg = p.at(1, p.h - 2);
  auto rowDrawn = [&](int y) {
    for (int x = 0; x < p.w; ++x) {
      if (p.at(x, y) != bg) return true;
    }
    return false;
  };
  int y1 = p.h - 1;
  while (y1 >= 0 && !rowDrawn(y1)) --y1;
  if (y1 < 0) return std::nullopt;
  int y0 = y1;
  while (y0 > 0 && rowDrawn(y0 - 1)) --y0;
  auto colDrawn = [&](int x) {
    for (int y = y0; y <= y1; ++y) {
      if (p.at(x, y) != bg) return true;
    }
    return false;
  };
  int x1 = p.w - 1;
  while (x1 >= 0 && !colDrawn(x1)) --x1;
  if (x1 < 0) return std::nullopt;
  int x0 = x1;
  while (x0 > 0 && colDrawn(x0 - 1)) --x0;
  if (y0 == 0 || 2 * (x1 - x0) > p.w) return std::nullopt;
  return box{x0, y0, x1, y1};
}

// The pixels of a box of a picture, for telling whether it changed.
std::vector<uint32_t> pixelsOf(const picture& p, const box& b) {
  std::vector<uint32_t> out;
  for (int y = b.y0; y <= b.y1; ++y) {
    for (int x = b.x0; x <= b.x1; ++x) out.push_back(p.at(x, y));
  }
  return out;
}

// The shell as the program makes it (the GTK page engine; no development switch), its page
// engine's data below dir.
base::Result<std::unique_ptr<webview::GtkApp>> programShell(const fs::path& dir) {
  webview::GtkConfig gtk;
  gtk.data_dir = dir / "webview";
  gtk.assets = webview::EmbeddedFileAssets(webview::PageFiles());
  gtk.middleware = {consentwin::CSPMiddleware};
  gtk.chromium_pages = {"/session.html"};
  return webview::GtkApp::New(std::move(gtk));
}

// The pointer clicks and the windows on top must not reach the other tests' windows, so the
// tests run on a display server of their own. The toolkit keeps the display it opened first for
// the life of the process, so the tests here share that server.
class HostEndToEndX11Test : public ::testing::Test {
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
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the suite's display server did not start";
  }

  static x11::PrivateXServer* server_;
};

x11::PrivateXServer* HostEndToEndX11Test::server_ = nullptr;

TEST_F(HostEndToEndX11Test, TheConsentPageInARealWindowAnswersARequestFromAnotherDevice) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the tests' sound server";
  testing::TempDir runtime;
  testing::ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.path().string()},
                          {std::string(webview::kDevChromiumVariable), std::nullopt}});

  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  opt.auto_answer = true;
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));
  testutil::RunningDevice hostDev(**svc, port);
  ASSERT_TRUE(hostDev.online());
  // A viewer per request: after a denial the host refuses the same viewer for minutes.
  std::vector<std::unique_ptr<testutil::RunningDevice>> viewers;

  testing::TempDir dir;
  auto shell = programShell(dir.path());
  ASSERT_OK(shell);
  recordingX11App app(**shell);

  // The system's parts, except the system service (none runs here), the codec folder and the
  // WebRTC stack: the viewer here answers no offer, so the accepted session ends unconnected.
  hostDeps deps = realDeps();
  deps.dial = nullptr;
  deps.webrtc = nullptr;
  deps.openh264Dir = [d = dir.path()] { return base::Result<fs::path>(d / "openh264"); };
  auto logs = std::make_shared<base::MemorySink>();
  HostOptions opts;
  opts.DataDir = (dir.path() / "data").string();
  opts.Keystore = std::make_shared<keystore::FakeKeyStore>();
  opts.NewViewer = bridge::NewAppViewer;
  opts.Version = "1.0.0";
  opts.Logger = base::Logger(logs);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attachHost(ctx, app, hostDev.rt(), opts, std::move(deps));
  ASSERT_OK(closer);
  // The sound server's null sink is a default output, so the session audio is configured
  // (the wiring says so in its log otherwise).
  EXPECT_TRUE(loggedX11(logs, "this build carries no AI assistant (noai)"));
  EXPECT_FALSE(loggedX11(logs, "no audio endpoint"));

  const std::string getPrompt = std::string(consentwin::kServiceName) + ".GetPrompt";
  const std::string decide = std::string(consentwin::kServiceName) + ".Decide";
  constexpr std::string_view kPage = "consent.html?prompt=";
  constexpr std::string_view kLate = "consentwin: page did not attach in time, denying";
  auto reader = x11::ImageReader::Open();
  ASSERT_OK(reader);
  auto xtest = x11::XTestInjection::Open();
  ASSERT_OK(xtest);
  // Where the window belongs: its size, centred in the work area.
  auto area = NewWebviewWindows(&app)->WorkArea();
  ASSERT_OK(area);
  const consentwin::Rect placed =
      consentwin::internal::centerIn(*area, consentwin::kWidth, consentwin::kHeight);
  const x11::WindowGeometry want{true, static_cast<int>(placed.MinX), static_cast<int>(placed.MinY),
                                 consentwin::kWidth, consentwin::kHeight};

  // One request from a new viewer, shown and answered. The page engine starts a process of its
  // own for every window; on a busy machine the page may ask for its prompt only after the few
  // seconds the host waits for it, and the request is then denied: that is checked too, and
  // another viewer asks (the denial is the host's safe answer to a page not there in time).
  auto request = [&](size_t attempt, bool& late) {
    auto [rctx, rcancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(120));
    viewers.push_back(std::make_unique<testutil::RunningDevice>(**svc, port));
    testutil::RunningDevice& viewerDev = *viewers.back();
    ASSERT_TRUE(viewerDev.online());
    auto s = viewerDev.rt().RequestSession(rctx, hostDev.id(),
                                           {kep::CapScreenView, kep::CapAudioListen}, "Ana");
    ASSERT_TRUE(s) << s.error().Text();

    // The consent window, made by the wiring's window factory over the shell.
    std::optional<madeWindow> made;
    for (auto until = Clock::now() + std::chrono::seconds(60);
         !made && !(*s)->Done().Done() && Clock::now() < until;) {
      made = app.waitWindow(kPage, attempt, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(made) << "no consent window was made; the request: " << (*s)->Err().Text();
    const std::string promptID = made->opts.url.substr(kPage.size());
    EXPECT_FALSE(promptID.empty());
    EXPECT_EQ(made->opts.width, consentwin::kWidth);
    EXPECT_EQ(made->opts.height, consentwin::kHeight);
    const uint64_t xid = made->win->NativeHandle();
    ASSERT_NE(xid, 0u);
    auto tooLate = [&] { return loggedX11(logs, kLate, promptID); };

    // The page has loaded and asks for its prompt (or the host gave up waiting for it).
    std::optional<pageCall> asked;
    for (auto until = Clock::now() + std::chrono::seconds(60);
         !asked && !tooLate() && Clock::now() < until;) {
      asked = app.waitCall(getPrompt, "[\"" + promptID + "\"]", std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(asked || tooLate()) << "the consent page never asked for its prompt";
    if (asked) {
      std::printf(
          "[ MEASURE  ] the consent page asked for its prompt %lld ms after its "
          "window was made\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(asked->at - made->at).count()));
    }
    if (asked && !tooLate()) {
      EXPECT_EQ(asked->args, "[\"" + promptID + "\"]");
      ASSERT_OK(asked->err);
      auto view = base::ParseJSON(asked->result);
      ASSERT_OK(view);
      ASSERT_NE(view->FindExact("kind"), nullptr);
      EXPECT_EQ(view->FindExact("kind")->text, "session");
      EXPECT_THAT(strings(view->FindExact("decisions")), ::testing::Contains("allow_session"));
      EXPECT_THAT(strings(view->FindExact("offered")),
                  ::testing::ElementsAre("screen.view", "audio.listen"));
      const base::JSONValue* peer = view->FindExact("peer");
      ASSERT_NE(peer, nullptr);
      ASSERT_NE(peer->FindExact("peer_id"), nullptr);
      EXPECT_EQ(peer->FindExact("peer_id")->text, viewerDev.id());
      ASSERT_NE(peer->FindExact("viewer_name"), nullptr);
      EXPECT_EQ(peer->FindExact("viewer_name")->text, "Ana");

      // On screen where it belongs.
      std::optional<x11::WindowGeometry> seen;
      for (auto until = Clock::now() + std::chrono::seconds(30);
           seen != want && !tooLate() && Clock::now() < until;) {
        auto g = x11::QueryWindow(xid);
        if (g) seen = *g;
        if (seen != want) std::this_thread::yield();
      }
      if (!tooLate()) {
        ASSERT_EQ(seen, want);
      }
    }

    // The allowing button works once the window has been shown and focused for a while: it
    // is clicked once its part of the picture has settled (the arming bar stopped), and again
    // should that click have come too early. The point clicked lies just inside the button's
    // right edge, which stays where it is while the button's label changes.
    std::optional<pageCall> answered;
    size_t drawnColours = 0;
    int clicks = 0;
    std::optional<box> lastBox;
    std::vector<uint32_t> lastPixels;
    for (auto until = Clock::now() + std::chrono::seconds(90);
         asked && !answered && !tooLate() && Clock::now() < until;) {
      answered = app.waitCall(decide, "[\"" + promptID + "\"", std::chrono::milliseconds(300));
      if (answered) break;
      // Unreadable once the window has gone (an answer whose call is still returning).
      auto pic = grab(**reader, want);
      if (!pic) continue;
      auto b = allowButton(*pic);
      if (!b) continue;
      std::vector<uint32_t> px = pixelsOf(*pic, *b);
      const bool settled = lastBox == b && lastPixels == px;
      lastBox = b;
      lastPixels = std::move(px);
      if (!settled) continue;
      drawnColours = colours(*pic);
      const x11::InputEvent click[] = {
          {.kind = x11::InputEvent::Kind::kMotion,
           .x = want.x + b->x1 - 8,
           .y = want.y + (b->y0 + b->y1) / 2},
          {.kind = x11::InputEvent::Kind::kButton, .code = 1, .down = true},
          {.kind = x11::InputEvent::Kind::kButton, .code = 1, .down = false},
      };
      auto [sent, err] = (*xtest)->Send(click);
      ASSERT_OK(err);
      ASSERT_EQ(sent, 3u);
      ++clicks;
      lastBox.reset();
      answered = app.waitCall(decide, "[\"" + promptID + "\"", std::chrono::seconds(2));
    }

    auto waitGone = [&] {
      for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        if (!x11::QueryWindow(xid).has_value()) return true;
        std::this_thread::yield();
      }
      return false;
    };
    if (tooLate()) {
      // The host's safe answer: the viewer is told "denied" and the window goes.
      late = true;
      std::printf("[ MEASURE  ] attempt %zu: the consent page was not there in time\n",
                  attempt + 1);
      base::Error err = (*s)->Await(rctx);
      const auto* rej = base::As<signalclient::RejectedError>(err);
      ASSERT_NE(rej, nullptr) << err.Text();
      EXPECT_EQ(rej->Reason, kep::RejectDenied);
      EXPECT_TRUE(waitGone()) << "the consent window stayed after the denial";
      return;
    }
    ASSERT_TRUE(answered) << "the page never answered; clicks: " << clicks
                          << "; calls: " << ::testing::PrintToString(app.methods());
    // A drawn page: text with its edge smoothing, the title bar, the buttons.
    EXPECT_GT(drawnColours, 32u);
    EXPECT_THAT(answered->args, ::testing::StartsWith("[\"" + promptID + "\",\"allow_session\""));
    EXPECT_OK(answered->err);

    // The viewer learns the answer.
    ASSERT_OK((*s)->Await(rctx));
    auto acc = (*s)->Accepted();
    ASSERT_NE(acc, nullptr);
    std::vector<std::string> granted;
    for (const auto& c : acc->Granted) granted.push_back(c.String());
    EXPECT_THAT(granted, ::testing::Contains("screen.view"));

    // The answered prompt's window goes.
    EXPECT_TRUE(waitGone()) << "the consent window stayed after the answer";
    base::IgnoreError((*s)->End(rctx, "user"), "the host may have ended it already");
    rcancel();
  };

  base::TaskGroup group;
  webview::GtkApp* ui = shell->get();
  group.Go([&](const base::Context&) {
    bool late = true;
    for (size_t attempt = 0; attempt < 6 && late && !HasFatalFailure(); ++attempt) {
      late = false;
      request(attempt, late);
    }
    EXPECT_FALSE(late) << "the consent page came too late every time";
    ui->Quit();
    return base::Error();
  });
  ui->Run();
  EXPECT_OK(group.Wait());
  (*closer)();
  cancel();
  (*svc)->Close();
  if (HasFailure()) {
    for (const auto& l : logs->Lines()) std::printf("host log: %s\n", l.c_str());
  }
}

// The consent page of the skip-th consent window (after the first) answered with its allowing
// button by a real pointer click, as the local user would. Returns the page's Decide call.
std::optional<pageCall> allowByClick(recordingX11App& app, x11::ImageReader& reader,
                                     x11::XTestInjection& xtest, const x11::WindowGeometry& want,
                                     size_t skip) {
  constexpr std::string_view kPage = "consent.html?prompt=";
  const std::string getPrompt = std::string(consentwin::kServiceName) + ".GetPrompt";
  const std::string decide = std::string(consentwin::kServiceName) + ".Decide";
  auto made = app.waitWindow(kPage, skip, std::chrono::seconds(90));
  EXPECT_TRUE(made) << "no consent window was made";
  if (!made) return std::nullopt;
  const std::string promptID = made->opts.url.substr(kPage.size());
  auto asked = app.waitCall(getPrompt, "[\"" + promptID + "\"]", std::chrono::seconds(90));
  EXPECT_TRUE(asked) << "the consent page never asked for its prompt";
  if (!asked) return std::nullopt;
  // Clicked once the button's part of the picture has settled, and again should that click
  // have come too early (the arming bar).
  std::optional<box> lastBox;
  std::vector<uint32_t> lastPixels;
  for (auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until;) {
    auto answered = app.waitCall(decide, "[\"" + promptID + "\"", std::chrono::milliseconds(300));
    if (answered) return answered;
    auto pic = grab(reader, want);
    if (!pic) continue;
    auto b = allowButton(*pic);
    if (!b) continue;
    std::vector<uint32_t> px = pixelsOf(*pic, *b);
    const bool settled = lastBox == b && lastPixels == px;
    lastBox = b;
    lastPixels = std::move(px);
    if (!settled) continue;
    const x11::InputEvent click[] = {
        {.kind = x11::InputEvent::Kind::kMotion,
         .x = want.x + b->x1 - 8,
         .y = want.y + (b->y0 + b->y1) / 2},
        {.kind = x11::InputEvent::Kind::kButton, .code = 1, .down = true},
        {.kind = x11::InputEvent::Kind::kButton, .code = 1, .down = false},
    };
    auto [sent, err] = xtest.Send(click);
    EXPECT_OK(err);
    lastBox.reset();
  }
  ADD_FAILURE() << "the consent page was never answered";
  return std::nullopt;
}

// The viewer's control-channel message of type t, not taken before.
std::optional<kep::jsonValue> controlOf(testviewer::Process& v, std::string_view t,
                                        std::chrono::milliseconds timeout) {
  return v.Expect("control", timeout, [t](const kep::jsonValue& ev) {
    const kep::jsonValue* m = testviewer::Member(ev, "msg");
    return m && testviewer::Str(*m, "t") == t;
  });
}

std::string jsonText(std::string_view s) {
  std::string out;
  return kep::appendJSONString(out, s);
}

// The program's own windows keep the input of a viewer out: through the wiring as the program
// runs it and a session carried over WebRTC with the scripted viewer, which holds the input
// right, a click over the control panel's button and keys typed while the panel has the focus
// do nothing, while the same input aimed at another program's window beside the panel
// arrives there. The local user's own click and key on the panel work throughout.
TEST_F(HostEndToEndX11Test, AViewersInputReachesAWindowBesideTheControlPanelButNotThePanel) {
  const char* viewerPath = std::getenv("KESTROVA_TESTVIEWER");
  ASSERT_NE(viewerPath, nullptr) << "KESTROVA_TESTVIEWER names the test viewer program";
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the tests' sound server";
  testing::TempDir runtime;
  testing::ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.path().string()},
                          {std::string(webview::kDevChromiumVariable), std::nullopt}});

  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  opt.auto_answer = true;
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));
  testutil::RunningDevice hostDev(**svc, port);
  ASSERT_TRUE(hostDev.online());

  testing::TempDir dir;
  auto shell = programShell(dir.path());
  ASSERT_OK(shell);
  recordingX11App app(**shell);

  // The system's parts but the system service (none runs here), the codec folder and the
  // network the sessions gather candidates on. The page engine starts a process for every
  // window, which on a busy machine may take longer than the program's wait for a consent page:
  // this test is about what follows the consent, so the wait is long.
  hostDeps deps = realDeps();
  deps.dial = nullptr;
  deps.openh264Dir = [d = dir.path()] { return base::Result<fs::path>(d / "openh264"); };
  deps.promptOpenDeadline = std::chrono::seconds(120);
  // The scripted viewer runs on this machine and gathers loopback candidates only.
  deps.loopbackOnly = true;
  auto logs = std::make_shared<base::MemorySink>();
  HostOptions opts;
  opts.DataDir = (dir.path() / "data").string();
  opts.Keystore = std::make_shared<keystore::FakeKeyStore>();
  opts.NewViewer = bridge::NewAppViewer;
  opts.Version = "1.0.0";
  opts.Logger = base::Logger(logs);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto closer = attachHost(ctx, app, hostDev.rt(), opts, std::move(deps));
  ASSERT_OK(closer);

  auto reader = x11::ImageReader::Open();
  ASSERT_OK(reader);
  auto xtest = x11::XTestInjection::Open();
  ASSERT_OK(xtest);
  auto screenSize = (*xtest)->VirtualScreen();
  ASSERT_OK(screenSize);
  const int screenW = static_cast<int>((*screenSize)[2] - (*screenSize)[0]);
  const int screenH = static_cast<int>((*screenSize)[3] - (*screenSize)[1]);
  ASSERT_GT(screenW, host::kPanelWidth + 600);
  auto area = NewWebviewWindows(&app)->WorkArea();
  ASSERT_OK(area);
  const consentwin::Rect placed =
      consentwin::internal::centerIn(*area, consentwin::kWidth, consentwin::kHeight);
  const x11::WindowGeometry consentAt{true, static_cast<int>(placed.MinX),
                                      static_cast<int>(placed.MinY), consentwin::kWidth,
                                      consentwin::kHeight};
  const x11::WindowGeometry panelAt{
      true, static_cast<int>(area->MinX + (area->MaxX - area->MinX - host::kPanelWidth) / 2),
      static_cast<int>(area->MinY + host::kPanelTopMargin), host::kPanelWidth, host::kPanelHeight};
  // The input channel's units of a screen pixel.
  auto unitsX = [&](int x) {
    return (static_cast<int64_t>(x) * 65535 + (screenW - 1) / 2) / (screenW - 1);
  };
  auto unitsY = [&](int y) {
    return (static_cast<int64_t>(y) * 65535 + (screenH - 1) / 2) / (screenH - 1);
  };
  const std::string panelService(host::kPanelServiceName);
  // The panel's calls that its buttons and switches make.
  auto panelActions = [&] {
    size_t n = 0;
    for (const auto& m : app.methods()) {
      if (m.starts_with(panelService + ".") && m != panelService + ".GetState") ++n;
    }
    return n;
  };

  base::TaskGroup group;
  webview::GtkApp* ui = shell->get();
  group.Go([&](const base::Context&) {
    [&] {
      using namespace std::chrono_literals;
      using testviewer::Member;
      using testviewer::Num;
      using testviewer::Str;
      // The viewer: its own device, certified by the service's PKI, online at the service.
      auto viewer = testviewer::Process::Start(viewerPath);
      ASSERT_OK(viewer);
      testviewer::Process& v = **viewer;
      auto hello = v.Expect("hello");
      ASSERT_TRUE(hello) << v.Transcript();
      auto pub = kep::DecodeB64u(Str(*hello, "pub"));
      ASSERT_OK(pub);
      auto chain = (*svc)->Pki().Issue(*pub, Str(*hello, "id"));
      ASSERT_OK(chain);
      std::string chainJSON;
      for (const auto& c : *chain) {
        chainJSON += (chainJSON.empty() ? "" : ",") + jsonText(kep::EncodeB64u(c));
      }
      ASSERT_OK(v.Send(R"({"cmd":"dial","url":)" + jsonText((*svc)->SignalURL()) + R"(,"root":)" +
                       jsonText((*svc)->Pki().Root().pem) + R"(,"crl":)" +
                       jsonText((*svc)->CRLURL()) + R"(,"chain":[)" + chainJSON + "]}"));
      ASSERT_TRUE(v.Expect("online", 30s)) << v.Transcript();

      // The session, allowed in its consent page; then the input right, allowed in the next.
      ASSERT_OK(v.Send(R"({"cmd":"request","host":)" + jsonText(hostDev.id()) +
                       R"(,"caps":["screen.view"],"name":"Ana","reason":"printer setup"})"));
      ASSERT_TRUE(allowByClick(app, **reader, **xtest, consentAt, 0));
      ASSERT_TRUE(v.Expect("accepted", 60s)) << v.Transcript();
      ASSERT_TRUE(controlOf(v, "hello", 90s)) << v.Transcript();
      ASSERT_OK(v.Send(
          R"({"cmd":"send","label":"ke.control","msg":{"t":"hello","proto":"kep/1","role":"viewer","features":["video.h264","input.v1"],"app":{"name":"kestrova-web","version":"1.0.0","platform":"web"}}})"));
      ASSERT_TRUE(controlOf(v, "screen.info", 30s)) << v.Transcript();
      ASSERT_OK(v.Send(
          R"({"cmd":"send","label":"ke.control","msg":{"t":"perm.request","rid":1,"cap":"input.control","reason":"to fix the printer"}})"));
      ASSERT_TRUE(allowByClick(app, **reader, **xtest, consentAt, 1));
      auto granted = controlOf(v, "perm.result", 60s);
      ASSERT_TRUE(granted) << v.Transcript();
      ASSERT_THAT(Str(*Member(*granted, "msg"), "decision"),
                  ::testing::AnyOf("allow_once", "allow_session"));

      // The panel, where it belongs and drawn: the button at the right end of its header
      // (which folds the panel) is found in its picture, a little inside its right edge.
      auto panel = app.waitWindow(std::string(host::kPanelURL), 0, 60s);
      ASSERT_TRUE(panel) << "no control panel was made";
      const uint64_t panelID = panel->win->NativeHandle();
      ASSERT_NE(panelID, 0u);
      std::optional<std::pair<int, int>> button;
      for (auto until = Clock::now() + 60s; !button && Clock::now() < until;) {
        auto g = x11::QueryWindow(panelID);
        auto pic = g && *g == panelAt
                       ? grab(**reader, panelAt)
                       : base::Result<picture>(base::Fail(base::Error::New("not there yet")));
        if (pic) {
          const int y = 18;
          const uint32_t bg = pic->at(2, y);
          for (int x = pic->w - 3; x > pic->w / 2 && !button; --x) {
            if (pic->at(x, y) != bg) button = std::pair{panelAt.x + x - 6, panelAt.y + y};
          }
        }
        if (!button) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(button) << "the panel was not drawn where it belongs";
      const auto [buttonX, buttonY] = *button;

      // Another program's window beside the panel; then the panel takes the focus back, and the
      // local user's pointer rests on the panel's button.
      const int besideX = 100, besideY = 300, besideW = 400, besideH = 300;
      ASSERT_LT(besideX + besideW, panelAt.x);
      auto beside = x11::EventWindow::Open(besideX, besideY, besideW, besideH);
      ASSERT_OK(beside);
      auto keys = x11::KeyWatch::Open(panelID);
      ASSERT_OK(keys);
      ASSERT_OK((*keys)->Focus());
      ASSERT_TRUE((*keys)->Focused());
      const x11::InputEvent rest[] = {
          {.kind = x11::InputEvent::Kind::kMotion, .x = buttonX, .y = buttonY}};
      ASSERT_EQ((*xtest)->Send(rest).first, 1u);
      const size_t actionsBefore = panelActions();

      // A click where the pointer rests, a key and text, a move onto the button: all dropped.
      // Then a move beside the panel and a click there, which arrive and mark the end of what
      // the host handled of this message; the key typed after the move still goes to the
      // panel, which keeps the focus, and is dropped too.
      const int atX = besideX + 150, atY = besideY + 100;
      ASSERT_OK(v.Send(
          R"({"cmd":"send","label":"ke.input","msg":[)"
          R"({"type":"button","button":0,"down":1},{"type":"button","button":0,"down":0},)"
          R"({"type":"key","usage":4,"down":1},{"type":"key","usage":4,"down":0},)"
          R"({"type":"text","text":"zz"},)"
          R"({"type":"move","x":)" +
          std::to_string(unitsX(buttonX)) + R"(,"y":)" + std::to_string(unitsY(buttonY)) + R"(},)" +
          R"({"type":"move","x":)" + std::to_string(unitsX(atX)) + R"(,"y":)" +
          std::to_string(unitsY(atY)) + R"(},)" +
          R"({"type":"key","usage":5,"down":1},{"type":"key","usage":5,"down":0},)"
          R"({"type":"button","button":0,"down":1},{"type":"button","button":0,"down":0}]})"));
      for (auto until = Clock::now() + 30s; (*beside)->Clicks().empty() && Clock::now() < until;) {
        (*beside)->Read(100ms);
      }
      ASSERT_EQ((*beside)->Clicks().size(), 1u) << "the click beside the panel never arrived";
      EXPECT_EQ((*beside)->Clicks()[0].button, 1);
      EXPECT_EQ((*beside)->Clicks()[0].x, atX);
      EXPECT_EQ((*beside)->Clicks()[0].y, atY);
      (*keys)->Read(0ms);
      EXPECT_EQ((*keys)->Presses(), 0u) << "the viewer's keys reached the focused panel";
      EXPECT_TRUE((*keys)->Focused());
      EXPECT_EQ((*beside)->Text(), "");
      // A click the panel's page had taken would come back as its call a little later: a
      // quiet while, then the count. (A late call is still counted below.)
      EXPECT_FALSE(app.waitCall(panelService + ".SetCompact", "", 3s))
          << "the viewer's click pressed the panel's button";
      EXPECT_EQ(panelActions(), actionsBefore)
          << "a panel action ran: " << ::testing::PrintToString(app.methods());

      // With the window beside the panel focused, the viewer's keys arrive there.
      (*beside)->Focus();
      ASSERT_OK(v.Send(
          R"({"cmd":"send","label":"ke.input","msg":[{"type":"key","usage":4,"down":1},{"type":"key","usage":4,"down":0},{"type":"text","text":"ok"}]})"));
      for (auto until = Clock::now() + 30s; (*beside)->Text() != "aok" && Clock::now() < until;) {
        (*beside)->Read(100ms);
      }
      EXPECT_EQ((*beside)->Text(), "aok");
      EXPECT_EQ(panelActions(), actionsBefore);

      // The local user's click on the same point presses the panel's button, and a key of
      // theirs reaches the focused panel: what the viewer's input was kept from.
      const x11::InputEvent click[] = {
          {.kind = x11::InputEvent::Kind::kMotion, .x = buttonX, .y = buttonY},
          {.kind = x11::InputEvent::Kind::kButton, .code = 1, .down = true},
          {.kind = x11::InputEvent::Kind::kButton, .code = 1, .down = false},
      };
      ASSERT_EQ((*xtest)->Send(click).first, 3u);
      EXPECT_TRUE(app.waitCall(panelService + ".SetCompact", "", 30s))
          << "the local click on the panel's button did nothing: "
          << ::testing::PrintToString(app.methods());
      EXPECT_EQ(panelActions(), actionsBefore + 1) << ::testing::PrintToString(app.methods());
      ASSERT_OK((*keys)->Focus());
      const x11::InputEvent key[] = {
          {.kind = x11::InputEvent::Kind::kKey, .code = 38, .down = true},
          {.kind = x11::InputEvent::Kind::kKey, .code = 38, .down = false},
      };
      ASSERT_EQ((*xtest)->Send(key).first, 2u);
      for (auto until = Clock::now() + 30s; (*keys)->Presses() == 0 && Clock::now() < until;) {
        (*keys)->Read(100ms);
      }
      EXPECT_EQ((*keys)->Presses(), 1u) << "the local key never reached the panel";

      ASSERT_OK(v.Send(R"({"cmd":"end","reason":"user"})"));
      EXPECT_TRUE(v.Expect("ended", 30s)) << v.Transcript();
      EXPECT_EQ(v.Quit(), 0) << v.Transcript();
    }();
    ui->Quit();
    return base::Error();
  });
  ui->Run();
  EXPECT_OK(group.Wait());
  (*closer)();
  cancel();
  (*svc)->Close();
  if (HasFailure()) {
    for (const auto& l : logs->Lines()) std::printf("host log: %s\n", l.c_str());
  }
}

}  // namespace
}  // namespace kestrova::app::internal
