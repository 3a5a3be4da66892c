// The consent prompt as the host's user gets it: the real consent page in a window of the GTK
// shell's own page engine, made, shown and focused the way the consent windows are, with fake
// page services of the names it calls. The tests read the page through GtkApp::Evaluate and
// press its buttons with real pointer input from the X server (XTest), on the plain test
// display and on a display whose window manager was running before the program started, as on
// every user's desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
#include "platform/x11/xtest.h"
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
         "leak:libpango\nleak:libharfbuzz.so\nleak:libgobject-2.0.so\nleak:libX11.so\n"
         "leak:libXi.so\nleak:libXtst.so\n";
}

namespace kestrova::webview {
namespace {

using testfakes::Calls;
using testfakes::Recording;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A session prompt that offers more than it preselects, so that a preset changes the list.
constexpr const char* kSessionPrompt = R"({"prompt_id":"s1","kind":"session","deadline_ms":0,
  "decisions":["deny","allow_session"],"sensitive":false,
  "offered":["screen.view","input.control","clipboard.read","clipboard.write"],
  "initial":["screen.view","input.control"],
  "peer":{"peer_id":"123456786","viewer_name":"Ada Lovelace","status":"new","sas":"42 17 93",
  "known_count":0,"revocation_unchecked":false}})";

// The consent windows' page service, answering kSessionPrompt for "s1"; fetches and answers
// are recorded apart.
Service ConsentService(Calls& fetched, Calls& calls) {
  Service consent;
  consent.name = "/internal/desktop/consentwin.Service";
  consent.methods.emplace_back(
      "GetPrompt",
      [&fetched](const CallContext&, std::string_view args) -> base::Result<std::string> {
        fetched.Add("GetPrompt", args);
        auto v = base::ParseJSON(args);
        if (v && !v->items.empty() && v->items[0].text == "s1") return std::string(kSessionPrompt);
        return base::Fail(consentwin::ErrNoPrompt);
      });
  consent.methods.emplace_back("Decide", Recording(calls, "Decide"));
  return consent;
}

// The host's page service as far as the prompt reads it: the settings' language and the
// system's.
Service HostService(Calls& calls, const std::string& settings_language,
                    const std::string& system_language) {
  std::string settings = testfakes::kSettings;
  const std::string en = R"("language":"en")";
  settings.replace(settings.find(en), en.size(), R"("language":")" + settings_language + "\"");
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(calls, "GetSettings", settings));
  host.methods.emplace_back("GetSystemLanguage",
                            Recording(calls, "GetSystemLanguage", "\"" + system_language + "\""));
  return host;
}

// Where a window's top-left pixel is on the screen (under a window manager the window sits in
// a frame of its own).
std::optional<std::pair<int, int>> ScreenOrigin(uint64_t window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  const bool ok = XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  XCloseDisplay(dpy);
  if (!ok) return std::nullopt;
  return std::make_pair(x, y);
}

// What a script in the page answered, as JSON text ("null" when the call failed).
struct Answer {
  std::string json = "null";

  const base::JSONValue* Member(std::string_view name) const {
    parsed = base::ParseJSON(json).value_or(base::JSONValue{});
    return parsed.Find(name);
  }
  std::string Text(std::string_view name) const {
    const base::JSONValue* m = Member(name);
    return m != nullptr ? m->text : "";
  }
  int Number(std::string_view name) const {
    const base::JSONValue* m = Member(name);
    return m != nullptr ? static_cast<int>(m->Int().value_or(-1)) : -1;
  }
  bool Flag(std::string_view name) const {
    const base::JSONValue* m = Member(name);
    return m != nullptr && m->boolean;
  }

 private:
  mutable base::JSONValue parsed;
};

// Keeps the window's picture in the screenshot folder as <name>.png, once it has settled (two
// pictures a moment apart are the same): the engine draws a little after the document changed.
void Screenshot(const Window& w, const std::string& name) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  base::Result<png::Image> last = base::Fail(base::Error::New("none"));
  base::Result<png::Image> shot = base::Fail(base::Error::New("the picture never settled"));
  while (std::chrono::steady_clock::now() < giveUp) {
    base::Result<png::Image> now = Grab(w.NativeHandle());
    if (now && last && now->rgba == last->rgba) {
      shot = std::move(now);
      break;
    }
    last = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_OK(shot);
  auto encoded = png::EncodeRGBA(shot->w, shot->h, shot->rgba, 6);
  ASSERT_OK(encoded);
  const std::filesystem::path dir = KESTROVA_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  ASSERT_OK(fsutil::WriteFileAtomic(dir / (name + ".png"), *encoded, 0644));
}

