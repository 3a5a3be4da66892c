#include "platform/webview/gtk_app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/webview/chromium_window.h"
#include "platform/webview/core.h"
#include "platform/webview/devswitch.h"
#include "platform/webview/message.h"

namespace kestrova::webview {
namespace {

// How long Focus waits for the window system to report the focus.
constexpr auto kFocusWait = std::chrono::milliseconds(1000);

class GtkWin;

}  // namespace

struct GtkApp::Impl {
  GtkConfig cfg;
  AssetHandler handler;
  base::Context ctx;
  std::thread::id ui_thread;
  WebKitWebContext* web = nullptr;
  std::unique_ptr<Core> core;
  std::optional<base::Context::Registration> ctx_reg;

  std::mutex mu;
  std::deque<std::packaged_task<void()>> posted;
  bool idle_scheduled = false;
  bool stopped = false;
  std::vector<std::function<void()>> on_shutdown;
  bool quitting = false;
  bool loop_running = false;
  uint64_t next_id = 1;
  // Set when the connection to the display broke under this application.
  std::atomic<bool> display_lost{false};
  // UI thread only.
  std::map<uint64_t, std::shared_ptr<GtkWin>> windows;

  // Chromium's windows, started with the first of them. Their window handles may outlive the
  // application, so their events reach the UI loop through a link the application cuts.
  struct Link {
    std::mutex mu;
    Impl* impl = nullptr;
  };
  std::shared_ptr<Link> link = std::make_shared<Link>();
  bool dev_chromium = false;
  std::mutex chromium_mu;
  std::shared_ptr<ChromiumHost> chromium;
  bool chromium_ended = false;
  base::Result<std::shared_ptr<ChromiumHost>> Chromium();
  void EndChromium();

  bool OnUI() const { return std::this_thread::get_id() == ui_thread; }
  void Post(std::function<void()> fn);
  // Runs fn on the UI thread and waits for it; false when the loop has ended.
  bool Sync(const std::function<void()>& fn);
  static gboolean RunPosted(gpointer self);
  void BeginShutdown();
  void DestroyWindows();
  // Ends the loop, from any thread, once the connection to the display broke.
  void EndOnLostDisplay();
};

namespace {

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp::Impl* app, uint64_t id, WindowOptions opts)
      : app_(app), id_(id), opts_(std::move(opts)) {}

  // UI thread.
  void Create();
  void Destroyed();
  void DestroyNow() {
    if (win_ != nullptr) {
      gtk_widget_destroy(win_);
    } else {
      app_->windows.erase(id_);
    }
  }

