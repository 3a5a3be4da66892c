#include "update/replace.h"

#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "fsutil/file.h"
#include "fsutil/fileops.h"
#include "update/errors.h"

namespace kestrova::update {
namespace {

constexpr std::string_view kSwapping = "swapping";
constexpr std::string_view kSwapped = "swapped";
constexpr size_t kMaxJournalBytes = 64 * 1024;

std::string str(const std::filesystem::path& p) { return p.string(); }

// Flushes a folder, so that the names created, renamed or removed in it survive a power loss.
base::Error syncDir(const std::filesystem::path& dir) {
  auto d = fsutil::File::Open(dir.empty() ? std::filesystem::path(".") : dir, fsutil::kOpenRead);
  if (!d) return d.error();
  base::Error err = d->Sync();
  base::Error closeErr = d->Close();
  return err ? err : closeErr;
}

class flockDirLock final : public DirLock {
 public:
  explicit flockDirLock(fsutil::File f) : f_(std::move(f)) {}

 private:
  fsutil::File f_;  // the flock goes with the open file
};

}  // namespace

std::string_view RecoverResultName(RecoverResult r) {
  switch (r) {
    case RecoverResult::kNothing:
      return "nothing";
    case RecoverResult::kPending:
      return "pending";
    case RecoverResult::kRolledBack:
      return "rolled_back";
  }
  return "nothing";
}

// ---- OSFS

base::Result<std::vector<uint8_t>> OSFS::ReadFile(const std::filesystem::path& path) {
  return fsutil::ReadRegularFile(path, kMaxJournalBytes);
}

base::Error OSFS::Remove(const std::filesystem::path& path) {
  if (base::Error err = fsutil::RemoveFile(path)) return err;
  return syncDir(path.parent_path());
}

base::Error OSFS::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (base::Error err = fsutil::RenameFile(from, to)) return err;
  if (base::Error err = syncDir(to.parent_path())) return err;
  if (from.parent_path() != to.parent_path()) return syncDir(from.parent_path());
  return {};
}

base::Result<FileInfo> OSFS::Stat(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return base::Fail(base::Error::System(ec, "stat " + str(path)));
  if (st.type() == std::filesystem::file_type::not_found) {
    return base::Fail(base::Error::System(
        std::make_error_code(std::errc::no_such_file_or_directory), "stat " + str(path)));
  }
  FileInfo info;
  info.dir = st.type() == std::filesystem::file_type::directory;
  if (st.type() == std::filesystem::file_type::regular) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) info.size = static_cast<int64_t>(size);
  }
  return info;
}

base::Error OSFS::WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data) {
  auto f = fsutil::File::Open(
      path, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenTruncate, 0600);
  if (!f) return f.error();
  base::Error err = f->WriteAll(data);
  if (!err) err = f->Sync();
  base::Error closeErr = f->Close();
  if (err) return err;
  if (closeErr) return closeErr;
  return syncDir(path.parent_path());
}

base::Result<std::unique_ptr<DirLock>> OSFS::LockDir(const std::filesystem::path& dir) {
  auto f = fsutil::File::Open(dir, fsutil::kOpenRead);
  if (!f) return base::Fail(base::Errorf("update: lock %s: %w", str(dir), f.error()));
  if (base::Error err = f->TryLockExclusive()) {
    if (base::SystemCode(err) == std::make_error_code(std::errc::operation_would_block)) {
      return base::Fail(base::Errorf("%w in %s", ErrReplacementRunning, str(dir)));
    }
    return base::Fail(base::Errorf("update: lock %s: %w", str(dir), err));
  }
  return std::unique_ptr<DirLock>(std::make_unique<flockDirLock>(std::move(*f)));
}

// ---- Journal