// Runs script in the page; a failure is a test failure.
Answer Eval(GtkApp& app, const Window& w, const std::string& script) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(90));
  auto out = app.Evaluate(w, script, ctx);
  cancel();
  EXPECT_OK(out);
  Answer a;
  if (out) a.json = *out;
  return a;
}

// Waits in the page until the allowing button is armed or state (a script expression on the
// button b) is true. Answers what the button said while it waited, whether it armed, the
// page's own focus state, and the button's centre in window pixels. The page engine runs on
// its own time: the limit is only there so that a page that never arms fails rather than
// hangs.
std::string WaitForAllow(const std::string& until) {
  return R"(
    const t0 = performance.now();
    let waiting = "";
    for (;;) {
      const b = document.querySelector("button.allow");
      if (b && b.disabled && !waiting) waiting = b.textContent;
      if (b && ()" +
         until + R"()) {
        const r = b.getBoundingClientRect();
        return { done: true, armed: !b.disabled, waiting, x: Math.round(r.x + r.width / 2),
                 y: Math.round(r.y + r.height / 2),
                 told: document.documentElement.getAttribute("data-window-focus") };
      }
      if (performance.now() - t0 > 45000)
        return { done: false, waiting, hasFocus: document.hasFocus(),
                 visibility: document.visibilityState };
      await new Promise((r) => setTimeout(r, 50));
    })";
}

class PagesWebkitConsentTest : public ::testing::Test {
 protected:
  // The prompts wait for the input focus, so they run on a display of their own: on the shared
  // one, tests of other programs running beside them move the focus to their windows.
  PagesWebkitConsentTest() : env_(environment(runtime_)) {}
  static std::map<std::string, std::optional<std::string>> environment(
      const testing::TempDir& runtime) {
    std::map<std::string, std::optional<std::string>> env{
        {"XDG_RUNTIME_DIR", runtime.path().string()}};
    if (const char* alone = std::getenv("KESTROVA_ALONE_DISPLAY")) env["DISPLAY"] = alone;
    return env;
  }

  // Makes the shell on this (the main) thread with the program's pages under their policies,
  // binds services, and runs body on a worker while the UI loop runs here; the loop ends when
  // body returns.
  void Run(std::vector<Service> services, const std::function<void(GtkApp&)>& body) {
    GtkConfig cfg;
    cfg.data_dir = data_.path() / "webview";
    cfg.assets = EmbeddedFileAssets(PageFiles());
    cfg.middleware = {consentwin::CSPMiddleware};
    auto app = GtkApp::New(std::move(cfg));
    ASSERT_OK(app);
    for (auto& s : services) ASSERT_OK((*app)->Bind(std::move(s)));
    base::TaskGroup group;
    GtkApp* a = app->get();
    group.Go([&, a](const base::Context&) {
      body(*a);
      a->Quit();
      return base::Error();
    });
    a->Run();
    ASSERT_OK(group.Wait());
  }

  // A prompt's window as the consent windows are made: hidden, placed, then shown and focused.
  std::shared_ptr<Window> OpenPrompt(GtkApp& app, const std::string& id, int x = 200) {
    WindowOptions o;
    o.name = "consent";
    o.title = "Kestrova";
    o.url = "/consent.html?prompt=" + id;
    o.width = 520;
    o.height = 720;
    o.frameless = true;
    o.resizable = false;
    o.always_on_top = true;
    o.hidden = true;
    o.no_window_buttons = true;
    o.content_protection = true;
    auto w = app.NewWindow(o);
    EXPECT_OK(w);
    if (!w) return nullptr;
    (*w)->SetBounds(Rect{x, 100, 520, 720});
    (*w)->Show();
    // Whether the focus came within the shell's short wait is not checked here: on a loaded
    // machine it may come later, and the tests wait for what the page shows instead.
    (*w)->Focus();
    return *w;
  }

  // A real left click at a point of the window.
  static void Click(const Window& w, int x, int y) {
    auto origin = ScreenOrigin(w.NativeHandle());
    ASSERT_TRUE(origin.has_value());
    auto inj = x11::XTestInjection::Open();
    ASSERT_OK(inj);
    using K = x11::InputEvent::Kind;
    const x11::InputEvent evs[] = {
        {K::kMotion, 0, false, origin->first + x, origin->second + y},
        {K::kButton, 1, true, 0, 0},
        {K::kButton, 1, false, 0, 0},
    };
    EXPECT_EQ((*inj)->Send(evs).first, 3u);
  }

