#include <algorithm>

#include "agent/media/redact/redact.h"
#include "base/format.h"

namespace kestrova::redact {

std::vector<Entry> Snapshot::Entries() const {
  if (!state_) return {};
  return state_->entries;
}

std::span<const Entry> Snapshot::View() const {
  if (!state_) return {};
  return state_->entries;
}

Registry::Registry() { cur_.store(std::make_shared<const State>(), std::memory_order_release); }

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

base::Error Registry::Set(std::string_view id, capture::Rect rect, const redact::Source& source) {
  if (id.empty()) return ErrEmptyID;
  if (!source.Valid()) return base::Errorf("%w: %q", ErrUnknownSource, source.String());
  rect = rect.Canon();
  if (rect.Empty()) return base::Errorf("%w: %q", ErrEmptyRect, id);
  Entry e{std::string(id), source, rect};
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it != by_id_.end()) {
    if (it->second == e) return {};
    it->second = std::move(e);
  } else {
    by_id_.emplace(std::string(id), std::move(e));
  }
  publish();
  return {};
}

bool Registry::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  by_id_.erase(it);
  publish();
  return true;
}

redact::Snapshot Registry::Snapshot() const {
  return redact::Snapshot(cur_.load(std::memory_order_acquire));
}

void Registry::publish() {
  auto state = std::make_shared<State>();
  state->version = ++version_;
  state->entries.reserve(by_id_.size());
  // The map keeps its keys in byte-wise order already.
  for (const auto& [id, e] : by_id_) state->entries.push_back(e);
  cur_.store(std::shared_ptr<const State>(std::move(state)), std::memory_order_release);
}

Snapshot Union(const Snapshot& a, const Snapshot& b) {
  auto state = std::make_shared<State>();
  std::vector<Entry>& out = state->entries;
  out = a.Entries();
  auto has_id = [&](const std::string& id) {
    return std::any_of(out.begin(), out.end(), [&](const Entry& x) { return x.ID == id; });
  };
  for (const Entry& e : b.View()) {
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    Entry add = e;
    while (has_id(add.ID)) add.ID.push_back('\'');
    out.push_back(std::move(add));
  }
  std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.ID < y.ID; });
  return Snapshot(std::shared_ptr<const State>(std::move(state)));
}

}  // namespace kestrova::redact
