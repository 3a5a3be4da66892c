#include <algorithm>
#include <set>

#include "agent/fs/canon/canon.h"
#include "agent/fs/canon/canon_internal.h"

namespace kestrova::canon {

namespace internal {

Calls::~Calls() {
  std::vector<Left> left;
  {
    std::lock_guard lk(mu_);
    left.swap(left_);
  }
  for (auto& l : left) base::IgnoreError(l.group->Wait(), "waits for calls still in the system");
}

void Calls::keep(std::unique_ptr<base::TaskGroup> g, std::function<bool()> finished) {
  std::lock_guard lk(mu_);
  left_.push_back(Left{std::move(g), std::move(finished)});
}

void Calls::reap() {
  std::vector<Left> done;
  {
    std::lock_guard lk(mu_);
    auto it =
        std::partition(left_.begin(), left_.end(), [](const Left& l) { return !l.finished(); });
    std::move(it, left_.end(), std::back_inserter(done));
    left_.erase(it, left_.end());
  }
  for (auto& l : done) base::IgnoreError(l.group->Wait(), "each task has finished: joins at once");
}

size_t Calls::Late() {
  reap();
  std::lock_guard lk(mu_);
  return left_.size();
}

size_t FSAccess::lateCalls(FS& fs) { return fs.calls_->Late(); }

}  // namespace internal

namespace {

constexpr base::Duration kRootTimeout = base::seconds(3);

bool under(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Mounts the viewer may browse: real devices and network shares, not the system's own
// pseudo file systems, boot partitions or read-only package images.
bool browsable(const fsutil::MountPoint& m) {
  if (m.path == "/") return false;
  const bool net = fsutil::IsNetworkFSType(m.fstype);
  if (!net && !m.source.starts_with("/dev/")) return false;
  if (m.fstype == "squashfs") return false;
  for (std::string_view sys : {"/proc", "/sys", "/dev", "/boot", "/snap"}) {
    if (under(m.path, sys)) return false;
  }
  if (under(m.path, "/run") && !under(m.path, "/run/media")) return false;
  return true;
}

kep::RootKind kindOf(const fsutil::MountPoint& m) {
  if (fsutil::IsNetworkFSType(m.fstype)) return kep::RootNetwork;
  if (m.fstype == "iso9660" || m.fstype == "udf") return kep::RootOptical;
  if (under(m.path, "/media") || under(m.path, "/run/media")) return kep::RootRemovable;
  return kep::RootFixed;
}

int64_t capSafe(uint64_t v) {
  return v > static_cast<uint64_t>(internal::kMaxSafeInt) ? internal::kMaxSafeInt
                                                          : static_cast<int64_t>(v);
}

}  // namespace

kep::FSRoot Root::KEP() const { return kep::FSRoot{Path, Label, Kind, Total, Free}; }

base::Result<std::vector<Root>> FS::Roots(const base::Context& ctx) {
  auto mounts = hooks_->mounts ? hooks_->mounts() : fsutil::Mounts();
  if (!mounts) return base::Fail(MakeError("", ErrOS, mounts.error()));
  std::vector<Root> roots;
  std::set<std::string> seen;
  Root top;
  top.Path = "/";
  top.Kind = kep::RootFixed;
  for (const auto& m : *mounts) {
    if (m.path == "/") top.Kind = kindOf(m);
  }
  roots.push_back(top);
  seen.insert("/");
  std::vector<fsutil::MountPoint> picked;
  for (const auto& m : *mounts) {
    if (browsable(m) && seen.insert(m.path).second) picked.push_back(m);
  }
  std::sort(picked.begin(), picked.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const auto& m : picked) {
    Root r;
    r.Path = m.path;
    r.Kind = kindOf(m);
    roots.push_back(std::move(r));
  }

  using Volume = internal::Hooks::Volume;
  auto query = hooks_->queryVolume;
  std::vector<internal::Calls::Pending<Volume>> pending;
  pending.reserve(roots.size());
  for (const auto& r : roots) {
    const std::string path = r.Path;
    pending.push_back(calls_->Start<Volume>(
        [path, query]() -> base::Result<Volume> {
          if (query) return query(path);
          Volume v;
          v.readable = fsutil::CanEnter(path);
          if (!v.readable) return v;
          if (auto s = fsutil::StatVolume(path)) v.space = *s;
          return v;
        },
        nullptr));
  }
  // Every root's query started at once, so one deadline is each root's own 3 s.
  auto [deadline, cancel] = base::WithTimeout(ctx, *clock_, kRootTimeout);
  std::vector<Root> out;
  for (size_t i = 0; i < roots.size(); ++i) {
    auto v = pending[i].Wait(deadline);
    if (v) {
      if (!v->readable) continue;
      if (v->space) {
        roots[i].Total = capSafe(v->space->total);
        roots[i].Free = capSafe(v->space->available);
      }
    }
    out.push_back(std::move(roots[i]));
  }
  cancel();
  const size_t keep = home_.empty() ? internal::kMaxRoots : internal::kMaxRoots - 1;
  if (out.size() > keep) out.resize(keep);
  if (!home_.empty()) {
    Root h;
    h.Path = "~";
    h.Kind = kep::RootHome;
    out.push_back(std::move(h));
  }
  for (auto& r : out) {
    r.SeparateConsent = r.Kind == kep::RootNetwork;
    r.Label = internal::cutLabel(r.Label);
  }
  return out;
}

}  // namespace kestrova::canon
