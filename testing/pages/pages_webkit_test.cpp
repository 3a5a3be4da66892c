// The host's pages as users get them: drawn by the page engine of the GTK shell (no development
// switch) on the test display, with fake services of the names they call. The first test waits
// until the main page has asked for what it shows and its picture has settled, keeps the
// picture as a screenshot in the build folder (testing/pages/screenshots/main-webkit.png) and
// checks that the page was really drawn, not left blank or showing the no-program notice. The
// others read what the main page and the control panel show through the engine itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "desktop/consentwin/consentwin.h"
#include "fsutil/fsutil.h"
#include "platform/png/png.h"
#include "platform/webview/core.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/pages.h"
#include "testing/error_matchers.h"
#include "testing/pages/pages_fakes_test.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// Last: it brings Xlib's macros (None, Bool, Status), which would break the headers above.
#include "testing/pages/pages_grab_test.h"

// The toolkit's and the engine's libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libcairo.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libgobject-2.0.so\nleak:libX11.so\n";
}

namespace kestrova::webview {
namespace {

using testfakes::Calls;
using testfakes::Recording;

constexpr int kWidth = 960;
constexpr int kHeight = 640;

size_t Colours(const png::Image& img) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    seen.insert(uint32_t{img.rgba[i]} << 16 | uint32_t{img.rgba[i + 1]} << 8 | img.rgba[i + 2]);
  }
  return seen.size();
}

class PagesWebkitTest : public ::testing::Test {
 protected:
  PagesWebkitTest() : env_({{"XDG_RUNTIME_DIR", runtime_.path().string()}}) {}

  // Opens one window of the shell on the services, hands it to body on a task of its own once
  // the page has made the call named ready, and quits when body returns.
  void RunPage(std::vector<Service> services, const WindowOptions& o, Calls& called,
               std::string_view ready, const std::function<void(GtkApp&, Window&)>& body) {
    GtkConfig cfg;
    cfg.data_dir = data_.path() / "webview";
    cfg.assets = EmbeddedFileAssets(PageFiles());
    cfg.middleware = {consentwin::CSPMiddleware};
    auto shell = GtkApp::New(std::move(cfg));
    ASSERT_OK(shell);
    for (Service& s : services) ASSERT_OK((*shell)->Bind(std::move(s)));
    GtkApp* a = shell->get();
    base::TaskGroup group;
    group.Go([&, a](const base::Context&) {
      auto w = a->NewWindow(o);
      EXPECT_OK(w);
      if (w) {
        if (called.Wait(ready)) {
          body(*a, **w);
        } else {
          ADD_FAILURE() << "the page never called " << ready;
        }
      }
      a->Quit();
      return base::Error();
    });
    a->Run();
    ASSERT_OK(group.Wait());
  }

  testing::TempDir runtime_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
};

// The result of script in the page as JSON, or the error's text (so that a comparison prints it).
std::string Eval(GtkApp& a, const Window& w, const std::string& script) {
  // Pages draw after their answers arrive: a check waits for its condition, at most a minute.
  static constexpr const char* kUntil =
      "const until = async (f) => { const end = Date.now() + 60000;"
      "  for (;;) { const v = f(); if (v) return v; if (Date.now() > end) return null;"
      "    await new Promise((r) => setTimeout(r, 50)); } };"
      // The innermost element of root whose own text contains text, or null.
      "const byText = (text, root = document.body) => {"
      "  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);"
      "  for (let n = walk.nextNode(); n; n = walk.nextNode())"
      "    if (n.textContent.includes(text)) return n.parentElement;"
      "  return null; };"
      "const inView = (el) => { const r = el.getBoundingClientRect();"
      "  return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight; };\n";
  auto r = a.Evaluate(w, kUntil + script, base::Context::Background());
  if (!r) return "error: " + r.error().Text();
  return *r;
}

WindowOptions MainWindow() {
  WindowOptions o;
  o.name = "main";
  o.title = "Kestrova";
  o.url = "/main.html";
  o.width = kWidth;
  o.height = kHeight;
  return o;
}

