// Scriptable windows, shield and engine for tests of the consent windows and of other users of
// the window factory: windows record what they were asked to do, tests play the shell's
// events, and failures can be injected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/consentwin/consentwin.h"

namespace kestrova::consentwin {

class FakeWindow final : public Window {
 public:
  FakeWindow(Handle h, WindowSpec spec, Events ev)
      : spec_(std::move(spec)), ev_(std::move(ev)), h_(h) {}

  void Beep() override { record("beep"); }
  // Asks the closing callback like the shell does; a kept window stays open. After
  // DeferCloses, only records the request ("close asked"): the shell's UI thread asks the
  // callback later, when the caller may have moved on.
  void Close() override;
  void Flash() override { record("flash"); }
  void Focus() override { record("focus"); }
  Handle HWND() const override;
  // Waits for SetHandle or the end of ctx.
  Handle AwaitHWND(const base::Context& ctx) override;
  void SetBounds(Rect r) override;
  void Show() override { record("show"); }

  // The shell's side.
  // The window gets its native handle (as one drawn by another process does once mapped).
  void SetHandle(Handle h);
  // Waits (at most `most`) until someone waits in AwaitHWND; false when nobody came.
  bool WaitAwaiting(std::chrono::milliseconds most = std::chrono::seconds(30));
  void FireShown() { ev_.Shown(); }
  void FireFocused() { ev_.Focused(); }
  void FireFocusLost() { ev_.FocusLost(); }
  // The user's close button; true when the window stays.
  bool UserClose() { return ev_.Closing(); }
  // From now on Close only records the request, which RunDeferredClose then carries out.
  void DeferCloses();
  // Carries out the requests recorded since DeferCloses as the shell's UI thread would;
  // returns how many there were.
  int RunDeferredClose();

  const WindowSpec& Spec() const { return spec_; }
  std::vector<std::string> Calls() const;
  bool Closed() const;
  Rect Bounds() const;

 private:
  void record(std::string call);
  const WindowSpec spec_;
  const Events ev_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handle h_;
  int awaiting_ = 0;
  std::vector<std::string> calls_;
  bool closed_ = false;
  bool defer_ = false;
  int deferred_ = 0;
  Rect bounds_{};
};

class FakeWindowFactory final : public WindowFactory {
 public:
  base::Result<std::shared_ptr<Window>> New(const WindowSpec& spec, Events events) override;
  base::Result<Rect> WorkArea() override;

  // The handle the next windows get (0 makes them handle-less).
  void SetNextHandle(Handle h);
  void FailNew(base::Error err);
  void SetWorkArea(base::Result<Rect> area);
  std::vector<std::shared_ptr<FakeWindow>> Windows() const;
  // Waits (at most `most`) for the i-th window made (from 0); null when it did not come.
  std::shared_ptr<FakeWindow> WaitWindow(size_t i,
                                         std::chrono::milliseconds most = std::chrono::seconds(30));

 private:
  mutable std::mutex mu_;
  std::condition_variable made_;
  Handle next_ = 0x1000;
  base::Error fail_;
  base::Result<Rect> area_ = Rect{0, 0, 1920, 1040};
  std::vector<std::shared_ptr<FakeWindow>> wins_;
};

class FakeProtection final : public Protection {
 public:
  FakeProtection();
  void Close() override { End(); }
  const base::Context& Done() const override { return done_; }
  // The protection ends by itself (guard stopped, window gone).
  void End();
  bool Ended() const { return done_.Done(); }

 private:
  base::Context done_;
  base::CancelFunc end_;
};

class FakeShield final : public Shield {
 public:
  base::Result<std::shared_ptr<Protection>> Protect(Handle hwnd, const guard::Kind& kind) override;
  void Fail(base::Error err);
  // Called inside every Protect before it answers (for example to close the prompt meanwhile).
  void OnProtect(std::function<void()> fn);
  std::vector<std::pair<Handle, guard::Kind>> Calls() const;
  std::vector<std::shared_ptr<FakeProtection>> Protections() const;

 private:
  mutable std::mutex mu_;
  base::Error fail_;
  std::function<void()> on_protect_;
  std::vector<std::pair<Handle, guard::Kind>> calls_;
  std::vector<std::shared_ptr<FakeProtection>> prots_;
};

// Records every call as text ("shown <id>", "focused <id>", "focus lost <id>", "reply <id>
// <decision>[ <caps>]") and answers with the scripted error.
class FakeEngine final : public Engine {
 public:
  base::Error MarkShown(const consent::PromptID& id) override;
  base::Error MarkFocused(const consent::PromptID& id) override;
  base::Error MarkFocusLost(const consent::PromptID& id) override;
  base::Error Reply(const consent::PromptReply& reply) override;

  void FailWith(base::Error err);
  // Throws from the next mark call.
  void ThrowOnce();
  std::vector<std::string> Calls() const;
  std::vector<consent::PromptReply> Replies() const;
  // Waits (a few seconds at most) until n calls were made.
  bool WaitCalls(size_t n) const;

 private:
  base::Error record(std::string call);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::Error err_;
  bool throw_ = false;
  std::vector<std::string> calls_;
  std::vector<consent::PromptReply> replies_;
};

}  // namespace kestrova::consentwin