  // UI thread: the page's view once it has loaded, else null.
  WebKitWebView* LoadedView() const { return loaded_ ? view_ : nullptr; }
  const std::string& Name() const override { return opts_.name; }
  uint64_t NativeHandle() const override { return xid_.load(); }
  void Show() override {
    Ui([](GtkWin& w) {
      gtk_widget_show_all(w.win_);
      gtk_window_present(GTK_WINDOW(w.win_));
    });
  }
  void Hide() override {
    Ui([](GtkWin& w) { gtk_widget_hide(w.win_); });
  }
  void Restore() override {
    Ui([](GtkWin& w) {
      gtk_window_deiconify(GTK_WINDOW(w.win_));
      gtk_window_unmaximize(GTK_WINDOW(w.win_));
      gtk_widget_show_all(w.win_);
    });
  }
  bool Focus() override;
  void Minimise() override {
    Ui([](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.win_)); });
  }
  void Maximise() override {
    Ui([](GtkWin& w) { gtk_window_maximize(GTK_WINDOW(w.win_)); });
  }
  void Close() override {
    Ui([](GtkWin& w) {
      if (!w.KeepOpen()) gtk_widget_destroy(w.win_);
    });
  }
  // Waits until the display has the new bounds: the window guard measures the window through
  // a connection of its own right after, and would register it where it was.
  void SetBounds(Rect r) override {
    UiSync([r](GtkWin& w) {
      int scale = std::max(1, gtk_widget_get_scale_factor(w.win_));
      gtk_window_move(GTK_WINDOW(w.win_), r.x / scale, r.y / scale);
      if (!w.opts_.resizable)
        gtk_widget_set_size_request(w.win_, r.width / scale, r.height / scale);
      gtk_window_resize(GTK_WINDOW(w.win_), std::max(1, r.width / scale),
                        std::max(1, r.height / scale));
      // The toolkit keeps the bounds of a window that is not mapped until it maps it; the
      // native window is placed now, so that whoever measures it before it appears (the
      // window guard) finds it where it will appear.
      GdkWindow* gdk = gtk_widget_get_window(w.win_);
      if (gdk != nullptr && !gtk_widget_get_mapped(w.win_)) {
        gdk_window_move_resize(gdk, r.x / scale, r.y / scale, std::max(1, r.width / scale),
                               std::max(1, r.height / scale));
        gdk_display_sync(gdk_window_get_display(gdk));
      }
    });
  }
  Rect Bounds() const override;
  void SetUrgent(bool urgent) override {
    Ui([urgent](GtkWin& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.win_), urgent); });
  }
  void Beep() override {
    Ui([](GtkWin& w) { gtk_widget_error_bell(w.win_); });
  }
  bool Visible() const override { return visible_.load(); }
  bool Closed() const override { return closed_.load(); }
  // X11 offers no way to keep one window out of another client's capture.
  bool ContentProtected() const override { return false; }
  void SetClosingHook(std::function<bool()> keep_open) override {
    std::lock_guard lock(mu_);
    closing_ = std::move(keep_open);
  }
  int Subscribe(std::function<void(WindowEvent)> fn) override {
    std::lock_guard lock(mu_);
    int id = next_sub_++;
    subs_.emplace(id, std::move(fn));
    return id;
  }
  void Unsubscribe(int id) override {
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }
  void Emit(std::string_view event, std::string_view payload_json) override {
    std::string script = EventScript(event, payload_json);
    Ui([script = std::move(script)](GtkWin& w) { w.RunScript(script); });
  }

 private:
  // Runs fn on the UI thread while the window exists.
  void Ui(std::function<void(GtkWin&)> fn) {
    auto self = shared_from_this();
    app_->Post([self, fn = std::move(fn)] {
      if (self->win_ != nullptr) fn(*self);
    });
  }
  // The same, returning once it has run (or the loop has ended).
  void UiSync(const std::function<void(GtkWin&)>& fn) {
    auto self = shared_from_this();
    app_->Sync([&] {
      if (self->win_ != nullptr) fn(*self);
    });
  }
  void RunScript(const std::string& script) {
    if (!loaded_) {
      // Events sent before the page has loaded wait for it rather than vanish.
      pending_scripts_.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool KeepOpen() {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mu_);
      hook = closing_;
    }
    if (!hook) return false;
    try {
      return hook();
    } catch (...) {
      return false;
    }
  }
  void Fire(WindowEvent e) {
    std::vector<std::function<void(WindowEvent)>> subs;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, fn] : subs_) subs.push_back(fn);
    }
    for (const auto& fn : subs) {
      try {
        fn(e);
      } catch (...) {
        // A failing listener must not stop the others or the UI loop.
      }
    }
  }
  // What the page asks of its own window: the title bar's buttons act as the window system's
  // own would (the close goes through the closing hook like any other).
  void PageOp(WindowOp op) {
    switch (op) {
      case WindowOp::kDrag:
        Drag();
        break;
      case WindowOp::kMinimise:
        Minimise();
        break;
      case WindowOp::kToggleMaximise:
        Ui([](GtkWin& w) {
          if (w.maximised_) {
            gtk_window_unmaximize(GTK_WINDOW(w.win_));
          } else {
            gtk_window_maximize(GTK_WINDOW(w.win_));
          }
        });
        break;
      case WindowOp::kClose:
        Close();
        break;
    }
  }
  void Drag() {
    Ui([](GtkWin& w) {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.win_));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.win_), 1, x, y, GDK_CURRENT_TIME);
    });
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    return static_cast<GtkWin*>(p)->KeepOpen() ? TRUE : FALSE;
  }
  static void OnDestroy(GtkWidget*, gpointer p) { static_cast<GtkWin*>(p)->Destroyed(); }
  static void OnRealize(GtkWidget* widget, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) w->xid_ = GDK_WINDOW_XID(gw);
    if (gw != nullptr && w->opts_.no_window_buttons) {
      int fns = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
      if (w->opts_.resizable) fns |= GDK_FUNC_RESIZE;
      gdk_window_set_functions(gw, static_cast<GdkWMFunction>(fns));
    }
  }
  static void OnShow(GtkWidget*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    w->visible_ = true;
    w->Fire(WindowEvent::kShown);
  }
  static void OnHide(GtkWidget*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    w->visible_ = false;
    w->Fire(WindowEvent::kHidden);
  }
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    {
      std::lock_guard lock(w->mu_);
      w->focused_ = true;
    }
    w->focus_cv_.notify_all();
    w->Fire(WindowEvent::kFocused);
    w->TellPageFocus();
    return FALSE;
  }
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    {
      std::lock_guard lock(w->mu_);
      w->focused_ = false;
    }
    w->Fire(WindowEvent::kFocusLost);
    w->TellPageFocus();
    return FALSE;
  }
  static gboolean OnState(GtkWidget*, GdkEventWindowState* ev, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if ((ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
      w->maximised_ = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      w->TellPageState();
    }
    if ((ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
        (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      w->Fire(WindowEvent::kMinimised);
    }
    return FALSE;
  }
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer p) {
    return static_cast<GtkWin*>(p)->opts_.disable_context_menu ? TRUE : FALSE;
  }
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      std::string_view uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
      std::string prefix = std::string(kOrigin) + "/";
      if (!uri.starts_with(prefix)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  static void OnLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (ev == WEBKIT_LOAD_STARTED) w->loaded_ = false;
    if (ev != WEBKIT_LOAD_FINISHED) return;
    w->loaded_ = true;
    // Each document starts without the window's focus and maximised state.
    w->TellPageFocus();
    w->TellPageState();
    auto scripts = std::move(w->pending_scripts_);
    w->pending_scripts_.clear();
    for (const auto& s : scripts) w->RunScript(s);
  }
  // UI thread: sets the window's focus state on the loaded page's root element. Only the
  // latest state matters, so nothing is queued for a page still loading: its load sets it.
  void TellPageFocus() {
    if (!loaded_ || view_ == nullptr) return;
    bool focused = false;
    {
      std::lock_guard lock(mu_);
      focused = focused_;
    }
    std::string script = "document.documentElement.setAttribute(\"" +
                         std::string(kWindowFocusAttribute) + "\", \"" + (focused ? "in" : "out") +
                         "\");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // UI thread: sets whether the window is maximised on the loaded page's root element, like
  // TellPageFocus.
  void TellPageState() {
    if (!loaded_ || view_ == nullptr) return;
    std::string script = "document.documentElement.setAttribute(\"" +
                         std::string(kWindowStateAttribute) + "\", \"" +
                         (maximised_ ? "maximised" : "normal") + "\");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* jsc = jsc_value_get_context(value);
    g_object_ref(jsc);
    auto self = w->shared_from_this();
    GtkApp::Impl* app = w->app_;
    auto finish = [app, reply, jsc](std::string answer) {
      // The reply must be given on the UI thread; after shut-down it is only released.
      auto give = [reply, jsc, answer = std::move(answer)] {
        JSCValue* v = jsc_value_new_string(jsc, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsc);
      };
      app->Post(std::move(give));
    };
    app->core->Handle(w->id_, w->opts_.name, text, std::move(finish),
                      [self](WindowOp op) { self->PageOp(op); });
    return TRUE;
  }

  GtkApp::Impl* const app_;
  const uint64_t id_;
  const WindowOptions opts_;
  // UI thread only.
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  bool maximised_ = false;
  std::vector<std::string> pending_scripts_;

  std::atomic<uint64_t> xid_{0};
  std::atomic<bool> visible_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::condition_variable focus_cv_;
  bool focused_ = false;
  std::function<bool()> closing_;
  int next_sub_ = 1;
  std::map<int, std::function<void(WindowEvent)>> subs_;
};

void GtkWin::Create() {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win_);
  gtk_window_set_title(gw, opts_.title.c_str());
  gtk_window_set_default_size(gw, opts_.width, opts_.height);
  gtk_window_set_decorated(gw, !opts_.frameless);
  gtk_window_set_resizable(gw, opts_.resizable);
  if (!opts_.resizable) gtk_widget_set_size_request(win_, opts_.width, opts_.height);
  gtk_window_set_keep_above(gw, opts_.always_on_top);
  if (opts_.no_window_buttons) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (opts_.min_width > 0 || opts_.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = opts_.min_width;
    geo.min_height = opts_.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kWebKitHandler.data(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + std::string(kWebKitHandler);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(OnMessage), this);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->web,
                                       "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoad), this);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));

  g_signal_connect(win_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(win_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(win_, "realize", G_CALLBACK(OnRealize), this);
  g_signal_connect(win_, "show", G_CALLBACK(OnShow), this);
  g_signal_connect(win_, "hide", G_CALLBACK(OnHide), this);
  g_signal_connect(win_, "focus-in-event", G_CALLBACK(OnFocusIn), this);
  g_signal_connect(win_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(OnState), this);

  std::string url = opts_.url.empty() || opts_.url[0] != '/' ? "/" + opts_.url : opts_.url;
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + url).c_str());
  gtk_widget_realize(win_);
  gtk_widget_show(GTK_WIDGET(view_));
  if (!opts_.hidden) gtk_widget_show_all(win_);
}

void GtkWin::Destroyed() {
  win_ = nullptr;
  view_ = nullptr;
  xid_ = 0;
  visible_ = false;
  closed_ = true;
  focus_cv_.notify_all();
  app_->core->RemoveWindow(id_);
  Fire(WindowEvent::kClosed);
  auto keep = shared_from_this();
  app_->windows.erase(id_);
}

bool GtkWin::Focus() {
  if (closed_) return false;
  Ui([](GtkWin& w) {
    if (gtk_widget_get_visible(w.win_))
      gtk_window_present_with_time(GTK_WINDOW(w.win_), GDK_CURRENT_TIME);
  });
  auto deadline = std::chrono::steady_clock::now() + kFocusWait;
  if (app_->OnUI()) {
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (focused_) return true;
      }
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    return focused_;
  }
  std::unique_lock lock(mu_);
  focus_cv_.wait_until(lock, deadline, [&] { return focused_ || closed_.load(); });
  return focused_;
}

Rect GtkWin::Bounds() const {
  Rect r;
  auto self = std::const_pointer_cast<GtkWin>(shared_from_this());
  app_->Sync([&] {
    if (self->win_ == nullptr) return;
    int scale = std::max(1, gtk_widget_get_scale_factor(self->win_));
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(self->win_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(self->win_), &w, &h);
    r = Rect{x * scale, y * scale, w * scale, h * scale};
  });
  return r;
}

void OnScheme(WebKitURISchemeRequest* request, gpointer p) {
  auto* app = static_cast<GtkApp::Impl*>(p);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(kOrigin) + "/";
  if (!uri.starts_with(prefix)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string_view rest = uri.substr(prefix.size() - 1);
  AssetRequest req;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    req.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  req.path = std::string(rest);
  AssetResponse resp;
  try {
    resp = app->handler(req);
  } catch (...) {
    resp = AssetResponse{};
    resp.status = 500;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = "internal error";
  }
  if (resp.content_type.empty()) resp.content_type = std::string(ContentTypeFor(req.path));
  auto* body = new std::string(std::move(resp.body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "kestrova-body", body,
                         [](gpointer b) { delete static_cast<std::string*>(b); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The engine ignores the response's content type once headers are given.
  resp.SetHeader("Content-Type", resp.content_type);
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  if (resp.Header("Cache-Control") == nullptr) resp.SetHeader("Cache-Control", "no-store");
  for (const auto& [name, value] : resp.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

base::Result<std::shared_ptr<ChromiumHost>> GtkApp::Impl::Chromium() {
  std::lock_guard lock(chromium_mu);
  if (chromium_ended) return base::Fail(ErrClosed);
  if (chromium) return chromium;
  ChromiumConfig c;
  c.data_dir = cfg.data_dir;
  c.assets = handler;
  c.executable = cfg.chromium_executable;
  c.debugging = dev_chromium;
  c.dispatch = [link = link](std::function<void()> fn) {
    std::lock_guard lock(link->mu);
    if (link->impl != nullptr) link->impl->Post(std::move(fn));
  };
  auto host = ChromiumHost::Start(*core, std::move(c));
  if (!host) return base::Fail(host.error());
  chromium = std::move(*host);
  return chromium;
}

void GtkApp::Impl::EndChromium() {
  std::shared_ptr<ChromiumHost> host;
  {
    std::lock_guard lock(chromium_mu);
    chromium_ended = true;
    host = std::move(chromium);
  }
  // Ends every browser; outside the lock, since their exits report through the host.
}

void GtkApp::Impl::Post(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (stopped) return;
  posted.emplace_back(std::move(fn));
  if (!idle_scheduled) {
    idle_scheduled = true;
    g_idle_add(&Impl::RunPosted, this);
  }
}

gboolean GtkApp::Impl::RunPosted(gpointer p) {
  auto* self = static_cast<Impl*>(p);
  std::deque<std::packaged_task<void()>> tasks;
  {
    std::lock_guard lock(self->mu);
    tasks.swap(self->posted);
    self->idle_scheduled = false;
  }
  for (auto& t : tasks) {
    try {
      t();
    } catch (...) {
      // Exceptions are stored in the task's future.
    }
  }
  return G_SOURCE_REMOVE;
}

bool GtkApp::Impl::Sync(const std::function<void()>& fn) {
  if (OnUI()) {
    fn();
    return true;
  }
  std::packaged_task<void()> task(fn);
  auto fut = task.get_future();
  {
    std::lock_guard lock(mu);
    if (stopped) return false;
    posted.push_back(std::move(task));
    if (!idle_scheduled) {
      idle_scheduled = true;
      g_idle_add(&Impl::RunPosted, this);
    }
  }
  try {
    fut.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void GtkApp::Impl::BeginShutdown() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu);
    if (quitting) return;
    quitting = true;
    fns.swap(on_shutdown);
  }
  for (const auto& fn : fns) {
    try {
      fn();
    } catch (...) {
      // Every shutdown callback runs.
    }
  }
}

namespace {

// The toolkit's connection to the display lives as long as the process, and so does what its
// exit handler reads.
struct ToolkitDisplay {
  std::mutex mu;
  bool watched = false;
  bool lost = false;
  // The application whose loop runs.
  GtkApp::Impl* running = nullptr;
};

ToolkitDisplay& TheToolkitDisplay() {
  static auto* d = new ToolkitDisplay();  // never destroyed: a connection may break at exit
  return *d;
}

// Xlib calls the process-wide I/O error handler for a connection that broke, on whichever
// thread noticed, and then that connection's own exit handler. The toolkit's handler and Xlib's
// default exit handler both end the process right there while the other threads go on, so the
// exit handlers (the crypto library's clean-up among them) run under them. This one returns and
// leaves it to each connection's exit handler: the toolkit's ends the loop (below), the display
// package's mark their connections lost.
int ReturnOnIOError(::Display*) { return 0; }

// The loop ends on its own thread and its owner ends the program in order; Xlib treats the
// connection as dead from here on. Xlib locks the connection for the exit it expects, for the
// thread that noticed; given back, closing it later (the graphics library's clean-up at exit)
// on another thread does not wait forever.
void OnToolkitDisplayLost(::Display* dpy, void*) {
  XUnlockDisplay(dpy);
  ToolkitDisplay& d = TheToolkitDisplay();
  std::lock_guard lock(d.mu);
  d.lost = true;
  if (d.running != nullptr) d.running->EndOnLostDisplay();
}

// Whether the toolkit's display can be used: false once its connection is known broken. The
// server may have gone since the toolkit opened it (the toolkit opens it once per process), so
// every application checks with a round trip.
bool WatchToolkitDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  ::Display* xdpy = gdk_x11_display_get_xdisplay(display);
  ToolkitDisplay& d = TheToolkitDisplay();
  {
    std::lock_guard lock(d.mu);
    if (!d.watched) {
      d.watched = true;
      XSetIOErrorExitHandler(xdpy, OnToolkitDisplayLost, nullptr);
    }
  }
  // Again for every application: the toolkit installs its own handler whenever it starts,
  // which may be after the last one.
  XSetIOErrorHandler(ReturnOnIOError);
  XSync(xdpy, False);
  std::lock_guard lock(d.mu);
  return !d.lost;
}

}  // namespace

void GtkApp::Impl::EndOnLostDisplay() {
  display_lost = true;
  Post([] { gtk_main_quit(); });
}

GtkApp::GtkApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<GtkApp>> GtkApp::New(GtkConfig cfg, const base::Context& ctx) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail(ErrNoDisplay);
  if (!WatchToolkitDisplay()) {
    return base::Fail(base::Errorf("%w: the connection to it broke", ErrNoDisplay));
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->ui_thread = std::this_thread::get_id();
  std::unique_ptr<PageStore> store;
  if (!cfg.data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.data_dir, ec);
    if (ec) {
      return base::Fail(
          base::Errorf("webview: create %s: %s", cfg.data_dir.string(), ec.message()));
    }
    std::filesystem::permissions(cfg.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    auto opened = PageStore::Open(cfg.data_dir / "pagestore.json");
    if (!opened) return base::Fail(opened.error());
    store = std::move(*opened);
  }
  impl->core = std::make_unique<Core>(std::move(store), ctx);
  AssetHandler handler = cfg.assets ? cfg.assets : EmbeddedAssets({});
  for (auto it = cfg.middleware.rbegin(); it != cfg.middleware.rend(); ++it)
    handler = (*it)(handler);
  impl->handler = std::move(handler);
  impl->cfg = std::move(cfg);
  impl->dev_chromium = DevChromiumAllowed(impl->cfg.dev_chromium);
  impl->link->impl = impl.get();

  // Nothing of the pages is kept on disk by the engine: their storage is ours.
  impl->web = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(impl->web, impl->cfg.sandbox);
  webkit_web_context_register_uri_scheme(impl->web, kScheme.data(), OnScheme, impl.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme.data());
  return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

GtkApp::~GtkApp() {
  impl_->ctx_reg.reset();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    impl_->posted.clear();
  }
  impl_->core->Close();
  impl_->EndChromium();
  {
    std::lock_guard lock(impl_->link->mu);
    impl_->link->impl = nullptr;
  }
  // Windows left when Run never ran go with the application.
  if (impl_->OnUI()) impl_->DestroyWindows();
  if (impl_->web != nullptr) g_object_unref(impl_->web);
}

void GtkApp::Run() {
  Impl* impl = impl_.get();
  impl->ctx_reg.emplace(impl->ctx.OnDone([impl] { impl->Post([] { gtk_main_quit(); }); }));
  {
    std::lock_guard lock(impl->mu);
    impl->loop_running = true;
  }
  ToolkitDisplay& display = TheToolkitDisplay();
  bool lost = false;
  {
    std::lock_guard lock(display.mu);
    lost = display.lost;
    if (!lost) display.running = impl;
  }
  if (lost) {
    impl->display_lost = true;
  } else {
    gtk_main();
  }
  {
    std::lock_guard lock(display.mu);
    if (display.running == impl) display.running = nullptr;
  }
  impl->BeginShutdown();
  {
    std::lock_guard lock(impl->mu);
    impl->loop_running = false;
    impl->stopped = true;
    impl->posted.clear();
  }
  impl->core->Close();
  impl->EndChromium();
  impl->DestroyWindows();
}

bool GtkApp::DisplayLost() const { return impl_->display_lost.load(); }

void GtkApp::Impl::DestroyWindows() {
  // Destroying the windows runs their close events on this thread.
  while (!windows.empty()) {
    auto w = windows.begin()->second;
    w->DestroyNow();
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool GtkApp::OpensInChromium(std::string_view path_query) const {
  if (impl_->dev_chromium) return true;
  std::string_view path = path_query.substr(0, path_query.find_first_of("?#"));
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return std::find(impl_->cfg.chromium_pages.begin(), impl_->cfg.chromium_pages.end(), p) !=
         impl_->cfg.chromium_pages.end();
}

base::Result<uint16_t> GtkApp::DebuggingPort(const Window& w, const base::Context& ctx) {
  if (!impl_->dev_chromium)
    return base::Fail(base::Errorf("webview: the development switch is off"));
  std::shared_ptr<ChromiumHost> host;
  {
    std::lock_guard lock(impl_->chromium_mu);
    host = impl_->chromium;
  }
  if (host == nullptr)
    return base::Fail(base::Errorf("webview: %s: not a Chromium window", w.Name()));
  return host->DebuggingPort(w, ctx);
}

base::Result<std::shared_ptr<Window>> GtkApp::NewWindow(const WindowOptions& opts) {
  std::shared_ptr<GtkWin> win;
  uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || impl_->quitting) return base::Fail(ErrClosed);
    id = impl_->next_id++;
  }
  if (OpensInChromium(opts.url)) {
    auto host = impl_->Chromium();
    if (!host) return base::Fail(host.error());
    return (*host)->NewWindow(opts);
  }
  win = std::make_shared<GtkWin>(impl_.get(), id, opts);
  bool ran = impl_->Sync([&] {
    impl_->windows[id] = win;
    win->Create();
    impl_->core->AddWindow(id, win);
  });
  if (!ran) return base::Fail(ErrClosed);
  return std::shared_ptr<Window>(win);
}

namespace {

struct Evaluation {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::string> out = base::Fail(base::Errorf("webview: evaluation did not run"));

  void Finish(base::Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      out = std::move(r);
    }
    cv.notify_all();
  }
  static void OnDone(GObject* src, GAsyncResult* res, gpointer p) {
    std::unique_ptr<std::shared_ptr<Evaluation>> self(static_cast<std::shared_ptr<Evaluation>*>(p));
    GError* err = nullptr;
    JSCValue* v =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (v == nullptr) {
      (*self)->Finish(base::Fail(
          base::Errorf("webview: script failed: %s", err != nullptr ? err->message : "no result")));
      if (err != nullptr) g_error_free(err);
      return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(v)) {
      gchar* j = jsc_value_to_json(v, 0);
      if (j != nullptr) json = j;
      g_free(j);
    }
    g_object_unref(v);
    (*self)->Finish(std::move(json));
  }
};

}  // namespace

base::Result<std::string> GtkApp::Evaluate(const Window& w, std::string_view script,
                                           const base::Context& ctx) {
  const auto* win = dynamic_cast<const GtkWin*>(&w);
  if (win == nullptr)
    return base::Fail(base::Errorf("webview: %s: not a page-engine window", w.Name()));
  auto ev = std::make_shared<Evaluation>();
  std::string body(script);
  const bool ran = impl_->Sync([&ev, &body, win, impl = impl_.get()] {
    // The window may have gone since the call was posted: look it up among the live ones.
    WebKitWebView* view = nullptr;
    for (const auto& [id, live] : impl->windows) {
      if (live.get() == win) view = live->LoadedView();
    }
    if (view == nullptr) {
      ev->Finish(base::Fail(base::Errorf("webview: the window is closed or its page not loaded")));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        &Evaluation::OnDone, new std::shared_ptr<Evaluation>(ev));
  });
  if (!ran) return base::Fail(ErrClosed);
  std::unique_lock lock(ev->mu);
  while (!ev->done) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    ev->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(ev->out);
}

base::Error GtkApp::Bind(Service service) { return impl_->core->Bind(std::move(service)); }

void GtkApp::Emit(std::string_view event, std::string_view payload_json) {
  impl_->core->Emit(event, payload_json);
}

base::Result<Rect> GtkApp::WorkArea() {
  base::Result<Rect> out = base::Fail(ErrClosed);
  impl_->Sync([&] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr && monitor == nullptr; l = l->next) {
      GtkWindow* gw = GTK_WINDOW(l->data);
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(gw));
      if (g != nullptr && gtk_window_is_active(gw))
        monitor = gdk_display_get_monitor_at_window(display, g);
    }
    g_list_free(tops);
    if (monitor == nullptr) {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer != nullptr) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
      }
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
      out = base::Fail(base::Errorf("webview: no monitor"));
      return;
    }
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    out = Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
  });
  return out;
}

void GtkApp::OnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

void GtkApp::Quit() {
  impl_->Post([impl = impl_.get()] {
    impl->BeginShutdown();
    gtk_main_quit();
  });
}

void GtkApp::Dispatch(std::function<void()> fn) {
  if (impl_->OnUI()) {
    fn();
    return;
  }
  impl_->Post(std::move(fn));
}

Core& GtkApp::core() { return *impl_->core; }

}  // namespace kestrova::webview
