#include "platform/webview/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"

namespace kestrova::webview {
namespace {

size_t SizeOf(const std::map<std::string, std::string, std::less<>>& items) {
  size_t n = 0;
  for (const auto& [k, v] : items) n += k.size() + v.size();
  return n;
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error WriteFileReplacing(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-")).string();
  int fd = -1;
  for (int i = 0; i < 20 && fd < 0; ++i) {
    std::string name = tmp + base::RandomDigits();
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) tmp = name;
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return base::Errorf("page storage: create %s: %w", tmp, base::Error::FromErrno(errno, "open"));
  base::Error err = WriteAll(fd, data);
  if (!err && ::fsync(fd) != 0) err = base::Error::FromErrno(errno, "fsync");
  if (::close(fd) != 0 && !err) err = base::Error::FromErrno(errno, "close");
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = base::Error::FromErrno(errno, "rename");
  if (err) {
    ::unlink(tmp.c_str());
    return base::Errorf("page storage: write %s: %w", path.string(), err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is done; a failed flush of the folder only weakens crash safety.
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<std::unique_ptr<PageStore>> PageStore::Open(std::filesystem::path path, size_t quota) {
  std::unique_ptr<PageStore> store(new PageStore(std::move(path), quota));
  int fd = ::open(store->path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return store;
    return base::Fail(base::Errorf("page storage: open %s: %w", store->path_.string(),
                                   base::Error::FromErrno(errno, "open")));
  }
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // JSON escapes can make a full store several times its quota on disk.
  const size_t limit = quota * 6 + 4096;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) ok = false;
  }
  ::close(fd);
  if (!ok) return base::Fail(base::Errorf("%s: %w", store->path_.string(), ErrBadStorageFile));
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->IsObject()) {
    return base::Fail(base::Errorf("%s: %w", store->path_.string(), ErrBadStorageFile));
  }
  for (const auto& m : parsed->members) {
    if (m.value.kind != base::JSONKind::kString) {
      return base::Fail(base::Errorf("%s: %w", store->path_.string(), ErrBadStorageFile));
    }
    store->items_[m.name] = m.value.text;
  }
  store->used_ = SizeOf(store->items_);
  return store;
}

std::string PageStore::Encode(const std::map<std::string, std::string, std::less<>>& items) {
  base::JSONWriter w;
  w.BeginObject();
  for (const auto& [k, v] : items) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

std::string PageStore::SnapshotJSON() const {
  std::lock_guard lock(mu_);
  return Encode(items_);
}

std::optional<std::string> PageStore::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t PageStore::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

base::Error PageStore::Commit(std::map<std::string, std::string, std::less<>> next,
                              StorageChange change) {
  // Caller holds write_mu_.
  if (SizeOf(next) > quota_) return ErrQuotaExceeded;
  if (base::Error err = WriteFileReplacing(path_, Encode(next))) return err;
  std::vector<std::function<void(const StorageChange&)>> subs;
  {
    std::lock_guard lock(mu_);
    items_ = std::move(next);
    used_ = SizeOf(items_);
    for (const auto& [id, fn] : subs_) subs.push_back(fn);
  }
  for (const auto& fn : subs) {
    try {
      fn(change);
    } catch (...) {
      // A listener's failure must not undo a stored change or starve the other listeners.
    }
  }
  return {};
}

base::Error PageStore::Set(std::string_view source, std::string_view key, std::string_view value) {
  std::lock_guard wlock(write_mu_);
  std::map<std::string, std::string, std::less<>> next;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() && it->second == value) return {};
    next = items_;
  }
  next[std::string(key)] = std::string(value);
  return Commit(std::move(next), {std::string(key), std::string(value), std::string(source)});
}

base::Error PageStore::Remove(std::string_view source, std::string_view key) {
  std::lock_guard wlock(write_mu_);
  std::map<std::string, std::string, std::less<>> next;
  {
    std::lock_guard lock(mu_);
    if (items_.find(key) == items_.end()) return {};
    next = items_;
  }
  next.erase(next.find(key));
  return Commit(std::move(next), {std::string(key), std::nullopt, std::string(source)});
}

base::Error PageStore::Clear(std::string_view source) {
  std::lock_guard wlock(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return {};
  }
  return Commit({}, {std::nullopt, std::nullopt, std::string(source)});
}

int PageStore::Subscribe(std::function<void(const StorageChange&)> fn) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  subs_.emplace(id, std::move(fn));
  return id;
}

void PageStore::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

}  // namespace kestrova::webview