TEST_F(PagesWebkitTest, TheMainWindowIsDrawnByThePageEngine) {
  Calls called;
  Service app;
  app.name = "/internal/desktop/app.App";
  app.methods.emplace_back("Edition", Recording(called, "Edition", R"("full")"));
  app.methods.emplace_back(
      "GetIdentity",
      Recording(called, "GetIdentity",
                R"({"enrolled":true,"id":"123456786","fingerprint":"SHA256:4f2a9c","certNotAfter":)"
                R"("2027-12-01T00:00:00Z","status":"online","version":"1.0.0"})"));
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(called, "GetSettings", testfakes::kSettings));
  host.methods.emplace_back("GetSystemLanguage", Recording(called, "GetSystemLanguage", R"("en")"));

  GtkConfig cfg;
  cfg.data_dir = data_.path() / "webview";
  cfg.assets = EmbeddedFileAssets(PageFiles());
  cfg.middleware = {consentwin::CSPMiddleware};
  auto shell = GtkApp::New(std::move(cfg));
  ASSERT_OK(shell);
  ASSERT_OK((*shell)->Bind(app));
  ASSERT_OK((*shell)->Bind(host));

  base::Result<png::Image> shot = base::Fail(base::Error::New("no picture taken"));
  size_t colours = 0;
  base::TaskGroup group;
  GtkApp* a = shell->get();
  group.Go([&, a](const base::Context&) {
    WindowOptions o;
    o.name = "main";
    o.title = "Kestrova";
    o.url = "/main.html";
    o.width = kWidth;
    o.height = kHeight;
    auto w = a->NewWindow(o);
    EXPECT_OK(w);
    // The page asks for the identity once it has started and drawn its face.
    if (w && called.Wait("GetIdentity")) {
      // Labelled with the language it is written in, so the engine offers no translation.
      auto lang =
          a->Evaluate(**w, "return document.documentElement.lang;", base::Context::Background());
      EXPECT_OK(lang);
      if (lang) {
        EXPECT_EQ(*lang, R"("en")");
      }
      // Settled: two pictures a moment apart are the same and show more than a plain fill.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      base::Result<png::Image> last = base::Fail(base::Error::New("none"));
      while (std::chrono::steady_clock::now() < giveUp) {
        base::Result<png::Image> now = Grab((*w)->NativeHandle());
        if (now && last && now->rgba == last->rgba && Colours(*now) > 16) {
          shot = std::move(now);
          break;
        }
        last = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    a->Quit();
    return base::Error();
  });
  a->Run();
  ASSERT_OK(group.Wait());
  ASSERT_OK(shot) << "the page never settled into a drawn picture";
  EXPECT_EQ(shot->w, kWidth);
  EXPECT_EQ(shot->h, kHeight);
  colours = Colours(*shot);
  // Text with its edge smoothing, the side bar, the cards and the status dot: a drawn page
  // has many colours, a blank or single-message one a handful.
  EXPECT_GT(colours, 64u);
  std::printf("[ MEASURE  ] main window in the page engine: %zu colours\n", colours);

  auto encoded = png::EncodeRGBA(shot->w, shot->h, shot->rgba, 6);
  ASSERT_OK(encoded);
  const std::filesystem::path dir = KESTROVA_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  ASSERT_OK(fsutil::WriteFileAtomic(dir / "main-webkit.png", *encoded, 0644));
}

// The main page's services with the identity answering id and the install card offered (it
// stands above the fold where it can).
std::vector<Service> MainServices(Calls& called, const std::string& id,
                                  const std::string& settings = testfakes::kSettings) {
  Service app;
  app.name = "/internal/desktop/app.App";
  app.methods.emplace_back("Edition", Recording(called, "Edition", R"("full")"));
  app.methods.emplace_back("GetIdentity", Recording(called, "GetIdentity", id));
  app.methods.emplace_back("RetryConnection", Recording(called, "RetryConnection"));
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(called, "GetSettings", settings));
  host.methods.emplace_back("GetSystemLanguage", Recording(called, "GetSystemLanguage", R"("en")"));
  host.methods.emplace_back(
      "GetNetwork",
      Recording(
          called, "GetNetwork",
          R"({"paused_incoming":false,"force_turn":false,"proxy_mode":"system","proxy_url":""})"));
  Service install;
  install.name = "/internal/desktop/install.Service";
  install.methods.emplace_back(
      "GetState", Recording(called, "InstallState",
                            R"({"mode":"app","running_from":"portable","installed_machine":false,)"
                            R"("installed_user":false,"offer":true,"version":"1.0.0"})"));
  std::vector<Service> out;
  out.push_back(std::move(app));
  out.push_back(std::move(host));
  out.push_back(std::move(install));
  return out;
}

