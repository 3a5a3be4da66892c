#include "desktop/app/tray.h"

#include "base/json.h"
#include "base/utf8.h"

namespace kestrova::app {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";            // U+2026
const std::string kStatusPrefix = "Kestrova \xC2\xB7 ";  // middle dot U+00B7 between blanks

constexpr const char* kItemStatus = "status";
constexpr const char* kItemSeparator = "separator";
constexpr const char* kItemShow = "show";
constexpr const char* kItemPause = "pause";
constexpr const char* kItemStopAI = "stopAI";
constexpr const char* kItemQuit = "quit";

bool ControlOrBidi(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

namespace internal {

base::Error checkLabelText(std::string_view text) {
  if (!base::ValidUTF8(text)) return base::Error::New("not valid UTF-8");
  bool blank = true;
  size_t runes = 0;
  char32_t bad = 0;
  bool has_bad = false;
  for (std::string_view rest = text; !rest.empty();) {
    auto [r, n] = base::DecodeRune(rest);
    rest.remove_prefix(n);
    ++runes;
    if (!base::IsSpace(r)) blank = false;
    if (!has_bad && ControlOrBidi(r)) {
      has_bad = true;
      bad = r;
    }
  }
  if (blank) return base::Error::New("empty label");
  if (runes > kMaxLabelRunes) {
    return base::Errorf("%d code points, the limit is %d", runes, kMaxLabelRunes);
  }
  if (has_bad) {
    return base::Errorf("control or bidirectional character U+%04X", static_cast<uint32_t>(bad));
  }
  return {};
}

base::Result<Labels> checkLabels(const Labels& labels) {
  if (labels.empty()) return base::Fail(base::Error::New("tray labels: no labels given"));
  for (const auto& [key, text] : labels) {
    bool known = false;
    for (std::string_view k : kTrayLabelKeys) known = known || k == key;
    if (!known) return base::Fail(base::Errorf("tray labels: unknown key of %d bytes", key.size()));
    if (auto err = checkLabelText(text)) {
      return base::Fail(base::Errorf("tray label %q: %w", key, err));
    }
  }
  return labels;
}

}  // namespace internal

TrayFactory IndicatorTray() {
  return [](tray::Options opts, tray::Handlers handlers, webview::App& app) {
    return tray::NewIndicator(std::move(opts), std::move(handlers),
                              [&app](std::function<void()> fn) { app.Dispatch(std::move(fn)); });
  };
}

Shell::Shell(TrayFactory tray, base::Logger log)
    : tray_factory_(std::move(tray)), log_(std::move(log)) {}

Shell::~Shell() {
  std::unique_ptr<base::TaskGroup> tasks;
  std::shared_ptr<internal::windowSet<webview::Window>> windows;
  {
    std::lock_guard l(mu_);
    tasks = std::move(tasks_);
    windows = windows_;
  }
  if (windows) {
    for (auto& [name, w] : windows->Opened()) w->SetClosingHook({});
  }
  if (tasks) {
    tasks->Cancel();
    base::IgnoreError(tasks->Wait(), "the shell's tasks report nothing");
  }
  std::unique_ptr<tray::Tray> tray;
  {
    std::lock_guard l(mu_);
    tray = std::move(tray_);
  }
}

void Shell::QuitOnMainClose() {
  std::lock_guard l(mu_);
  quit_on_main_close_ = true;
}

base::Error Shell::Attach(const base::Context& ctx, webview::App* app, const Registry& registry) {
  if (app == nullptr) return ErrShellNoApplication;
  std::shared_ptr<internal::windowSet<webview::Window>> windows;
  {
    std::lock_guard l(mu_);
    if (app_ != nullptr) return base::Error::New("app: shell attached already");
    app_ = app;
    tasks_ = std::make_unique<base::TaskGroup>(ctx);
    windows_ = std::make_shared<internal::windowSet<webview::Window>>(
        registry, [this](const WindowSpec& spec) { return newWindow(spec); });
    windows = windows_;
  }
  app->OnShutdown([this] { quitting_.store(true); });
  auto main = windows->Open("main");
  if (!main.has_value()) return base::Errorf("main window: %w", main.error());
  buildTray();
  base::Context tray_ctx;
  {
    std::lock_guard l(mu_);
    tray_ctx = tasks_->ctx();
    // The tray task shows what was asked before it existed.
    queueLocked();
  }
  go([this, tray_ctx] {
    pending_.Run(tray_ctx, [this](const internal::trayState& s) { apply(s); });
  });
  return {};
}

void Shell::ShowMain() {
  std::shared_ptr<internal::windowSet<webview::Window>> windows;
  {
    std::lock_guard l(mu_);
    windows = windows_;
  }
  if (!windows) return;
  auto w = windows->Open("main");
  if (!w.has_value()) return;
  (*w)->Show();
  (*w)->Restore();
  // not an error: a window that cannot take focus stays where it is
  static_cast<void>((*w)->Focus());
}

void Shell::OnStatus(const Status& s) {
  std::lock_guard l(mu_);
  state_.Code = s.Code;
  queueLocked();
}

void Shell::SetLabels(internal::Labels labels) {
  std::lock_guard l(mu_);
  state_.Labels = std::move(labels);
  queueLocked();
}

void Shell::SetPauseHandler(std::function<void(bool)> handler) {
  std::lock_guard l(mu_);
  on_pause_ = std::move(handler);
}

void Shell::SetPaused(bool paused) {
  std::lock_guard l(mu_);
  state_.Paused = paused;
  queueLocked();
}

void Shell::SetAIStopHandler(std::function<void()> handler) {
  std::lock_guard l(mu_);
  state_.AIVisible = static_cast<bool>(handler);
  on_stop_ai_ = std::move(handler);
  queueLocked();
}

void Shell::SetAIActive(bool active) {
  std::lock_guard l(mu_);
  state_.AIActive = active;
  queueLocked();
}

void Shell::queueLocked() { pending_.Put(state_); }

void Shell::go(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (!tasks_) return;
  tasks_->Go([fn = std::move(fn)](const base::Context&) -> base::Error {
    base::IgnoreError(base::CatchPanicVoid(fn), "an action's failure has nobody to go to");
    return {};
  });
}

base::Result<std::shared_ptr<webview::Window>> Shell::newWindow(const WindowSpec& spec) {
  webview::WindowOptions opts;
  opts.name = spec.Name;
  opts.title = kProductName;
  opts.url = "/" + spec.Page;
  opts.width = spec.Width;
  opts.height = spec.Height;
  opts.min_width = spec.MinWidth;
  opts.min_height = spec.MinHeight;
  opts.frameless = spec.Frameless;
  opts.disable_context_menu = true;
  webview::App* app;
  bool quits;
  {
    std::lock_guard l(mu_);
    app = app_;
    quits = quit_on_main_close_ && spec.Name == "main";
  }
  auto w = app->NewWindow(opts);
  if (!w.has_value()) return base::Fail(w.error());
  std::weak_ptr<webview::Window> weak = *w;
  (*w)->SetClosingHook(
      [this, weak, name = spec.Name, quits] { return closing(weak, name, quits); });
  return w;
}

bool Shell::closing(const std::weak_ptr<webview::Window>& weak, const std::string& name,
                    bool quits) {
  if (quitting_.load()) return false;
  auto w = weak.lock();
  if (!w) return false;
  bool host;
  {
    std::lock_guard l(mu_);
    host = tray_ != nullptr && tray_->HostAvailable();
  }
  if (!quits && name == "main" && !host) {
    // Hidden with no tray icon to bring it back, it would be lost to the user.
    w->Minimise();
  } else {
    w->Hide();
  }
  if (quits) {
    go([this] {
      webview::App* app;
      {
        std::lock_guard l(mu_);
        app = app_;
      }
      app->Quit();
    });
  }
  return true;
}

void Shell::buildTray() {
  tray::Options opts;
  opts.id = "kestrova";
  opts.title = kProductName;
  opts.icon_name = kTrayIconName;
  opts.activate_item = kItemShow;
  opts.menu = {
      {.id = kItemStatus, .label = kEllipsis, .enabled = false},
      {.id = kItemSeparator, .kind = tray::ItemKind::kSeparator},
      {.id = kItemShow, .label = kEllipsis},
      {.id = kItemPause, .kind = tray::ItemKind::kCheck, .label = kEllipsis},
      {.id = kItemStopAI, .label = kEllipsis, .enabled = false, .visible = false},
      {.id = kItemQuit, .label = kEllipsis},
  };
  tray::Handlers handlers;
  handlers.on_item = [this](const std::string& id) { onItem(id); };
  webview::App* app;
  {
    std::lock_guard l(mu_);
    app = app_;
  }
  auto t = tray_factory_(std::move(opts), std::move(handlers), *app);
  if (!t.has_value()) {
    log_.Warn("no tray icon", {{"err", t.error()}});
    return;
  }
  std::lock_guard l(mu_);
  tray_ = std::move(*t);
}

void Shell::onItem(const std::string& id) {
  if (id == kItemShow) {
    go([this] { ShowMain(); });
  } else if (id == kItemPause) {
    go([this] { togglePause(); });
  } else if (id == kItemStopAI) {
    go([this] { stopAI(); });
  } else if (id == kItemQuit) {
    go([this] {
      webview::App* app;
      {
        std::lock_guard l(mu_);
        app = app_;
      }
      app->Quit();
    });
  }
}

void Shell::togglePause() {
  std::function<void(bool)> handler;
  bool paused;
  {
    std::lock_guard l(mu_);
    handler = on_pause_;
    paused = state_.Paused;
  }
  if (handler) handler(!paused);
}

void Shell::stopAI() {
  std::function<void()> handler;
  {
    std::lock_guard l(mu_);
    handler = on_stop_ai_;
  }
  if (handler) handler();
}

void Shell::apply(const internal::trayState& s) {
  auto text = [&](const std::string& key) -> std::string {
    auto it = s.Labels.find(key);
    return it == s.Labels.end() ? std::string() : it->second;
  };
  auto shown = [](const std::string& t) { return t.empty() ? kEllipsis : t; };
  tray::Tray* t;
  webview::App* app;
  {
    std::lock_guard l(mu_);
    t = tray_.get();
    app = app_;
  }
  if (t != nullptr) {
    const std::string status = text("status." + s.Code);
    t->Update({.id = kItemStatus,
               .label = status.empty() ? kEllipsis : kStatusPrefix + status,
               .enabled = false});
    t->Update({.id = kItemShow, .label = shown(text("show"))});
    t->Update({.id = kItemPause,
               .kind = tray::ItemKind::kCheck,
               .label = shown(text("pause")),
               .checked = s.Paused});
    t->Update({.id = kItemStopAI,
               .label = shown(text("stop_ai")),
               .enabled = s.AIActive,
               .visible = s.AIVisible});
    t->Update({.id = kItemQuit, .label = shown(text("quit"))});
  }
  if (!s.Code.empty() && s.Code != emitted_) {
    emitted_ = s.Code;
    base::JSONWriter w;
    w.BeginObject().Key("code").String(s.Code).EndObject();
    app->Emit("app:status", w.str());
  }
}

}  // namespace kestrova::app
