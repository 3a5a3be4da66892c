#include "desktop/protect/protect.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"

namespace kestrova::protect {
namespace {

using Callback = std::shared_ptr<const std::function<void()>>;

struct State {
  std::atomic<int32_t> open{0};
  std::mutex mu;
  std::map<uint64_t, Callback> subscribers;  // guarded by mu
  uint64_t next = 0;                         // guarded by mu
  base::Logger logger;                       // guarded by mu
};

// Never destroyed, so that a moment released during static destruction still finds it.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

Release Enter() {
  State& s = state();
  s.open.fetch_add(1, std::memory_order_seq_cst);

  std::vector<Callback> callbacks;
  base::Logger logger;
  {
    std::lock_guard lock(s.mu);
    callbacks.reserve(s.subscribers.size());
    for (const auto& [id, fn] : s.subscribers) callbacks.push_back(fn);
    logger = s.logger;
  }
  for (const Callback& fn : callbacks) {
    base::Error err = base::CatchPanicVoid([&] { (*fn)(); });
    if (err) logger.Error("protected moment subscriber failed", {{"err", err}});
  }

  auto released = std::make_shared<std::atomic<bool>>(false);
  return [released] {
    if (!released->exchange(true)) state().open.fetch_sub(1, std::memory_order_seq_cst);
  };
}

bool Open() { return state().open.load(std::memory_order_seq_cst) > 0; }

std::function<void()> Subscribe(std::function<void()> fn) {
  State& s = state();
  uint64_t id;
  {
    std::lock_guard lock(s.mu);
    id = s.next++;
    s.subscribers.emplace(id, std::make_shared<const std::function<void()>>(std::move(fn)));
  }
  return [id] {
    Callback dropped;  // destroyed after the lock is released
    State& st = state();
    std::lock_guard lock(st.mu);
    auto it = st.subscribers.find(id);
    if (it == st.subscribers.end()) return;
    dropped = std::move(it->second);
    st.subscribers.erase(it);
  };
}

void SetLogger(base::Logger logger) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.logger = std::move(logger);
}

}  // namespace kestrova::protect