constexpr const char* kOfflineIdentity =
    R"({"enrolled":false,"id":"","fingerprint":"","certNotAfter":"","status":"offline",)"
    R"("version":"1.0.0","server":"https://edge.example.net:8443"})";

TEST_F(PagesWebkitTest, WithoutTheServiceTheConnectPageSaysSoAtItsTopAndKeepsThePartnerField) {
  Calls called;
  RunPage(MainServices(called, kOfflineIdentity), MainWindow(), called, "GetIdentity",
          [](GtkApp& a, Window& w) {
            // The install card is up, so the layout is the crowded one users meet first.
            EXPECT_EQ(Eval(a, w, "return !!(await until(() => byText('Install Kestrova')));"),
                      "true");
            // The state and its reason are in the page itself, in view without scrolling, not
            // only in the side bar's foot.
            EXPECT_EQ(Eval(a, w,
                           "const el = await until(() => byText('No connection to the service',"
                           "  document.querySelector('main')));"
                           "return !!el && inView(el) && el.getBoundingClientRect().top < 200;"),
                      "true");
            EXPECT_EQ(Eval(a, w,
                           "const main = document.querySelector('main');"
                           "return !!(await until(() => byText('cannot reach its service', main)))"
                           "  && !!byText('Check that this computer is connected', main);"),
                      "true");
            // It names the address it tried.
            EXPECT_EQ(Eval(a, w,
                           "const el = await until(() => byText('Address tried:',"
                           "  document.querySelector('main')));"
                           "return el ? el.innerText.replace(/[\\u2066\\u2069]/g, '') : null;"),
                      R"("Address tried: https://edge.example.net:8443")");
            // Not "Registering…" forever: that is not what is happening.
            EXPECT_EQ(Eval(a, w, "return !byText('Registering…', document.querySelector('main'));"),
                      "true");
            EXPECT_EQ(Eval(a, w,
                           "const f = await until(() => document.querySelector('input.id-input'));"
                           "return !!f && inView(f);"),
                      "true");
            // Connect waits for the service, and says so beside the form.
            EXPECT_EQ(Eval(a, w, "return !!byText('Connecting needs the service');"), "true");
          });
}

// The control panel's services: its state answering state, the host's settings settings.
std::vector<Service> PanelServices(Calls& called, const std::string& state,
                                   const std::string& settings) {
  Service panel;
  panel.name = "/internal/desktop/host.Panel";
  panel.methods.emplace_back("GetState", Recording(called, "GetState", state));
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(called, "GetSettings", settings));
  host.methods.emplace_back("GetSystemLanguage", Recording(called, "GetSystemLanguage", R"("en")"));
  std::vector<Service> out;
  out.push_back(std::move(panel));
  out.push_back(std::move(host));
  return out;
}

WindowOptions PanelWindow() {
  WindowOptions o;
  o.name = "panel";
  o.title = "Kestrova";
  o.url = "/panel.html";
  o.width = 440;
  o.height = 656;
  return o;
}

