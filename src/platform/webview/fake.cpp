#include "platform/webview/fake.h"

#include "base/json.h"

namespace kestrova::webview {

FakeWindow::FakeWindow(FakeApp* app, uint64_t id, WindowOptions opts)
    : app_(app),
      id_(id),
      opts_(std::move(opts)),
      visible_(!opts_.hidden),
      bounds_{0, 0, opts_.width, opts_.height} {}

uint64_t FakeWindow::NativeHandle() const {
  std::lock_guard lock(mu_);
  return closed_ ? 0 : 0x400000 + id_;
}

void FakeWindow::Deliver(WindowEvent e) {
  std::vector<std::function<void(WindowEvent)>> subs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : subs_) subs.push_back(fn);
  }
  for (const auto& fn : subs) fn(e);
}

void FakeWindow::Fire(WindowEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    switch (e) {
      case WindowEvent::kShown:
        visible_ = true;
        break;
      case WindowEvent::kHidden:
        visible_ = false;
        focused_ = false;
        break;
      case WindowEvent::kMinimised:
        minimised_ = true;
        focused_ = false;
        break;
      case WindowEvent::kFocused:
        focused_ = true;
        break;
      case WindowEvent::kFocusLost:
        focused_ = false;
        break;
      case WindowEvent::kClosed:
        break;
    }
  }
  Deliver(e);
}

void FakeWindow::Show() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || visible_) return;
  }
  Fire(WindowEvent::kShown);
}

void FakeWindow::Hide() {
  bool was_focused;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !visible_) return;
    was_focused = focused_;
  }
  if (was_focused) Fire(WindowEvent::kFocusLost);
  Fire(WindowEvent::kHidden);
}

void FakeWindow::Restore() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    minimised_ = false;
    maximised_ = false;
  }
  Show();
}

bool FakeWindow::Focus() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !visible_ || minimised_ || !focusable_) return false;
    if (focused_) return true;
  }
  Fire(WindowEvent::kFocused);
  return true;
}

void FakeWindow::Minimise() {
  bool was_focused;
  {
    std::lock_guard lock(mu_);
    if (closed_ || minimised_) return;
    was_focused = focused_;
  }
  if (was_focused) Fire(WindowEvent::kFocusLost);
  Fire(WindowEvent::kMinimised);
}

void FakeWindow::Maximise() {
  std::lock_guard lock(mu_);
  if (!closed_) maximised_ = true;
}

void FakeWindow::Close() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    hook = closing_;
  }
  if (hook && hook()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    visible_ = false;
    focused_ = false;
  }
  app_->core_.RemoveWindow(id_);
  Deliver(WindowEvent::kClosed);
}

void FakeWindow::SetBounds(Rect r) {
  std::lock_guard lock(mu_);
  bounds_ = r;
}

Rect FakeWindow::Bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

void FakeWindow::SetUrgent(bool urgent) {
  std::lock_guard lock(mu_);
  urgent_ = urgent;
}

void FakeWindow::Beep() {
  std::lock_guard lock(mu_);
  ++beeps_;
}

bool FakeWindow::Visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

bool FakeWindow::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakeWindow::SetClosingHook(std::function<bool()> keep_open) {
  std::lock_guard lock(mu_);
  closing_ = std::move(keep_open);
}

int FakeWindow::Subscribe(std::function<void(WindowEvent)> fn) {
  std::lock_guard lock(mu_);
  int id = next_sub_++;
  subs_.emplace(id, std::move(fn));
  return id;
}

void FakeWindow::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

void FakeWindow::Emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  events_.emplace_back(std::string(event), std::string(payload_json));
}

std::future<std::string> FakeWindow::PageSendAsync(std::string_view json) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto fut = promise->get_future();
  auto self = shared_from_this();
  app_->core_.Handle(
      id_, opts_.name, json, [promise](std::string reply) { promise->set_value(std::move(reply)); },
      [self](WindowOp op) {
        switch (op) {
          case WindowOp::kDrag: {
            std::lock_guard lock(self->mu_);
            ++self->drags_;
            break;
          }
          case WindowOp::kMinimise:
            self->Minimise();
            break;
          case WindowOp::kToggleMaximise: {
            std::unique_lock lock(self->mu_);
            if (self->maximised_) {
              self->maximised_ = false;
              break;
            }
            lock.unlock();
            self->Maximise();
            break;
          }
          case WindowOp::kClose:
            self->Close();
            break;
        }
      });
  return fut;
}

std::string FakeWindow::PageSend(std::string_view json) { return PageSendAsync(json).get(); }

std::string FakeWindow::PageCall(std::string_view name, std::string_view args) {
  base::JSONWriter w;
  w.BeginObject().Key("t").String("call").Key("name").String(std::string(kModulePath) +
                                                             std::string(name));
  w.Key("args").Raw(args).EndObject();
  return PageSend(w.str());
}

std::vector<std::pair<std::string, std::string>> FakeWindow::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void FakeWindow::SetFocusable(bool focusable) {
  std::lock_guard lock(mu_);
  focusable_ = focusable;
}

bool FakeWindow::minimised() const {
  std::lock_guard lock(mu_);
  return minimised_;
}
bool FakeWindow::maximised() const {
  std::lock_guard lock(mu_);
  return maximised_;
}
bool FakeWindow::focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}
bool FakeWindow::urgent() const {
  std::lock_guard lock(mu_);
  return urgent_;
}
int FakeWindow::beeps() const {
  std::lock_guard lock(mu_);
  return beeps_;
}
int FakeWindow::drags() const {
  std::lock_guard lock(mu_);
  return drags_;
}

FakeApp::FakeApp(std::unique_ptr<PageStore> store, const base::Context& ctx)
    : core_(std::move(store), ctx) {}

FakeApp::~FakeApp() { core_.Close(); }

base::Result<std::shared_ptr<Window>> FakeApp::NewWindow(const WindowOptions& opts) {
  std::shared_ptr<FakeWindow> w;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (quit_) return base::Fail(ErrClosed);
    if (fail_new_) return base::Fail(fail_new_);
    id = next_id_++;
    w = std::make_shared<FakeWindow>(this, id, opts);
    windows_.push_back(w);
  }
  core_.AddWindow(id, w);
  return std::shared_ptr<Window>(w);
}

void FakeApp::Emit(std::string_view event, std::string_view payload_json) {
  core_.Emit(event, payload_json);
}

base::Result<Rect> FakeApp::WorkArea() {
  std::lock_guard lock(mu_);
  return work_area_;
}

void FakeApp::OnShutdown(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_shutdown_.push_back(std::move(fn));
}

void FakeApp::Quit() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    fns.swap(on_shutdown_);
  }
  for (const auto& fn : fns) fn();
  std::lock_guard lock(mu_);
  shut_down_ = true;
}

void FakeApp::Dispatch(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
  }
  fn();
}

void FakeApp::FailNewWindow(base::Error err) {
  std::lock_guard lock(mu_);
  fail_new_ = std::move(err);
}

void FakeApp::SetWorkArea(base::Result<Rect> area) {
  std::lock_guard lock(mu_);
  work_area_ = std::move(area);
}

std::vector<std::shared_ptr<FakeWindow>> FakeApp::windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

std::shared_ptr<FakeWindow> FakeApp::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& w : windows_) {
    if (w->Name() == name) return w;
  }
  return nullptr;
}

bool FakeApp::quit() const {
  std::lock_guard lock(mu_);
  return shut_down_;
}

}  // namespace kestrova::webview
