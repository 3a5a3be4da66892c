#include "desktop/consentwin/fake.h"

#include <stdexcept>
#include <utility>

#include "base/format.h"

namespace kestrova::consentwin {

void FakeWindow::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeWindow::Close() {
  {
    std::lock_guard lock(mu_);
    if (defer_) {
      ++deferred_;
      calls_.push_back("close asked");
      return;
    }
  }
  if (ev_.Closing && ev_.Closing()) {
    record("close kept");
    return;
  }
  std::lock_guard lock(mu_);
  calls_.push_back("close");
  closed_ = true;
}

void FakeWindow::DeferCloses() {
  std::lock_guard lock(mu_);
  defer_ = true;
}

int FakeWindow::RunDeferredClose() {
  int n;
  {
    std::lock_guard lock(mu_);
    n = std::exchange(deferred_, 0);
  }
  for (int i = 0; i < n; ++i) {
    if (ev_.Closing && ev_.Closing()) {
      record("close kept");
      continue;
    }
    std::lock_guard lock(mu_);
    calls_.push_back("close");
    closed_ = true;
  }
  return n;
}

Handle FakeWindow::HWND() const {
  std::lock_guard lock(mu_);
  return h_;
}

Handle FakeWindow::AwaitHWND(const base::Context& ctx) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++awaiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return h_ != 0 || ctx.Done(); });
  --awaiting_;
  return h_;
}

void FakeWindow::SetHandle(Handle h) {
  std::lock_guard lock(mu_);
  h_ = h;
  cv_.notify_all();
}

bool FakeWindow::WaitAwaiting(std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, most, [&] { return awaiting_ > 0; });
}

void FakeWindow::SetBounds(Rect r) {
  std::lock_guard lock(mu_);
  calls_.push_back("bounds " + r.String());
  bounds_ = r;
}

std::vector<std::string> FakeWindow::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
bool FakeWindow::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
Rect FakeWindow::Bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

base::Result<std::shared_ptr<Window>> FakeWindowFactory::New(const WindowSpec& spec,
                                                             Events events) {
  std::lock_guard lock(mu_);
  if (fail_) return base::Fail(fail_);
  auto w = std::make_shared<FakeWindow>(next_, spec, std::move(events));
  if (next_ != 0) ++next_;
  wins_.push_back(w);
  made_.notify_all();
  return w;
}
std::shared_ptr<FakeWindow> FakeWindowFactory::WaitWindow(size_t i,
                                                          std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  if (!made_.wait_for(lock, most, [&] { return wins_.size() > i; })) return nullptr;
  return wins_[i];
}
base::Result<Rect> FakeWindowFactory::WorkArea() {
  std::lock_guard lock(mu_);
  return area_;
}
void FakeWindowFactory::SetNextHandle(Handle h) {
  std::lock_guard lock(mu_);
  next_ = h;
}
void FakeWindowFactory::FailNew(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}
void FakeWindowFactory::SetWorkArea(base::Result<Rect> area) {
  std::lock_guard lock(mu_);
  area_ = std::move(area);
}
std::vector<std::shared_ptr<FakeWindow>> FakeWindowFactory::Windows() const {
  std::lock_guard lock(mu_);
  return wins_;
}

FakeProtection::FakeProtection() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  done_ = ctx;
  end_ = cancel;
}
void FakeProtection::End() { end_(); }

base::Result<std::shared_ptr<Protection>> FakeShield::Protect(Handle hwnd,
                                                              const guard::Kind& kind) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_protect_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  calls_.emplace_back(hwnd, kind);
  if (fail_) return base::Fail(fail_);
  auto p = std::make_shared<FakeProtection>();
  prots_.push_back(p);
  return p;
}
void FakeShield::OnProtect(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_protect_ = std::move(fn);
}
void FakeShield::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}
std::vector<std::pair<Handle, guard::Kind>> FakeShield::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<std::shared_ptr<FakeProtection>> FakeShield::Protections() const {
  std::lock_guard lock(mu_);
  return prots_;
}

base::Error FakeEngine::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
  if (throw_) {
    throw_ = false;
    throw std::runtime_error("engine exploded");
  }
  return err_;
}
base::Error FakeEngine::MarkShown(const consent::PromptID& id) { return record("shown " + id); }
base::Error FakeEngine::MarkFocused(const consent::PromptID& id) { return record("focused " + id); }
base::Error FakeEngine::MarkFocusLost(const consent::PromptID& id) {
  return record("focus lost " + id);
}
base::Error FakeEngine::Reply(const consent::PromptReply& reply) {
  std::string call = "reply " + reply.promptID + " " + reply.decision.String();
  if (reply.choice) {
    for (const auto& c : reply.choice->Caps) call += " " + c;
  }
  {
    std::lock_guard lock(mu_);
    replies_.push_back(reply);
  }
  return record(std::move(call));
}
void FakeEngine::FailWith(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}
void FakeEngine::ThrowOnce() {
  std::lock_guard lock(mu_);
  throw_ = true;
}
std::vector<std::string> FakeEngine::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<consent::PromptReply> FakeEngine::Replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}
bool FakeEngine::WaitCalls(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
}

}  // namespace kestrova::consentwin