// A panel state with one live session granting files, compact or not, with chat lines.
std::string PanelState(bool compact, const std::string& chat) {
  return std::string(R"({"sessions":[{"sid":"AQEBAQEBAQEBAQEBAQEBAQ","peer_id":"123456786",)"
                     R"("viewer_name":"Grace Hopper","granted":["screen.view","input.control",)"
                     R"("fs.browse","file.download","file.upload"],"active":true,"since_ms":)") +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) +
         R"(}],"paused":false,"input_suspended":false,"notices":[],"compact":)" +
         (compact ? "true" : "false") + R"(,"chat":[)" + chat + "]}";
}

constexpr const char* kViewerLine =
    R"({"sid":"AQEBAQEBAQEBAQEBAQEBAQ","from":"viewer","text":"Can you see my cursor?",)"
    R"("ts_ms":1700000000000})";

// The settings with the interface language lang.
std::string SettingsIn(const std::string& lang) {
  std::string s = testfakes::kSettings;
  const std::string from = R"("language":"en")";
  s.replace(s.find(from), from.size(), R"("language":")" + lang + "\"");
  return s;
}

TEST_F(PagesWebkitTest, TheControlPanelNamesEveryRightInWords) {
  Calls called;
  RunPage(PanelServices(called, PanelState(false, ""), testfakes::kSettings), PanelWindow(), called,
          "GetState", [](GtkApp& a, Window& w) {
            EXPECT_EQ(Eval(a, w,
                           "await until(() => byText('Grace Hopper'));"
                           "return [...document.querySelectorAll('ul.rights li')]"
                           "  .map((li) => li.innerText.trim()).join('|');"),
                      R"("See your screen|Control mouse and keyboard|Read your clipboard|)"
                      R"(Hear this computer’s sound|Browse your files|)"
                      R"(Copy files from this computer|Send files to this computer")");
            // No raw capability name anywhere on the page.
            EXPECT_EQ(Eval(a, w,
                           "return /\\b(fs|file|screen|input)\\.[a-z]/.test("
                           "  document.body.innerText);"),
                      "false");
          });
}

TEST_F(PagesWebkitTest, TheControlPanelShowsThatAChatMessageArrived) {
  Calls called;
  RunPage(
      PanelServices(called, PanelState(false, ""), testfakes::kSettings), PanelWindow(), called,
      "GetState", [](GtkApp& a, Window& w) {
        EXPECT_EQ(Eval(a, w, "return !!(await until(() => byText('Grace Hopper')));"), "true");
        // Nothing unread yet: the chat button is a plain one.
        EXPECT_EQ(Eval(a, w, "return document.querySelectorAll('button.unread').length;"), "0");
        a.Emit("panel:state", PanelState(false, kViewerLine));
        EXPECT_EQ(Eval(a, w,
                       "const b = await until(() => document.querySelector('button.unread'));"
                       "return b ? b.innerText.replace(/\\s+/g, ' ').trim() : 'none';"),
                  R"("Chat 1")");
        // Opening the chat shows the message and reads it.
        EXPECT_EQ(Eval(a, w,
                       "document.querySelector('button.unread').click();"
                       "const line = await until(() => byText('Can you see my cursor?'));"
                       "await until(() => !document.querySelector('button.unread'));"
                       "return !!line && !document.querySelector('button.unread');"),
                  "true");
        // A second message while the host's user looks elsewhere (the pill) is shown in the pill.
        const std::string second =
            std::string(kViewerLine) + "," +
            R"({"sid":"AQEBAQEBAQEBAQEBAQEBAQ","from":"viewer","text":"Hello?","ts_ms":1700000005000})";
        EXPECT_EQ(Eval(a, w,
                       "const b = [...document.querySelectorAll('.status-items button')]"
                       "  .find((x) => x.innerText.trim() === 'Chat'); b.click();"
                       "return !!(await until(() => !byText('Can you see my cursor?')));"),
                  "true");
        a.Emit("panel:state", PanelState(true, second));
        EXPECT_EQ(Eval(a, w,
                       "const b = await until(() => document.querySelector('.pill button.unread'));"
                       "return b ? b.innerText.replace(/\\s+/g, ' ').trim() : 'none';"),
                  R"("New message from Grace Hopper 1")");
      });
}

