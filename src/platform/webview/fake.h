// A web-view application for tests: no display, no engine. Windows keep their state in memory
// and record what they were asked to do; tests play the page (PageCall, PageSend) and the
// user (UserClose, SetFocusable) and inject failures. Calls, page storage and page events go
// through the same code as the real shell's.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/webview/core.h"
#include "platform/webview/webview.h"

namespace kestrova::webview {

class FakeApp;

// A window of no application that records what pages send it: stands for a window of the
// other engine, or for the window a bridge serves.
class EmitOnlyWindow final : public Window {
 public:
  EmitOnlyWindow(std::string name, std::function<void(std::string_view, std::string_view)> emit)
      : name_(std::move(name)), emit_(std::move(emit)) {}
  const std::string& Name() const override { return name_; }
  uint64_t NativeHandle() const override { return 0; }
  void Show() override {}
  void Hide() override {}
  void Restore() override {}
  bool Focus() override { return false; }
  void Minimise() override {}
  void Maximise() override {}
  void Close() override {}
  void SetBounds(Rect) override {}
  Rect Bounds() const override { return {}; }
  void SetUrgent(bool) override {}
  void Beep() override {}
  bool Visible() const override { return true; }
  bool Closed() const override { return false; }
  bool ContentProtected() const override { return false; }
  void SetClosingHook(std::function<bool()>) override {}
  int Subscribe(std::function<void(WindowEvent)>) override { return 0; }
  void Unsubscribe(int) override {}
  void Emit(std::string_view event, std::string_view payload) override { emit_(event, payload); }

 private:
  std::string name_;
  std::function<void(std::string_view, std::string_view)> emit_;
};

class FakeWindow final : public Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeApp* app, uint64_t id, WindowOptions opts);

  const std::string& Name() const override { return opts_.name; }
  uint64_t NativeHandle() const override;
  void Show() override;
  void Hide() override;
  void Restore() override;
  bool Focus() override;
  void Minimise() override;
  void Maximise() override;
  void Close() override;
  void SetBounds(Rect r) override;
  Rect Bounds() const override;
  void SetUrgent(bool urgent) override;
  void Beep() override;
  bool Visible() const override;
  bool Closed() const override;
  bool ContentProtected() const override { return opts_.content_protection; }
  void SetClosingHook(std::function<bool()> keep_open) override;
  int Subscribe(std::function<void(WindowEvent)> fn) override;
  void Unsubscribe(int id) override;
  void Emit(std::string_view event, std::string_view payload_json) override;

  // The page's side.
  // Sends one raw message (message.h) and waits for its reply.
  std::string PageSend(std::string_view json);
  std::future<std::string> PageSendAsync(std::string_view json);
  // Calls kModulePath + name with the JSON array args and waits for the reply.
  std::string PageCall(std::string_view name, std::string_view args = "[]");
  // Page events received so far: (event, payload).
  std::vector<std::pair<std::string, std::string>> events() const;

  // The user's side.
  // The user's close button: the closing hook decides, as for Close.
  void UserClose() { Close(); }
  // Whether Focus can obtain the focus (another program may keep it).
  void SetFocusable(bool focusable);
  // Fires an event as the window system would (e.g. the user minimised the window).
  void Fire(WindowEvent e);

  // What the window was asked to do.
  const WindowOptions& options() const { return opts_; }
  bool minimised() const;
  bool maximised() const;
  bool focused() const;
  bool urgent() const;
  int beeps() const;
  int drags() const;

 private:
  void Deliver(WindowEvent e);

  FakeApp* const app_;
  const uint64_t id_;
  const WindowOptions opts_;
  mutable std::mutex mu_;
  bool visible_;
  bool closed_ = false;
  bool minimised_ = false;
  bool maximised_ = false;
  bool focused_ = false;
  bool focusable_ = true;
  bool urgent_ = false;
  int beeps_ = 0;
  int drags_ = 0;
  Rect bounds_;
  std::function<bool()> closing_;
  int next_sub_ = 1;
  std::map<int, std::function<void(WindowEvent)>> subs_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class FakeApp final : public App {
 public:
  // store may be null: pages then have no storage.
  explicit FakeApp(std::unique_ptr<PageStore> store = nullptr,
                   const base::Context& ctx = base::Context::Background());
  ~FakeApp() override;

  base::Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& opts) override;
  base::Error Bind(Service service) override { return core_.Bind(std::move(service)); }
  void Emit(std::string_view event, std::string_view payload_json) override;
  base::Result<Rect> WorkArea() override;
  void OnShutdown(std::function<void()> fn) override;
  void Quit() override;
  void Dispatch(std::function<void()> fn) override;

  // Every NewWindow fails with err until called again with a null error.
  void FailNewWindow(base::Error err);
  void SetWorkArea(base::Result<Rect> area);
  // Windows made so far (closed ones included), oldest first.
  std::vector<std::shared_ptr<FakeWindow>> windows() const;
  std::shared_ptr<FakeWindow> Find(std::string_view name) const;
  // True once Quit has run the shutdown hooks, so a test that sees it also sees what they did.
  bool quit() const;
  Core& core() { return core_; }

 private:
  friend class FakeWindow;

  Core core_;
  mutable std::mutex mu_;
  base::Error fail_new_;
  base::Result<Rect> work_area_ = Rect{0, 0, 1920, 1040};
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::function<void()>> on_shutdown_;
  bool quit_ = false;
  bool shut_down_ = false;  // the shutdown hooks have run
  uint64_t next_id_ = 1;
};

}  // namespace kestrova::webview