  testing::TempDir runtime_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
};

// Where the program meets the window system: alone on the display, or with a reparenting
// window manager that was running before it started (every desktop's order).
struct Desk {
  const char* name;
  bool window_manager;
};

void PrintTo(const Desk& d, std::ostream* os) { *os << d.name; }

class ConsentArmingTest : public PagesWebkitConsentTest,
                          public ::testing::WithParamInterface<Desk> {};

// The allowing button arms once the shown prompt has had the focus for the arming time, says
// what it waits for until then, disarms when another window takes the focus and arms again
// when the prompt gets it back; a real click on the armed button sends the answer with the
// selection.
TEST_P(ConsentArmingTest, AllowArmsOnceTheShownPromptHasTheFocusAndAnswersARealClick) {
  std::optional<testing::ScopedEnv> wm;
  if (GetParam().window_manager) {
    const char* d = std::getenv("KESTROVA_WM_DISPLAY");
    ASSERT_NE(d, nullptr) << "the x11wm fixture did not start";
    wm.emplace(std::map<std::string, std::optional<std::string>>{{"DISPLAY", d}});
  }
  Calls fetched, calls;
  Run({ConsentService(fetched, calls)}, [&](GtkApp& app) {
    auto prompt = OpenPrompt(app, "s1");
    if (prompt == nullptr || !fetched.Wait("GetPrompt [\"s1\"]")) return;
    auto armed = Eval(app, *prompt, WaitForAllow("!b.disabled"));
    ASSERT_TRUE(armed.Flag("done")) << "never armed: " << armed.json;
    // It said what it waited for: the focus, or the rest of the time.
    EXPECT_THAT(armed.Text("waiting"),
                AnyOf(HasSubstr("Needs this window in focus"), HasSubstr("Ready in")));
    // The shell told the page its window's focus.
    EXPECT_EQ(armed.Text("told"), "in");
    Screenshot(*prompt, std::string("consent-webkit-armed-") + GetParam().name);

    // Another window takes the focus: the button disarms. Back on the prompt, it arms again.
    auto other = OpenPrompt(app, "other", 800);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(fetched.Wait("GetPrompt [\"other\"]"));
    auto disarmed = Eval(app, *prompt, WaitForAllow("b.disabled"));
    EXPECT_TRUE(disarmed.Flag("done")) << "still armed without the focus: " << disarmed.json;
    EXPECT_EQ(disarmed.Text("told"), "out");
    other->Close();
    prompt->Focus();
    armed = Eval(app, *prompt, WaitForAllow("!b.disabled"));
    ASSERT_TRUE(armed.Flag("done")) << "never armed again: " << armed.json;

    Click(*prompt, armed.Number("x"), armed.Number("y"));
    EXPECT_TRUE(calls.Wait("Decide"));
  });
  EXPECT_THAT(
      calls.All(),
      ElementsAre(R"(Decide ["s1","allow_session",{"caps":["screen.view","input.control"]}])"));
}