TEST_F(PagesWebkitTest, TheControlPanelIsWrittenInTheHostsLanguageAndFollowsItsChanges) {
  Calls called;
  RunPage(PanelServices(called, PanelState(false, ""), SettingsIn("de")), PanelWindow(), called,
          "GetState", [](GtkApp& a, Window& w) {
            struct Case {
              std::string lang;
              std::string dir;
              std::string disconnect;
              std::string browse;
            };
            const std::vector<Case> cases = {
                {"de", "ltr", "Trennen", "Ihre Dateien durchsuchen"},
                {"he", "rtl", "נתק", "לעיין בקבצים שלך"},
                {"ja", "ltr", "切断", "ファイルを参照する"},
            };
            for (size_t i = 0; i < cases.size(); ++i) {
              const Case& c = cases[i];
              SCOPED_TRACE(c.lang);
              // The first language comes from GetSettings at load, the others from changes.
              if (i > 0) a.Emit("host:settings", SettingsIn(c.lang));
              EXPECT_EQ(Eval(a, w,
                             "await until(() => document.documentElement.lang === '" + c.lang +
                                 "');"
                                 "const root = document.documentElement;"
                                 "return root.lang + ' ' + root.dir;"),
                        "\"" + c.lang + " " + c.dir + "\"");
              EXPECT_EQ(Eval(a, w,
                             "return !!(await until(() => byText('" + c.disconnect +
                                 "') && byText('" + c.browse + "')));"),
                        "true");
            }
          });
}

TEST_F(PagesWebkitTest, TheMainPageIsLabelledWithTheChosenLanguage) {
  Calls called;
  RunPage(
      MainServices(called,
                   R"({"enrolled":true,"id":"123456786","fingerprint":"SHA256:4f2a9c",)"
                   R"("certNotAfter":"2027-12-01T00:00:00Z","status":"online","version":"1.0.0"})",
                   SettingsIn("he")),
      MainWindow(), called, "GetIdentity", [](GtkApp& a, Window& w) {
        EXPECT_EQ(
            Eval(a, w,
                 "await until(() => byText('Kestrova'));"
                 "return document.documentElement.lang + ' ' + document.documentElement.dir;"),
            R"("he rtl")");
      });
}

TEST_F(PagesWebkitTest, HistoryWithoutAnAccountSaysWhichSessionsItLists) {
  Calls called;
  RunPage(
      MainServices(called,
                   R"({"enrolled":true,"id":"123456786","fingerprint":"SHA256:4f2a9c",)"
                   R"("certNotAfter":"2027-12-01T00:00:00Z","status":"online","version":"1.0.0"})"),
      MainWindow(), called, "GetIdentity", [](GtkApp& a, Window& w) {
        EXPECT_EQ(
            Eval(a, w,
                 "const nav = await until(() => [...document.querySelectorAll('nav button')]"
                 "  .find((b) => b.innerText.trim() === 'History'));"
                 "nav.click();"
                 "const note = await until(() => byText('Sessions you start from this computer'));"
                 "return !!note && !byText('No connections yet.')"
                 "  && !!byText('No sessions started from this computer yet.');"),
            "true");
      });
}

