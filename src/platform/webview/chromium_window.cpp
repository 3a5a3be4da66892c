#include "platform/webview/chromium_window.h"

#include <unistd.h>

#include <vector>

#include "base/format.h"
#include "platform/webview/chromium_x11.h"

namespace kestrova::webview {

std::string WithFrameNotice(std::string_view path_query) {
  std::string out(path_query.substr(0, path_query.find('#')));
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += std::string(kFrameParam) + "=" + std::string(kFrameBrowser);
  return out;
}

class ChromiumHost::BrowserWindow final : public Window,
                                          public std::enable_shared_from_this<BrowserWindow> {
 public:
  BrowserWindow(uint64_t id, WindowOptions opts, Core& core, std::shared_ptr<WsBridge> bridge,
                std::function<void(std::function<void()>)> dispatch)
      : id_(id),
        opts_(std::move(opts)),
        core_(core),
        bridge_(std::move(bridge)),
        dispatch_(std::move(dispatch)) {}

  // Dropping the handle leaves the browser open; the host ends it when it goes.
  ~BrowserWindow() override {
    // First, while everything its events touch is still whole.
    tracker_.reset();
    // A closed window has left the bridge and the core already; a handle kept after its host
    // (and maybe the core) went is always closed, since the host ends every browser.
    if (!closed_) {
      bridge_->RemoveWindow(id_);
      core_.RemoveWindow(id_);
    }
  }

  const std::string& Name() const override { return opts_.name; }
  uint64_t NativeHandle() const override { return tracker_ ? tracker_->Window() : 0; }
  void Show() override { Ask(X11Tracker::Op::kShow); }
  // An app window has no hidden state of its own; the window manager keeps it.
  void Hide() override { Ask(X11Tracker::Op::kMinimise); }
  void Restore() override { Ask(X11Tracker::Op::kShow); }
  // Asks for the focus; the answer arrives later as kFocused, so this tells only whether the
  // window had it already.
  bool Focus() override {
    Ask(X11Tracker::Op::kFocus);
    return focused_.load();
  }
  void Minimise() override { Ask(X11Tracker::Op::kMinimise); }
  void Maximise() override { Ask(X11Tracker::Op::kToggleMaximise); }
  void Close() override {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook && hook()) return;
    Ask(X11Tracker::Op::kClose);
    if (auto p = process_.lock()) p->Terminate();
  }
  void SetBounds(Rect) override {}
  Rect Bounds() const override { return {}; }
  void SetUrgent(bool) override {}
  void Beep() override {}
  bool Visible() const override { return !Closed() && visible_.load(); }
  bool Closed() const override { return closed_.load(); }
  bool ContentProtected() const override { return false; }
  void SetClosingHook(std::function<bool()> keep_open) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(keep_open);
  }
  int Subscribe(std::function<void(WindowEvent)> fn) override {
    std::lock_guard lock(mu_);
    subs_[next_sub_] = std::move(fn);
    return next_sub_++;
  }
  void Unsubscribe(int id) override {
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }
  void Emit(std::string_view event, std::string_view payload_json) override {
    bridge_->Emit(id_, event, payload_json);
  }

  void Ask(X11Tracker::Op op) {
    if (tracker_) tracker_->Request(op);
  }

  void OnWindowEvent(WindowEvent e) {
    if (e == WindowEvent::kFocused) focused_ = true;
    if (e == WindowEvent::kFocusLost) focused_ = false;
    if (e == WindowEvent::kShown) visible_ = true;
    if (e == WindowEvent::kHidden || e == WindowEvent::kMinimised) visible_ = false;
    Notify(e);
  }

  void Notify(WindowEvent e) {
    if (dispatch_) {
      // The subscribers are read where they run; the window may be gone by then.
      dispatch_([weak = weak_from_this(), e] {
        if (auto self = weak.lock()) self->NotifyHere(e);
      });
      return;
    }
    NotifyHere(e);
  }

  void NotifyHere(WindowEvent e) {
    std::vector<std::function<void(WindowEvent)>> subs;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, fn] : subs_) subs.push_back(fn);
    }
    for (const auto& fn : subs) {
      base::IgnoreError(base::CatchPanicVoid([&] { fn(e); }),
                        "a subscriber's failure does not change the window");
    }
  }

  // The browser's main process has ended: closed, once.
  void OnExit() {
    if (closed_.exchange(true)) return;
    bridge_->RemoveWindow(id_);
    core_.RemoveWindow(id_);
    visible_ = false;
    Notify(WindowEvent::kClosed);
  }

  const uint64_t id_;
  const WindowOptions opts_;
  Core& core_;
  // Shared: a window handle may outlive the host.
  const std::shared_ptr<WsBridge> bridge_;
  const std::function<void(std::function<void()>)> dispatch_;
  // The host owns the process: the last reference to a window may go on the process's own
  // watcher thread (in its exit hook), which cannot wait for itself.
  std::weak_ptr<ChromiumProcess> process_;
  // Set before the browser starts; its events arrive on the tracker's thread.
  std::unique_ptr<X11Tracker> tracker_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> visible_{false};
  std::mutex mu_;
  std::function<bool()> hook_;
  std::map<int, std::function<void(WindowEvent)>> subs_;
  int next_sub_ = 1;
};

