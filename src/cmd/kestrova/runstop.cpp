#include "cmd/kestrova/runstop.h"

#include <vector>

namespace kestrova::cmd {

std::shared_ptr<runtimeLoops> runtimeLoops::Start(
    std::function<base::Error(const base::Context&)> run, const base::Context& ctx) {
  std::shared_ptr<runtimeLoops> l(new runtimeLoops());
  l->out_ = std::make_shared<outcome>();
  auto [done, mark] = base::WithCancel(base::Context::Background());
  l->out_->done = done;
  l->out_->markDone = mark;
  l->task_ = std::make_shared<base::TaskGroup>();
  l->task_->Go([out = l->out_, run = std::move(run), ctx](const base::Context&) {
    base::Error e = base::CatchPanic([&] { return run(ctx); });
    {
      std::lock_guard lock(out->mu);
      out->result = std::move(e);
    }
    out->markDone();
    return base::Error();
  });
  return l;
}

runtimeLoops::~runtimeLoops() {
  if (out_->done.Done()) return;
  static auto* abandoned = new std::vector<std::shared_ptr<base::TaskGroup>>();
  static std::mutex abandonedMu;
  std::lock_guard lock(abandonedMu);
  abandoned->push_back(std::move(task_));
}

void runtimeLoops::Wait() {
  out_->done.Wait();
  base::IgnoreError(task_->Wait(), "the loops' task reports through the outcome");
}

void runtimeLoops::Stop(const base::Logger& log, base::Clock& clock, base::Duration limit) {
  if (!clock.Sleep(out_->done, limit)) {
    log.Warn("device loops did not stop in time");
    return;
  }
  Wait();
  std::lock_guard lock(out_->mu);
  const std::optional<base::Error>& e = out_->result;
  if (e && *e && !base::Is(*e, base::Canceled)) log.Error("device loops", {{"err", *e}});
}

}  // namespace kestrova::cmd