// The script of the pages' numbers as drawn (assets/e2e/visual.js), shared with the Chromium
// tests.
std::string VisualOrderScript() {
  std::ifstream in(std::string(KESTROVA_ASSETS_DIR) + "/e2e/visual.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until every value of want is drawn in the window, then answers which of the page's
// numbers read in another order than their text, and which wanted values are missing.
std::string NumbersOutOfOrder(GtkApp& a, const Window& w, const std::vector<std::string>& want) {
  std::string list = "[";
  for (const std::string& v : want) list += (list.size() > 1 ? ",'" : "'") + v + "'";
  list += "]";
  return Eval(a, w,
              VisualOrderScript() + "const want = " + list +
                  ";"
                  "const missing = (seen) => want.filter((w) => !seen.some((v) => v.text === w));"
                  "await until(() => missing(kestrovaVisualOrder()).length === 0);"
                  "const seen = kestrovaVisualOrder();"
                  "const wrong = seen.filter((v) => v.shown !== v.logical);"
                  "return wrong.length + missing(seen).length === 0 ? 'none'"
                  "  : JSON.stringify({ wrong, missing: missing(seen), seen });");
}

// A session prompt from a device seen before and a prompt for one file.
constexpr const char* kKnownDevicePrompt =
    R"({"prompt_id":"s1","kind":"session","deadline_ms":0,"decisions":["deny","allow_session"],)"
    R"("sensitive":false,"offered":["screen.view","input.control"],)"
    R"("initial":["screen.view","input.control"],"peer":{"peer_id":"608570954",)"
    R"("viewer_name":"דנה לוי","status":"known","known_count":3,)"
    R"("last_seen_ms":1733234700000,"sas":"548 741"}})";
constexpr const char* kFilePrompt =
    R"({"prompt_id":"p1","kind":"permission","deadline_ms":0,"decisions":["deny","allow_once"],)"
    R"("sensitive":false,"cap":"file.download","scope":{"roots":false,"recursive":false,)"
    R"("path":"/home/dana/report.pdf","name":"report.pdf","size":209715200},)"
    R"("peer":{"peer_id":"608570954","viewer_name":"דנה לוי"}})";

// Everything a person compares with the other side or types (device IDs, security codes,
// sizes, times) reads left to right on each page the host's user sees, in a right-to-left
// language as in a left-to-right one: in a right-to-left page the spaces between a code's digit
// groups take the page's direction and reverse the groups, and a size's unit swaps with its
// figure. The partner's name is Hebrew, as it would be for a person using the Hebrew pages.
TEST_F(PagesWebkitTest, NumbersReadLeftToRightOnEveryPageInEitherDirection) {
  for (const std::string lang : {"en", "he"}) {
    SCOPED_TRACE(lang);
    Calls called;
    std::vector<Service> services =
        MainServices(called,
                     R"({"enrolled":true,"id":"123456786","fingerprint":"SHA256:4f2a9c",)"
                     R"("certNotAfter":"2027-12-01T00:00:00Z","status":"online",)"
                     R"("version":"1.0.0"})",
                     SettingsIn(lang));
    Service panel;
    panel.name = "/internal/desktop/host.Panel";
    panel.methods.emplace_back(
        "GetState",
        Recording(called, "GetState",
                  R"({"sessions":[{"sid":"s1","peer_id":"608570954","viewer_name":"דנה לוי",)"
                  R"("granted":["screen.view","file.download"],"active":true,)"
                  R"("since_ms":1733234700000}],"paused":false,"input_suspended":false,)"
                  R"("notices":[],"compact":false,"chat":[{"sid":"s1","from":"viewer",)"
                  R"("text":"שלום","ts_ms":1733234760000}],"transfers":[{"sid":"s1",)"
                  R"("xfer_id":"x1","name":"report.pdf","size":209715200,"done":104857600}]})"));
    services.push_back(std::move(panel));
    Service consent;
    consent.name = "/internal/desktop/consentwin.Service";
    consent.methods.emplace_back(
        "GetPrompt",
        [&called](const CallContext&, std::string_view args) -> base::Result<std::string> {
          called.Add("GetPrompt", args);
          auto v = base::ParseJSON(args);
          if (v && !v->items.empty() && v->items[0].text == "s1") return kKnownDevicePrompt;
          if (v && !v->items.empty() && v->items[0].text == "p1") return kFilePrompt;
          return base::Fail(consentwin::ErrNoPrompt);
        });
    services.push_back(std::move(consent));
    RunPage(std::move(services), MainWindow(), called, "GetIdentity", [&](GtkApp& a, Window& main) {
      EXPECT_EQ(NumbersOutOfOrder(a, main, {"123-456-786"}), R"("none")") << "main";
      auto open = [&a](const std::string& name, const std::string& url, int w, int h) {
        WindowOptions o;
        o.name = name;
        o.title = "Kestrova";
        o.url = url;
        o.width = w;
        o.height = h;
        auto win = a.NewWindow(o);
        EXPECT_OK(win);
        return win ? *win : nullptr;
      };
      auto panelWindow = open("panel", "/panel.html", 440, 656);
      if (panelWindow && called.Wait("GetState")) {
        // Times are written in the page's language, not the engine's, and the chat shows each
        // line's time.
        EXPECT_EQ(Eval(a, *panelWindow,
                       "const at = new Intl.DateTimeFormat('" + lang +
                           "', { hour: '2-digit', minute: '2-digit' }).format(1733234700000);"
                           "return !!(await until(() => byText(at)));"),
                  "true");
        EXPECT_EQ(Eval(a, *panelWindow,
                       "const b = await until(() => document.querySelector("
                       "  '.status-items button:last-of-type'));"
                       "b.click();"
                       "return !!(await until(() => document.querySelector('.chat time')));"),
                  "true");
        EXPECT_EQ(NumbersOutOfOrder(a, *panelWindow, {"608 570 954", "100.0 MiB", "200.0 MiB"}),
                  R"("none")")
            << "panel";
      }
      for (const auto& [id, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
               {"s1", {"608 570 954", "548 741"}}, {"p1", {"200.0 MiB"}}}) {
        auto prompt = open("consent", "/consent.html?prompt=" + id, 520, 720);
        if (prompt && called.Wait("GetPrompt [\"" + id + "\"]")) {
          EXPECT_EQ(NumbersOutOfOrder(a, *prompt, want), R"("none")") << "prompt " << id;
        }
      }
    });
  }
}

// The main window as the program makes it (frameless, 960 x 640) on a desktop whose window
// manager ran first: the title bar's buttons, clicked in the page, minimise the window,
// maximise and restore it (the page learns which and offers the other) and close it through
// the closing hook like any close; the side bar's foot is in view at the default size. The
// title bar's picture is kept as a screenshot (testing/pages/screenshots/main-titlebar.png, and
// the whole window beside it).
TEST_F(PagesWebkitTest, TheMainWindowsTitleBarMinimisesMaximisesRestoresAndClosesIt) {
  const char* wm = std::getenv("KESTROVA_WM_DISPLAY");
  ASSERT_NE(wm, nullptr) << "the x11wm fixture did not start";
  testing::ScopedEnv desk(std::map<std::string, std::optional<std::string>>{{"DISPLAY", wm}});
  Calls called;
  WindowOptions o = MainWindow();
  o.frameless = true;
  o.min_width = 720;
  o.min_height = 480;
  RunPage(
      MainServices(called,
                   R"({"enrolled":true,"id":"123456786","fingerprint":"SHA256:4f2a9c",)"
                   R"("certNotAfter":"2027-12-01T00:00:00Z","status":"online","version":"1.0.0"})"),
      o, called, "GetIdentity", [](GtkApp& a, Window& w) {
        std::mutex mu;
        std::condition_variable cv;
        int minimised = 0;
        int closes = 0;
        const int sub = w.Subscribe([&](WindowEvent e) {
          std::lock_guard lock(mu);
          if (e == WindowEvent::kMinimised) ++minimised;
          cv.notify_all();
        });
        // The full edition's shell keeps the window and hides it.
        w.SetClosingHook([&] {
          {
            std::lock_guard lock(mu);
            ++closes;
          }
          cv.notify_all();
          w.Hide();
          return true;
        });
        auto waitFor = [&](const int& n, int want) {
          std::unique_lock lock(mu);
          return cv.wait_for(lock, std::chrono::seconds(60), [&] { return n >= want; });
        };
        // The buttons by their accessible names, which must say what each does.
        const std::string labels =
            "return [...document.querySelectorAll('header.titlebar button')]"
            "  .map((b) => b.getAttribute('aria-label')).join('|');";
        EXPECT_EQ(
            Eval(a, w, "await until(() => document.querySelector('header.titlebar'));" + labels),
            R"("Minimise|Maximise|Close")");
        const std::string click =
            "const click = (label) => [...document.querySelectorAll('header.titlebar button')]"
            "  .find((b) => b.getAttribute('aria-label') === label).click();";

        // At the default size the bar is at the top and the side bar's foot is in view.
        EXPECT_EQ(
            Eval(a, w,
                 "const help = await until(() => [...document.querySelectorAll('nav button')]"
                 "  .find((b) => b.innerText.trim() === 'Help'));"
                 "const bar = document.querySelector('header.titlebar').getBoundingClientRect();"
                 "return [window.innerWidth, window.innerHeight, bar.top, inView(help),"
                 "  document.scrollingElement.scrollHeight <= window.innerHeight];"),
            "[960,640,0,true,true]");
        // The bar's picture once the engine has drawn it: two grabs a moment apart agree and
        // show more than a plain fill.
        png::Image bar, whole;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < giveUp) {
          base::Result<png::Image> now = Grab(w.NativeHandle());
          if (now) {
            png::Image top{now->w, 40, {}};
            top.rgba.assign(now->rgba.begin(),
                            now->rgba.begin() + static_cast<ptrdiff_t>(top.w) * top.h * 4);
            const bool settled = Colours(top) > 8 && top.rgba == bar.rgba;
            bar = std::move(top);
            whole = std::move(*now);
            if (settled) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_GT(Colours(bar), 8u) << "the title bar was never drawn";
        auto encoded = png::EncodeRGBA(bar.w, bar.h, bar.rgba, 6);
        ASSERT_OK(encoded);
        const std::filesystem::path dir = KESTROVA_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        ASSERT_OK(fsutil::WriteFileAtomic(dir / "main-titlebar.png", *encoded, 0644));
        encoded = png::EncodeRGBA(whole.w, whole.h, whole.rgba, 6);
        ASSERT_OK(encoded);
        ASSERT_OK(fsutil::WriteFileAtomic(dir / "main-titlebar-window.png", *encoded, 0644));

        // Maximise: the window fills the screen and the button offers to restore it.
        EXPECT_EQ(Eval(a, w,
                       click +
                           "click('Maximise');"
                           "await until(() => document.documentElement"
                           "  .getAttribute('data-window-state') === 'maximised'"
                           "  && window.innerWidth > 960"
                           "  && [...document.querySelectorAll('header.titlebar button')]"
                           "    .some((b) => b.getAttribute('aria-label') === 'Restore'));" +
                           labels),
                  R"("Minimise|Restore|Close")");
        EXPECT_EQ(Eval(a, w, "return window.innerWidth > 960;"), "true");
        // Restore: back to the size it had.
        EXPECT_EQ(Eval(a, w,
                       click + "click('Restore');"
                               "await until(() => document.documentElement"
                               "  .getAttribute('data-window-state') === 'normal'"
                               "  && window.innerWidth === 960);"
                               "return [window.innerWidth, window.innerHeight];"),
                  "[960,640]");
        // Minimise: the window system iconifies it; the program brings it back.
        EXPECT_EQ(Eval(a, w, click + "click('Minimise'); return true;"), "true");
        EXPECT_TRUE(waitFor(minimised, 1)) << "the window was not minimised";
        w.Restore();
        // Close: asked of the program, whose closing hook decides (here: hidden, kept).
        EXPECT_EQ(Eval(a, w,
                       "await until(() => document.visibilityState === 'visible');" + click +
                           "click('Close'); return true;"),
                  "true");
        EXPECT_TRUE(waitFor(closes, 1)) << "the close never reached the window";
        EXPECT_FALSE(w.Closed());
        w.Unsubscribe(sub);
        w.SetClosingHook(nullptr);
      });
}

}  // namespace
}  // namespace kestrova::webview
