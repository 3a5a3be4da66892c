#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "desktop/accounthistory/accounthistory.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"

namespace kestrova::accounthistory {

namespace {

// A strict decode: exactly the known members, each of its own type; nothing else.
std::optional<Record> decode(const base::JSONValue& v) {
  if (!v.IsObject()) return std::nullopt;
  Record r;
  for (const auto& m : v.members) {
    const auto& x = m.value;
    auto str = [&](std::string& out) {
      if (x.kind != base::JSONKind::kString) return false;
      out = x.text;
      return true;
    };
    auto num = [&](int64_t& out) {
      auto i = x.kind == base::JSONKind::kNumber ? x.Int() : std::nullopt;
      if (!i) return false;
      out = *i;
      return true;
    };
    bool ok = false;
    if (m.name == "partner") {
      ok = str(r.partner);
    } else if (m.name == "direction") {
      ok = str(r.direction);
    } else if (m.name == "mode") {
      ok = str(r.mode);
    } else if (m.name == "started_at") {
      ok = num(r.started_at);
    } else if (m.name == "duration_s") {
      ok = num(r.duration_s);
    } else if (m.name == "end_reason") {
      ok = str(r.end_reason);
    } else if (m.name == "transport") {
      ok = str(r.transport);
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

std::string encode(const std::vector<Record>& records, bool cleared) {
  if (cleared && records.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += records[i].JSON();
  }
  out += ']';
  return out;
}

}  // namespace

namespace internal {
std::vector<Record> ParseQueue(std::string_view text) {
  std::vector<Record> out;
  auto parsed = base::ParseJSON(text);
  if (!parsed || parsed->kind != base::JSONKind::kArray) return out;
  for (const auto& item : parsed->items) {
    auto r = decode(item);
    if (r && r->Valid()) out.push_back(std::move(*r));
  }
  return out;
}
}  // namespace internal

Queue::Queue(std::filesystem::path path, WriteFunc write)
    : path_(std::move(path)), write_(std::move(write)) {
  if (!write_) {
    write_ = [](const std::filesystem::path& p, std::string_view data) {
      return fsutil::WriteFileAtomic(p, data, 0600);
    };
  }
}

void Queue::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  // A missing, unreadable or oversized file is ignored whole; the next save replaces it.
  auto data = fsutil::ReadFileLimited(path_, kMaxQueueFile);
  if (!data) return;
  records_ = internal::ParseQueue(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (records_.size() > kMaxQueued) {
    records_.erase(records_.begin(), records_.end() - kMaxQueued);
  }
}

base::Error Queue::saveLocked(bool cleared) {
  std::string data = encode(records_, cleared);
  if (auto err = fsutil::MkdirAll(path_.parent_path(), 0700)) {
    return base::Errorf("accounthistory: queue directory: %w", err);
  }
  // Through the atomic writer: the data reaches the disk before the rename and the folder is
  // synced after it, so a crash leaves either the old queue or the new one, never an empty file.
  if (auto err = write_(path_, data)) return base::Errorf("accounthistory: write queue: %w", err);
  return {};
}

size_t Queue::Len() {
  std::lock_guard lock(mu_);
  loadLocked();
  return records_.size();
}

base::Error Queue::Add(const Record& r) {
  std::lock_guard lock(mu_);
  loadLocked();
  records_.push_back(r);
  if (records_.size() > kMaxQueued) {
    records_.erase(records_.begin(), records_.end() - kMaxQueued);
  }
  return saveLocked(false);
}

std::vector<Record> Queue::Peek(size_t n) {
  std::lock_guard lock(mu_);
  loadLocked();
  n = std::min({n, kBatch, records_.size()});
  return std::vector<Record>(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(n));
}

base::Error Queue::Drop(size_t n) {
  std::lock_guard lock(mu_);
  loadLocked();
  n = std::min(n, records_.size());
  records_.erase(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(n));
  return saveLocked(false);
}

base::Error Queue::Clear() {
  std::lock_guard lock(mu_);
  loadLocked();
  records_.clear();
  return saveLocked(true);
}

}  // namespace kestrova::accounthistory
