#include "agent/encode/mf/mf_internal.h"
#include "base/context.h"
#include "base/format.h"

namespace kestrova::mf::internal {

namespace {
base::Error hresultError(mft::HRESULT hr) {
  return base::Error::New(base::Sprintf("HRESULT 0x%08X", static_cast<int64_t>(hr)));
}
}  // namespace

base::Error NewComError(std::string op, mft::HRESULT hr) {
  std::string text = base::Sprintf("mf: %s: HRESULT 0x%08X", op, static_cast<int64_t>(hr));
  return base::Error::Typed(std::move(text), ComError{std::move(op), hr});
}

base::Error Check(mft::HRESULT hr, std::string_view op) {
  if (!mft::Failed(hr)) return {};
  return NewComError(std::string(op), hr);
}

void Env::logf(const std::string& line) const {
  if (!opt.Logf) return;
  // A failing logger loses one line, never the encoder.
  base::IgnoreError(base::CatchPanicVoid([&] { opt.Logf(line); }),
                    "loses one line, never the encoder");
}

std::shared_ptr<Env> NewEnv(Options opt) {
  auto env = std::make_shared<Env>();
  env->platform = opt.Platform != nullptr ? opt.Platform : &mft::Default();
  env->clock = opt.Clock != nullptr ? opt.Clock : &base::SystemClock();
  env->opt = std::move(opt);
  return env;
}

base::Error ComInit(mft::Platform& p) {
  const mft::HRESULT hr = p.ThreadInit();
  if (hr == mft::kChangedMode) {
    return base::Errorf("mf: thread is already a single-threaded apartment: %w", hresultError(hr));
  }
  if (mft::Failed(hr)) return base::Errorf("mf: CoInitializeEx: %w", hresultError(hr));
  return {};
}

base::Result<std::unique_ptr<Thread>> Thread::Start(mft::Platform& p) {
  for (const char* proc : {"MFStartup", "MFShutdown"}) {
    std::string why;
    if (!p.Bind(proc, &why)) {
      return base::Fail(base::Errorf("mf: %s: %w", proc, base::Error::New(why)));
    }
  }
  std::unique_ptr<Thread> t(new Thread(p));
  auto report = std::make_shared<base::Queue<base::Error>>(1);
  t->group_.Go([pp = &p, jobs = &t->jobs_, report](const base::Context&) -> base::Error {
    if (base::Error err = ComInit(*pp)) {
      // not an error: the one-slot queue is empty: the report always fits
      (void)report->TrySend(err);
      return {};
    }
    if (const mft::HRESULT hr = pp->Startup(mft::kVersion, mft::kStartupLite); mft::Failed(hr)) {
      pp->ThreadUninit();
      (void)report->TrySend(NewComError("MFStartup", hr));  // not an error: always fits, as above
      return {};
    }
    (void)report->TrySend(base::Error());  // not an error: always fits, as above
    for (;;) {
      auto job = jobs->Recv(base::Context::Background());
      if (!job) break;  // closed: the owner stopped the thread
      base::Error err;
      try {
        err = job->fn();
      } catch (...) {
        err = base::Errorf("mf: panic on the COM thread: %v",
                           encode::internal::FaultText(std::current_exception()));
      }
      (void)job->reply->TrySend(err);  // not an error: each job has its own one-slot reply queue
    }
    (void)pp->Shutdown();  // not an error: the thread ends either way; nothing is left to undo
    pp->ThreadUninit();
    return {};
  });
  auto started = report->Recv(base::Context::Background());
  const base::Error err = started ? *started : started.error();
  if (err) {
    t->jobs_.Close();
    t->stopped_ = true;
    base::IgnoreError(t->group_.Wait(),
                      "the worker reports through its queues, never as a task error");
    return base::Fail(err);
  }
  return t;
}

Thread::~Thread() { Stop(); }

base::Error Thread::Run(std::function<base::Error()> job) {
  auto reply = std::make_shared<base::Queue<base::Error>>(1);
  if (base::Error err = jobs_.Send(base::Context::Background(), Job{std::move(job), reply})) {
    return err;
  }
  auto r = reply->Recv(base::Context::Background());
  return r ? *r : r.error();
}

void Thread::Stop() {
  if (stopped_) return;
  stopped_ = true;
  jobs_.Close();
  base::IgnoreError(group_.Wait(), "the worker reports through its queues, never as a task error");
}

}  // namespace kestrova::mf::internal
