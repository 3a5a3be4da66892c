// A scriptable system layer for the hook engine's tests: it runs the engine's loop on the
// engine's own thread, lets a test drive keyboard, mouse and system callbacks through it (each
// call waits for the hook's answer), reports whether an event was swallowed or passed on, and
// fails any step on demand.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winhook/sys.h"

namespace kestrova::winhook {

class FakeSys final : public SysAPI {
 public:
  // What the system got back for one input event.
  struct Answer {
    intptr_t result = 0;
    bool passed_on = false;  // the hook called the next hook in the chain
    bool delivered = false;  // false when no hook of that kind was installed
  };

  FakeSys() = default;
  ~FakeSys() override = default;

  // Faults: each holds until called again with a null error.
  void FailSetHook(int id, base::Error err);
  void FailUnhook(int id, base::Error err);
  void FailInstallSystem(base::Error err);
  void FailRemoveSystem(base::Error err);
  void FailPostQuit(base::Error err);
  // The next wait of the message loop fails with err.
  void FailNextMessage(base::Error err);
  void SetForeground(Handle h);

  // Drive the installed procedures on the loop's thread and wait until they have returned.
  Answer Key(const KeyboardRecord& r, uint32_t msg = 0x100, int code = 0);
  Answer Mouse(const MouseRecord& r, uint32_t msg = 0x200, int code = 0);
  void WinEvent(uint32_t event, Handle hwnd, int32_t object = 0, int32_t child = 0);
  // A session notification with the given reason to the session window.
  intptr_t Session(uintptr_t reason);
  // Any other message to the session window.
  intptr_t WindowMessage(uint32_t msg);

  // What the fake saw: "setHook(13)", "unhook(13)", "installSystem", "removeSystem",
  // "postQuit", in order.
  std::vector<std::string> Calls() const;
  // Hooks and notifications installed now.
  bool Installed(int id) const;
  bool SystemInstalled() const;
  int DefWindowProcCalls() const;

  uint32_t threadID() override;
  void initQueue() override;
  base::Result<uintptr_t> setHook(int id, LowLevelProc proc) override;
  base::Error unhook(uintptr_t hook) override;
  std::pair<int, base::Error> getMessage() override;
  std::pair<SystemHooks, base::Error> installSystem(WinEventProc ev, WndProc wnd) override;
  base::Error removeSystem(const SystemHooks& h) override;
  intptr_t defWindowProc(Handle hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) override;
  base::Error postQuit(uint32_t tid) override;
  intptr_t callNext(int code, uintptr_t wparam, const void* data) override;
  Handle foreground() override;

 private:
  // Runs fn on the loop's thread and waits for it; false when no loop took it in time.
  bool OnLoop(std::function<void()> fn);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> msgs_;
  bool quit_ = false;
  base::Error next_msg_err_;
  std::map<int, base::Error> set_err_, unhook_err_;
  base::Error install_err_, remove_err_, post_err_;
  std::map<int, LowLevelProc> hooks_;
  WinEventProc ev_ = nullptr;
  WndProc wnd_ = nullptr;
  Handle fg_ = 0;
  std::vector<std::string> calls_;
  int def_calls_ = 0;
  int next_calls_ = 0;
  uint32_t tid_ = 0;
};

}  // namespace kestrova::winhook
