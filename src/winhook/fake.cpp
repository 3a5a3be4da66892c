#include "winhook/fake.h"

#include <chrono>
#include <memory>

#include "base/format.h"

namespace kestrova::winhook {

void FakeSys::FailSetHook(int id, base::Error err) {
  std::lock_guard l(mu_);
  set_err_[id] = std::move(err);
}

void FakeSys::FailUnhook(int id, base::Error err) {
  std::lock_guard l(mu_);
  unhook_err_[id] = std::move(err);
}

void FakeSys::FailInstallSystem(base::Error err) {
  std::lock_guard l(mu_);
  install_err_ = std::move(err);
}

void FakeSys::FailRemoveSystem(base::Error err) {
  std::lock_guard l(mu_);
  remove_err_ = std::move(err);
}

void FakeSys::FailPostQuit(base::Error err) {
  std::lock_guard l(mu_);
  post_err_ = std::move(err);
}

void FakeSys::FailNextMessage(base::Error err) {
  std::lock_guard l(mu_);
  next_msg_err_ = std::move(err);
  cv_.notify_all();
}

void FakeSys::SetForeground(Handle h) {
  std::lock_guard l(mu_);
  fg_ = h;
}

bool FakeSys::OnLoop(std::function<void()> fn) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard l(mu_);
    msgs_.push_back([fn = std::move(fn), done] {
      fn();
      std::lock_guard dl(done->mu);
      done->ran = true;
      done->cv.notify_all();
    });
    cv_.notify_all();
  }
  std::unique_lock dl(done->mu);
  return done->cv.wait_for(dl, std::chrono::seconds(10), [&] { return done->ran; });
}

FakeSys::Answer FakeSys::Key(const KeyboardRecord& r, uint32_t msg, int code) {
  Answer a;
  OnLoop([&] {
    LowLevelProc proc = nullptr;
    int before = 0;
    {
      std::lock_guard l(mu_);
      auto it = hooks_.find(kHookKeyboardLL);
      if (it != hooks_.end()) proc = it->second;
      before = next_calls_;
    }
    if (proc == nullptr) return;
    a.delivered = true;
    a.result = proc(code, msg, &r);
    std::lock_guard l(mu_);
    a.passed_on = next_calls_ != before;
  });
  return a;
}

FakeSys::Answer FakeSys::Mouse(const MouseRecord& r, uint32_t msg, int code) {
  Answer a;
  OnLoop([&] {
    LowLevelProc proc = nullptr;
    int before = 0;
    {
      std::lock_guard l(mu_);
      auto it = hooks_.find(kHookMouseLL);
      if (it != hooks_.end()) proc = it->second;
      before = next_calls_;
    }
    if (proc == nullptr) return;
    a.delivered = true;
    a.result = proc(code, msg, &r);
    std::lock_guard l(mu_);
    a.passed_on = next_calls_ != before;
  });
  return a;
}

void FakeSys::WinEvent(uint32_t event, Handle hwnd, int32_t object, int32_t child) {
  OnLoop([&] {
    WinEventProc proc = nullptr;
    {
      std::lock_guard l(mu_);
      proc = ev_;
    }
    if (proc) proc(event, hwnd, object, child);
  });
}

intptr_t FakeSys::Session(uintptr_t reason) {
  intptr_t r = 0;
  OnLoop([&] {
    WndProc proc = nullptr;
    {
      std::lock_guard l(mu_);
      proc = wnd_;
    }
    if (proc) r = proc(1, kMsgSessionChange, reason, 0);
  });
  return r;
}

intptr_t FakeSys::WindowMessage(uint32_t msg) {
  intptr_t r = 0;
  OnLoop([&] {
    WndProc proc = nullptr;
    {
      std::lock_guard l(mu_);
      proc = wnd_;
    }
    if (proc) r = proc(1, msg, 0, 0);
  });
  return r;
}

std::vector<std::string> FakeSys::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

bool FakeSys::Installed(int id) const {
  std::lock_guard l(mu_);
  return hooks_.count(id) != 0;
}

bool FakeSys::SystemInstalled() const {
  std::lock_guard l(mu_);
  return ev_ != nullptr;
}

int FakeSys::DefWindowProcCalls() const {
  std::lock_guard l(mu_);
  return def_calls_;
}

uint32_t FakeSys::threadID() {
  std::lock_guard l(mu_);
  return ++tid_;
}

void FakeSys::initQueue() {}

base::Result<uintptr_t> FakeSys::setHook(int id, LowLevelProc proc) {
  std::lock_guard l(mu_);
  calls_.push_back(base::Sprintf("setHook(%d)", id));
  if (auto it = set_err_.find(id); it != set_err_.end() && it->second) {
    return base::Fail(base::Errorf("SetWindowsHookExW(%d): %w", id, it->second));
  }
  hooks_[id] = proc;
  return static_cast<uintptr_t>(id);
}

base::Error FakeSys::unhook(uintptr_t hook) {
  std::lock_guard l(mu_);
  const int id = static_cast<int>(hook);
  calls_.push_back(base::Sprintf("unhook(%d)", id));
  hooks_.erase(id);
  if (auto it = unhook_err_.find(id); it != unhook_err_.end() && it->second) {
    return base::Errorf("UnhookWindowsHookEx: %w", it->second);
  }
  return base::Error();
}

std::pair<int, base::Error> FakeSys::getMessage() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return quit_ || next_msg_err_ || !msgs_.empty(); });
  if (next_msg_err_) {
    base::Error err = std::exchange(next_msg_err_, base::Error());
    return {-1, base::Errorf("GetMessageW: %w", err)};
  }
  if (!msgs_.empty()) {
    std::function<void()> fn = std::move(msgs_.front());
    msgs_.pop_front();
    l.unlock();
    fn();
    return {1, base::Error()};
  }
  quit_ = false;
  return {0, base::Error()};
}

std::pair<SystemHooks, base::Error> FakeSys::installSystem(WinEventProc ev, WndProc wnd) {
  std::lock_guard l(mu_);
  calls_.push_back("installSystem");
  if (install_err_) return {SystemHooks{}, install_err_};
  ev_ = ev;
  wnd_ = wnd;
  return {SystemHooks{1, 2, 3}, base::Error()};
}

base::Error FakeSys::removeSystem(const SystemHooks&) {
  std::lock_guard l(mu_);
  calls_.push_back("removeSystem");
  ev_ = nullptr;
  wnd_ = nullptr;
  return remove_err_;
}

intptr_t FakeSys::defWindowProc(Handle, uint32_t, uintptr_t, intptr_t) {
  std::lock_guard l(mu_);
  ++def_calls_;
  return 0;
}

base::Error FakeSys::postQuit(uint32_t) {
  std::lock_guard l(mu_);
  calls_.push_back("postQuit");
  if (post_err_) return base::Errorf("PostThreadMessageW(WM_QUIT): %w", post_err_);
  quit_ = true;
  cv_.notify_all();
  return base::Error();
}

intptr_t FakeSys::callNext(int, uintptr_t, const void*) {
  std::lock_guard l(mu_);
  ++next_calls_;
  return 0;
}

Handle FakeSys::foreground() {
  std::lock_guard l(mu_);
  return fg_;
}

}  // namespace kestrova::winhook