INSTANTIATE_TEST_SUITE_P(Desks, ConsentArmingTest,
                         ::testing::Values(Desk{"NoWindowManager", false},
                                           Desk{"WindowManagerFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the page shows when it has settled after a step: the checked capabilities, the pressed
// preset, and where every answer button is (window pixels).
constexpr const char* kLayout = R"(
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const checked = [...document.querySelectorAll("fieldset label")]
    .filter((l) => l.querySelector("input:checked"))
    .map((l) => l.textContent);
  const pressed = [...document.querySelectorAll(".presets button[aria-pressed=true]")]
    .map((b) => b.textContent);
  const buttons = [...document.querySelectorAll(".buttons button")].map((b) => {
    const r = b.getBoundingClientRect();
    return [b.className, r.x, r.y, r.width, r.height].join(" ");
  });
  return { checked: checked.join(", "), pressed: pressed.join(", "), buttons: buttons.join("; ") };
)";

// The prompt opens with what the engine asked to preselect (besides the screen, which is always
// on), and choosing a preset changes the selection without moving the answer buttons: a first
// click where the button was drawn must still hit it.
TEST_F(PagesWebkitConsentTest, PresetsChangeTheSelectionAndLeaveTheButtonsWhereTheyAre) {
  Calls fetched, calls;
  Run({ConsentService(fetched, calls)}, [&](GtkApp& app) {
    auto prompt = OpenPrompt(app, "s1");
    if (prompt == nullptr || !fetched.Wait("GetPrompt [\"s1\"]")) return;
    ASSERT_TRUE(Eval(app, *prompt, WaitForAllow("true")).Flag("done"));
    const Answer first = Eval(app, *prompt, kLayout);
    EXPECT_EQ(first.Text("checked"), "See your screen, Control mouse and keyboard");
    EXPECT_EQ(first.Text("pressed"), "Help (view and control)");
    ASSERT_THAT(first.Text("buttons"), HasSubstr("allow"));

    const struct {
      const char* preset;
      const char* checked;
    } steps[] = {
        {"View only", "See your screen"},
        {"Everything except files",
         "See your screen, Control mouse and keyboard, Read your clipboard, Write to your "
         "clipboard"},
        {"Help (view and control)", "See your screen, Control mouse and keyboard"},
        {"View only", "See your screen"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.preset);
      Answer clicked = Eval(app, *prompt,
                            std::string(R"(
        const b = [...document.querySelectorAll(".presets button")]
          .find((b) => b.textContent === ")") +
                                step.preset + R"(");
        if (!b) return { found: false };
        b.click();
        return { found: true };)");
      ASSERT_TRUE(clicked.Flag("found"));
      const Answer now = Eval(app, *prompt, kLayout);
      EXPECT_EQ(now.Text("checked"), step.checked);
      EXPECT_EQ(now.Text("pressed"), step.preset);
      EXPECT_EQ(now.Text("buttons"), first.Text("buttons"));
    }

    // Arming, and disarming when another window takes the focus, change what the allowing
    // button says under its label: the buttons stay put through both, whichever state the
    // first picture caught.
    ASSERT_TRUE(Eval(app, *prompt, WaitForAllow("!b.disabled")).Flag("done"));
    EXPECT_EQ(Eval(app, *prompt, kLayout).Text("buttons"), first.Text("buttons")) << "armed";
    auto other = OpenPrompt(app, "other", 800);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Eval(app, *prompt, WaitForAllow("b.disabled")).Flag("done"));
    EXPECT_EQ(Eval(app, *prompt, kLayout).Text("buttons"), first.Text("buttons")) << "disarmed";
    other->Close();
  });
}

// A host whose settings name a language, or name none on a system in another language.
struct HostLanguage {
  const char* name;
  const char* settings;
  const char* system;
  const char* lang;
  const char* dir;
  const char* heading;
};

void PrintTo(const HostLanguage& h, std::ostream* os) { *os << h.name; }

class ConsentLanguageTest : public PagesWebkitConsentTest,
                            public ::testing::WithParamInterface<HostLanguage> {};

// The prompt is written in the host's language and labelled with it, so that the engine
// offers no translation and a right-to-left language runs right to left.
TEST_P(ConsentLanguageTest, ThePromptSpeaksTheHostsLanguageAndSaysWhichItIs) {
  const HostLanguage& want = GetParam();
  Calls fetched, calls, host;
  Run({ConsentService(fetched, calls), HostService(host, want.settings, want.system)},
      [&](GtkApp& app) {
        auto prompt = OpenPrompt(app, "s1");
        if (prompt == nullptr || !fetched.Wait("GetPrompt [\"s1\"]")) return;
        const Answer shown = Eval(app, *prompt, R"(
          for (;;) {
            const h = document.querySelector("h1");
            if (h) return { lang: document.documentElement.lang, dir: document.documentElement.dir,
                            heading: h.textContent };
            await new Promise((r) => setTimeout(r, 50));
          })");
        EXPECT_EQ(shown.Text("lang"), want.lang);
        EXPECT_EQ(shown.Text("dir"), want.dir);
        EXPECT_EQ(shown.Text("heading"), want.heading);
        Screenshot(*prompt, std::string("consent-webkit-") + want.lang);
      });
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ConsentLanguageTest,
    ::testing::Values(HostLanguage{"GermanSettings", "de", "en_GB", "de", "ltr",
                                   "Jemand möchte sich mit diesem Computer verbinden"},
                      HostLanguage{"HebrewSystem", "", "he_IL", "he", "rtl",
                                   "מישהו רוצה להתחבר למחשב הזה"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::webview