namespace internal {

Journal parseJournal(std::string_view text) {
  const Journal torn{std::string(kSwapping), "", ""};
  auto root = base::ParseJSON(text);
  if (!root || !root->IsObject()) return torn;
  Journal j;
  for (const base::JSONMember& m : root->members) {
    std::string* field = nullptr;
    if (base::JSONNameMatches(m.name, "state")) field = &j.state;
    if (base::JSONNameMatches(m.name, "from")) field = &j.from;
    if (base::JSONNameMatches(m.name, "to")) field = &j.to;
    if (field == nullptr || m.value.kind == base::JSONKind::kNull) continue;
    if (m.value.kind != base::JSONKind::kString) return torn;
    *field = m.value.text;
  }
  if (j.state != kSwapping && j.state != kSwapped) return torn;
  return j;
}

std::string encodeJournal(const Journal& j) {
  base::JSONWriter w;
  w.BeginObject().Key("state").String(j.state).Key("from").String(j.from).Key("to").String(j.to);
  w.EndObject();
  return w.Take();
}

}  // namespace internal

namespace {

// true, false (the error was the not-exist error) or the error.
base::Result<bool> exists(FS& fs, const std::filesystem::path& p) {
  auto st = fs.Stat(p);
  if (st) return true;
  if (base::IsNotExist(st.error())) return false;
  return base::Fail(st.error());
}

base::Error removeIfExists(FS& fs, const std::filesystem::path& p) {
  base::Error err = fs.Remove(p);
  if (err && base::IsNotExist(err)) return {};
  return err;
}

struct readJournalResult {
  internal::Journal journal;
  bool found = false;
};

base::Result<readJournalResult> readJournal(FS& fs, const std::filesystem::path& p) {
  auto data = fs.ReadFile(p);
  if (!data) {
    if (base::IsNotExist(data.error())) return readJournalResult{};
    return base::Fail(data.error());
  }
  return readJournalResult{internal::parseJournal(std::string_view(
                               reinterpret_cast<const char*>(data->data()), data->size())),
                           true};
}

base::Error writeJournal(FS& fs, const std::filesystem::path& p, std::string_view state,
                         std::string_view from, std::string_view to) {
  const std::string text =
      internal::encodeJournal({std::string(state), std::string(from), std::string(to)});
  return fs.WriteFile(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// ---- Replacer

base::Result<RecoverResult> Replacer::Recover() {
  FS& f = *fs;
  const auto n = path();
  const auto nNew = path(".new");
  const auto nOld = path(".old");
  const auto journal = path(".update");
  base::IgnoreError(f.Remove(path(".rollback")),
                    "usually absent; a running one is retried next time");
  auto j = readJournal(f, journal);
  if (!j) return base::Fail(base::Errorf("update: read journal: %w", j.error()));
  if (!j->found) {
    if (base::Error err = removeIfExists(f, nNew)) {
      return base::Fail(base::Errorf("update: remove %s: %w", str(nNew), err));
    }
    return RecoverResult::kNothing;
  }
  if (j->journal.state == kSwapped) return RecoverResult::kPending;
  auto hasN = exists(f, n);
  if (!hasN) return base::Fail(hasN.error());
  auto hasNew = exists(f, nNew);
  if (!hasNew) return base::Fail(hasNew.error());
  if (*hasN) {
    if (*hasNew) {
      if (base::Error err = removeIfExists(f, nNew)) return base::Fail(err);
      if (base::Error err = removeIfExists(f, journal)) return base::Fail(err);
      return RecoverResult::kRolledBack;
    }
    if (base::Error err = writeJournal(f, journal, kSwapped, j->journal.from, j->journal.to)) {
      return base::Fail(err);
    }
    return RecoverResult::kPending;
  }
  auto hasOld = exists(f, nOld);
  if (!hasOld) return base::Fail(hasOld.error());
  if (*hasOld) {
    if (base::Error err = f.Rename(nOld, n)) {
      return base::Fail(base::Errorf("update: restore %s: %w", str(n), err));
    }
  } else if (!*hasNew) {
    // Nothing at all is left. With a previous version on record, that program is lost and
    // must be reported. Without one (a first install, whose clean-up was cut off after it had
    // deleted N.new), nothing was lost: the journal alone is left and is dropped, or every
    // later replacement would fail on it.
    if (!j->journal.from.empty()) {
      return base::Fail(base::Errorf("update: %s and %s are both missing", str(n), str(nOld)));
    }
  }
  if (base::Error err = removeIfExists(f, nNew)) return base::Fail(err);
  if (base::Error err = removeIfExists(f, journal)) return base::Fail(err);
  return RecoverResult::kRolledBack;
}

base::Error Replacer::Replace(Reader& src, const File& file, std::string_view from,
                              std::string_view to) {
  FS& f = *fs;
  auto lock = f.LockDir(Dir);
  if (!lock) return lock.error();
  const auto n = path();
  const auto nNew = path(".new");
  const auto nOld = path(".old");
  const auto journal = path(".update");

  if (auto r = Recover(); !r) return base::Errorf("update: recover before replace: %w", r.error());
  if (base::Error err = removeIfExists(f, nNew)) {
    return base::Errorf("update: remove stale %s: %w", str(nNew), err);
  }
  if (base::Error err = CopyVerified(src, nNew, file, std::filesystem::perms(0755))) return err;

  auto cleanUp = [&](base::Error err) {
    base::IgnoreError(f.Remove(nNew), "best effort: a leftover is repaired by the next Recover");
    base::IgnoreError(f.Remove(journal), "best effort: the next Recover repairs it");
    return err;
  };
  if (base::Error err = writeJournal(f, journal, kSwapping, from, to)) {
    return cleanUp(base::Errorf("update: write journal: %w", err));
  }
  auto hadN = exists(f, n);
  if (!hadN) return cleanUp(base::Errorf("update: stat %s: %w", str(n), hadN.error()));
  if (*hadN) {
    if (base::Error err = removeIfExists(f, nOld)) {
      return cleanUp(base::Errorf("update: remove %s: %w", str(nOld), err));
    }
    if (base::Error err = f.Rename(n, nOld)) {
      return cleanUp(base::Errorf("update: move the current executable aside: %w", err));
    }
  }
  if (base::Error err = f.Rename(nNew, n)) {
    if (*hadN) {
      if (base::Error restoreErr = f.Rename(nOld, n)) {
        // Neither program carries the name: leave every file and the "swapping" journal for
        // the next Recover, which restores N.old.
        return base::Errorf("update: install the new executable: %w (and restore: %w)", err,
                            restoreErr);
      }
    }
    return cleanUp(base::Errorf("update: install the new executable: %w", err));
  }
  if (base::Error err = writeJournal(f, journal, kSwapped, from, to)) {
    return base::Errorf("update: write journal: %w", err);
  }
  return {};
}

base::Error Replacer::Confirm() {
  // Another replacement's swap may be under way: its journal is what recovers it after a crash.
  auto lock = fs->LockDir(Dir);
  if (!lock) return lock.error();
  return removeIfExists(*fs, path(".update"));
}

base::Error Replacer::Rollback() {
  FS& f = *fs;
  auto lock = f.LockDir(Dir);
  if (!lock) return lock.error();
  const auto n = path();
  const auto nOld = path(".old");
  const auto nRollback = path(".rollback");
  auto hasOld = exists(f, nOld);
  if (!hasOld) return base::Errorf("update: stat %s: %w", str(nOld), hasOld.error());
  if (!*hasOld) return ErrNoPreviousVersion;
  if (base::Error err = removeIfExists(f, nRollback)) {
    return base::Errorf("update: remove %s: %w", str(nRollback), err);
  }
  auto hasN = exists(f, n);
  if (!hasN) return hasN.error();
  if (*hasN) {
    if (base::Error err = f.Rename(n, nRollback)) {
      return base::Errorf("update: move the current executable aside: %w", err);
    }
  }
  if (base::Error err = f.Rename(nOld, n)) {
    if (*hasN) {
      if (base::Error restoreErr = f.Rename(nRollback, n)) {
        return base::Errorf("update: roll back: %w (and restore: %w)", err, restoreErr);
      }
    }
    return base::Errorf("update: roll back: %w", err);
  }
  base::IgnoreError(f.Remove(nRollback), "a failure leaves it for the next Recover");
  return removeIfExists(f, path(".update"));
}

}  // namespace kestrova::update
