#include "platform/sessions/watch.h"

namespace kestrova::sessions {

std::vector<Change> Diff(const State& before, const State& after) {
  std::vector<Change> out;
  for (const auto& [id, locked] : before.locked) {
    if (!after.locked.contains(id)) out.push_back({ChangeType::kLogoff, id, true});
  }
  for (const auto& [id, locked] : after.locked) {
    if (!before.locked.contains(id)) out.push_back({ChangeType::kLogon, id, true});
  }
  if (before.active != after.active) {
    if (before.active) out.push_back({ChangeType::kConsoleDisconnect, *before.active, true});
    if (after.active) out.push_back({ChangeType::kConsoleConnect, *after.active, true});
  }
  for (const auto& [id, locked] : after.locked) {
    auto it = before.locked.find(id);
    if (it == before.locked.end() || it->second == locked) continue;
    out.push_back({locked ? ChangeType::kLock : ChangeType::kUnlock, id, true});
  }
  return out;
}

void Watch(const base::Context& ctx, StateSource& src, base::Clock& clock, base::Duration period,
           const std::function<void(const Change&)>& fn) {
  std::optional<State> last;
  bool failing = false;
  do {
    auto now = src.ReadState();
    if (!now) {
      if (last && !failing) fn(Change{ChangeType::kConsoleConnect, "", false});
      failing = true;
      continue;
    }
    failing = false;
    if (last) {
      for (const Change& c : Diff(*last, *now)) fn(c);
    }
    last = std::move(*now);
  } while (!clock.Sleep(ctx, period));
}

}  // namespace kestrova::sessions