ChromiumHost::ChromiumHost(Core& core, ChromiumConfig cfg)
    : core_(core),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : base::SystemClock()) {}

base::Result<std::unique_ptr<ChromiumHost>> ChromiumHost::Start(Core& core, ChromiumConfig cfg) {
  std::unique_ptr<ChromiumHost> h(new ChromiumHost(core, std::move(cfg)));
  BridgeOptions bopts;
  bopts.clock = &h->clock_;
  ChromiumHost* self = h.get();
  bopts.on_connect = [self](uint64_t id) {
    std::string name;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->names_.find(id);
      if (it != self->names_.end()) name = it->second;
    }
    if (self->cfg_.on_connect) self->cfg_.on_connect(name);
  };
  h->bridge_ = std::make_shared<WsBridge>(core, std::move(bopts));
  auto server = PageServer::Start(h->cfg_.assets, h->bridge_.get());
  if (!server) return base::Fail(server.error());
  h->server_ = std::move(*server);
  return h;
}

ChromiumHost::~ChromiumHost() {
  std::map<uint64_t, std::shared_ptr<ChromiumProcess>> procs;
  {
    std::lock_guard lock(mu_);
    procs.swap(procs_);
  }
  procs.clear();
  if (server_) server_->Close();
  if (bridge_) bridge_->Close();
}

base::Result<std::shared_ptr<Window>> ChromiumHost::NewWindow(const WindowOptions& opts) {
  const uint64_t id = next_id_.fetch_add(1);
  auto w = std::make_shared<BrowserWindow>(id, opts, core_, bridge_, cfg_.dispatch);
  {
    std::lock_guard lock(mu_);
    windows_[id] = w;
    names_[id] = opts.name;
  }
  core_.AddWindow(id, w);
  std::string secret = bridge_->AddWindow(id, opts.name);
  ChromiumLaunch launch;
  launch.executable = cfg_.executable;
  launch.data_dir = cfg_.data_dir;
  launch.url = server_->PageURL(WithFrameNotice(opts.url), secret);
  launch.window_class = "kestrova-" + std::to_string(getpid()) + "-" + std::to_string(id);
  launch.as_root = geteuid() == 0;
  launch.debugging = cfg_.debugging;
  launch.orphan_grace = cfg_.orphan_grace;
  std::weak_ptr<BrowserWindow> weak = w;
  if (access(cfg_.executable.c_str(), X_OK) != 0) {
    bridge_->RemoveWindow(id);
    core_.RemoveWindow(id);
    return base::Fail(base::Errorf("webview: %s: %w", cfg_.executable, ErrNoChromium));
  }
  // The tracker is made before the browser starts, so that it sees the window appear. The
  // window owns it and stops it first when it goes, so the plain pointer stays valid.
  BrowserWindow* raw = w.get();
  auto tracker =
      X11Tracker::Start("", launch.window_class, [raw](WindowEvent e) { raw->OnWindowEvent(e); });
  if (!tracker) {
    bridge_->RemoveWindow(id);
    core_.RemoveWindow(id);
    return base::Fail(tracker.error());
  }
  w->tracker_ = std::move(*tracker);
  auto process = ChromiumProcess::Start(
      launch,
      [weak] {
        if (auto s = weak.lock()) s->OnExit();
      },
      clock_);
  if (!process) {
    bridge_->RemoveWindow(id);
    core_.RemoveWindow(id);
    return base::Fail(process.error());
  }
  std::shared_ptr<ChromiumProcess> proc = std::move(*process);
  w->process_ = proc;
  std::vector<std::shared_ptr<ChromiumProcess>> ended;
  {
    std::lock_guard lock(mu_);
    procs_[id] = std::move(proc);
    // Processes that have ended are let go here, on the owner's thread.
    std::erase_if(procs_, [&](auto& e) {
      if (!e.second->Exited()) return false;
      ended.push_back(std::move(e.second));
      return true;
    });
    std::erase_if(windows_, [](const auto& e) { return e.second.expired(); });
  }
  return std::shared_ptr<Window>(w);
}

}  // namespace kestrova::webview

namespace kestrova::webview {

base::Result<uint16_t> ChromiumHost::DebuggingPort(const Window& w, const base::Context& ctx) {
  std::shared_ptr<ChromiumProcess> proc;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, weak] : windows_) {
      auto live = weak.lock();
      if (live.get() != &w) continue;
      auto it = procs_.find(id);
      if (it != procs_.end()) proc = it->second;
    }
  }
  if (!proc) return base::Fail(base::Errorf("webview: %s: not a window of this host", w.Name()));
  return proc->DebuggingPort(ctx);
}

}  // namespace kestrova::webview
