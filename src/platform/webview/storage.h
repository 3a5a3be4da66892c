// The string store that every page shares, whichever engine shows it.
//
// Pages of both engines see one store, kept in one file in the web-view data folder (mode 0600,
// replaced atomically on every change, so a crash leaves the old or the new content). Like a
// browser's local storage it holds at most kStorageQuota bytes of keys and values together; a
// write that would go beyond fails with ErrQuotaExceeded and changes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::webview {

inline const base::Error ErrQuotaExceeded =
    base::Error::New("QuotaExceededError: the page storage quota has been exceeded");
inline const base::Error ErrBadStorageFile = base::Error::New("webview: unreadable page storage");

inline constexpr size_t kStorageQuota = 5 << 20;

struct StorageChange {
  // Null for a clear.
  std::optional<std::string> key;
  // Null for a removal or a clear.
  std::optional<std::string> value;
  // The window whose page made the change (it is not told about its own change).
  std::string source;
};

class PageStore {
 public:
  // Loads path, or starts empty when it does not exist. A damaged file fails with
  // ErrBadStorageFile (it is left as it is for inspection; nothing is overwritten).
  static base::Result<std::unique_ptr<PageStore>> Open(std::filesystem::path path,
                                                       size_t quota = kStorageQuota);

  // Every key and value at this moment, as a JSON object.
  std::string SnapshotJSON() const;
  std::optional<std::string> Get(std::string_view key) const;
  // Writes and saves; the store in memory changes only when the file was written.
  base::Error Set(std::string_view source, std::string_view key, std::string_view value);
  base::Error Remove(std::string_view source, std::string_view key);
  base::Error Clear(std::string_view source);
  size_t used() const;

  // fn is called after every change, outside the store's lock, in the order of the changes.
  int Subscribe(std::function<void(const StorageChange&)> fn);
  void Unsubscribe(int id);

 private:
  PageStore(std::filesystem::path path, size_t quota) : path_(std::move(path)), quota_(quota) {}
  base::Error Commit(std::map<std::string, std::string, std::less<>> next, StorageChange change);
  static std::string Encode(const std::map<std::string, std::string, std::less<>>& items);

  const std::filesystem::path path_;
  const size_t quota_;
  // Serialises changes end to end (write and notify), so listeners see them in order.
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  size_t used_ = 0;
  int next_id_ = 1;
  std::map<int, std::function<void(const StorageChange&)>> subs_;
};

// Writes data to path through a new 0600 file in the same folder, flushed and renamed over it.
base::Error WriteFileReplacing(const std::filesystem::path& path, std::string_view data);

}  // namespace kestrova::webview
