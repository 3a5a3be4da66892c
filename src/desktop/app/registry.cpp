#include "desktop/app/registry.h"

#include "base/format.h"

namespace kestrova::app {
namespace {

constexpr size_t kMaxNameTail = 31;

// ^[a-z][a-z0-9-]{0,31}$
bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameTail + 1 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// ^[a-z][a-z0-9-]{0,31}\.html$
bool ValidPage(std::string_view s) {
  constexpr std::string_view kExt = ".html";
  return s.size() > kExt.size() && s.ends_with(kExt) &&
         ValidName(s.substr(0, s.size() - kExt.size()));
}

bool InRange(int v) { return v >= kMinWindowSize && v <= kMaxWindowSize; }

}  // namespace

base::Error Registry::Register(WindowSpec spec) {
  if (!ValidName(spec.Name)) {
    return base::Errorf("window kind name %q: want lower-case letters, digits and '-'", spec.Name);
  }
  if (!ValidPage(spec.Page)) {
    return base::Errorf("window %s: page %q must be a plain .html file name", spec.Name, spec.Page);
  }
  if (!InRange(spec.Width) || !InRange(spec.Height)) {
    return base::Errorf("window %s: size %dx%d outside %d..%d", spec.Name, spec.Width, spec.Height,
                        kMinWindowSize, kMaxWindowSize);
  }
  if (specs_.contains(spec.Name)) {
    return base::Errorf("window kind %s is already registered", spec.Name);
  }
  order_.push_back(spec.Name);
  std::string name = spec.Name;
  specs_.emplace(std::move(name), std::move(spec));
  return {};
}

std::optional<WindowSpec> Registry::Lookup(std::string_view name) const {
  auto it = specs_.find(name);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowSpec> Registry::Specs() const {
  std::vector<WindowSpec> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(specs_.at(name));
  return out;
}

base::Result<Registry> DefaultRegistry() {
  Registry r;
  if (auto err = r.Register({"main", "main.html", 960, 640, true, 720, 480})) {
    return base::Fail(base::Errorf("app: default window registry: %w", err));
  }
  return r;
}

base::Result<Registry> SupportRegistry() {
  Registry r;
  if (auto err = r.Register({"main", "main.html", 480, 600, true, 0, 0})) {
    return base::Fail(base::Errorf("app: support window registry: %w", err));
  }
  return r;
}

}  // namespace kestrova::app
