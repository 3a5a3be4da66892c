#include "desktop/app/support.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/random.h"
#include "desktop/app/runtime_internal.h"
#include "desktop/app/support_internal.h"
#include "fsutil/file.h"
#include "fsutil/fileops.h"
#include "fsutil/node.h"
#include "identity/ephemeral.h"
#include "platform/paths/paths.h"
#include "platform/paths/style.h"

namespace kestrova::app {

namespace fs = std::filesystem;

namespace {

// Pause between attempts on the identity lock at exit.
constexpr base::Duration kLockPoll = base::milliseconds(50);
// Tries at a fresh run directory name before giving up (clashes need 2^32 names to collide).
constexpr int kRunNameTries = 100;

const paths::Style& style() { return paths::PosixStyle(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error removeTree(const fs::path& path) {
  std::error_code ec;
  // remove_all removes links themselves and never descends through them; a missing path is
  // success.
  fs::remove_all(path, ec);
  if (ec) return base::Error::System(ec, "remove " + path.string() + ": " + ec.message());
  return {};
}

// Copies the folder src into the existing folder dst, entries in lexical order, depth first.
base::Error copyInto(const fs::path& src, const fs::path& dst, const std::set<std::string>* skip) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) return base::Error::System(ec, "open " + src.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Error::System(ec, "read " + src.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (skip != nullptr && skip->contains(lower(name))) continue;
    const fs::path from = src / name;
    auto info = fsutil::Lstat(from);
    if (!info) return info.error();
    switch (info->type) {
      case fsutil::NodeType::kDir:
        if (base::Error err = fsutil::MkdirAll(dst / name, 0700)) return err;
        if (base::Error err = copyInto(from, dst / name, nullptr)) return err;
        break;
      case fsutil::NodeType::kRegular:
        if (base::Error err = internal::copyFile(from, dst / name)) return err;
        break;
      default:
        break;  // links, devices, pipes and sockets do not belong in a kept identity
    }
  }
  return {};
}

struct identityPaths {
  fs::path identity;
  fs::path old;
};
identityPaths identityPathsOf(const std::string& local) {
  const fs::path id = fs::path(local) / kKeptIdentityName;
  return {id, fs::path(id.string() + ".old")};
}

// The identity lock of a path, for ShouldUseKept (which runs before a SupportKeep exists).
base::Result<std::optional<fsutil::File>> tryLockFile(const fs::path& local) {
  if (base::Error err = fsutil::MkdirAll(local, 0700)) return base::Fail(err);
  auto file = fsutil::File::Open(local / kIdentityLockName,
                                 fsutil::kOpenReadWrite | fsutil::kOpenCreate, 0600);
  if (!file) return base::Fail(file.error());
  if (base::Error err = file->TryLockExclusive()) {
    auto code = base::SystemCode(err);
    if (code && code->value() == static_cast<int>(std::errc::operation_would_block)) {
      return std::optional<fsutil::File>();
    }
    return base::Fail(err);
  }
  return std::optional<fsutil::File>(std::move(*file));
}

}  // namespace

// ---- SupportKeep

struct SupportKeep::state {
  std::string local;
  std::mutex mu;
  std::optional<fsutil::File> lock;  // the identity lock, while held
};

SupportKeep::SupportKeep(std::string local) : s_(std::make_shared<state>()) {
  s_->local = std::move(local);
}

SupportKeep NewSupportKeep(std::string local) { return SupportKeep(std::move(local)); }

const std::string& SupportKeep::Local() const { return s_->local; }

bool SupportKeep::Wanted() const {
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(s_->local) / kKeepMarkerName, ec);
  return !ec && fs::exists(st);
}

base::Error SupportKeep::Set(bool keep) const {
  const fs::path marker = fs::path(s_->local) / kKeepMarkerName;
  if (!keep) {
    if (base::Error err = fsutil::RemoveFileIfExists(marker)) {
      return base::Errorf("forget the choice to keep the ID: %w", err);
    }
    return {};
  }
  if (base::Error err = fsutil::MkdirAll(s_->local, 0700)) {
    return base::Errorf("create the support folder: %w", err);
  }
  auto file =
      fsutil::File::Open(marker, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenTruncate);
  base::Error err = file ? file->Close() : file.error();
  if (err) return base::Errorf("remember the choice to keep the ID: %w", err);
  return {};
}

namespace internal {

base::Result<bool> supportKeepAccess::tryHold(const SupportKeep& keep) {
  std::lock_guard lock(keep.s_->mu);
  if (keep.s_->lock) return true;
  auto file = tryLockFile(keep.s_->local);
  if (!file) return base::Fail(file.error());
  if (!*file) return false;
  keep.s_->lock = std::move(**file);
  return true;
}

base::Error supportKeepAccess::hold(const base::Context& ctx, const SupportKeep& keep,
                                    base::Clock& clock) {
  for (;;) {
    auto held = tryHold(keep);
    if (!held) return held.error();
    if (*held) return {};
    if (clock.Sleep(ctx, kLockPoll)) {
      return base::Errorf("wait for %s: %w",
                          (fs::path(keep.s_->local) / kIdentityLockName).string(), ctx.Err());
    }
  }
}

bool supportKeepAccess::holds(const SupportKeep& keep) {
  std::lock_guard lock(keep.s_->mu);
  return keep.s_->lock.has_value();
}

void supportKeepAccess::release(const SupportKeep& keep) {
  std::lock_guard lock(keep.s_->mu);
  // Closing the file drops the flock; the file stays for the next holder.
  if (keep.s_->lock) base::IgnoreError(keep.s_->lock->Close(), "a lock file holds no data");
  keep.s_->lock.reset();
}

bool isRunName(const std::string& path) {
  const std::string clean = style().Clean(path);
  const std::string last = fs::path(clean).filename().string();
  return last.size() > 4 && last.starts_with("run-");
}

base::Error copyFile(const fs::path& src, const fs::path& dst) {
  auto in = fsutil::File::OpenRegular(src);
  if (!in) return in.error();
  auto out = fsutil::File::Open(
      dst, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenExclusive, 0600);
  if (!out) {
    base::IgnoreError(in->Close(), "read-only: nothing to lose");
    return out.error();
  }
  std::array<uint8_t, 64 * 1024> buf;
  base::Error err;
  for (;;) {
    auto n = in->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if (err = out->WriteAll(std::span<const uint8_t>(buf.data(), *n)); err) break;
  }
  base::Error closeErr = out->Close();
  if (!err) err = closeErr;
  base::IgnoreError(in->Close(), "read-only: nothing to lose");
  return err;
}

base::Error replaceTree(const fs::path& src, const fs::path& dst,
                        const std::vector<std::string>& leaveOut, const RenameFunc& rename) {
  const RenameFunc& doRename = rename ? rename : RenameFunc(fsutil::RenameFile);
  std::set<std::string> skip;
  for (const std::string& name : leaveOut) skip.insert(lower(name));

  const fs::path staging = dst.string() + ".new";
  if (base::Error err = removeTree(staging)) {
    return base::Errorf("clear %s: %w", staging.string(), err);
  }
  if (base::Error err = fsutil::MkdirAll(staging, 0700)) {
    return base::Errorf("create %s: %w", staging.string(), err);
  }
  if (base::Error err = copyInto(src, staging, &skip)) {
    base::IgnoreError(removeTree(staging), "a partial copy is cleared before the next one");
    return err;
  }

  // The identity is moved aside rather than deleted, so that a failed move of the copy can
  // put it back: at no moment is neither the old nor the new one on disk.
  const fs::path old = dst.string() + ".old";
  bool moved = false;
  if (fsutil::PathExists(dst)) {
    base::Error err = removeTree(old);
    if (!err) err = doRename(dst, old);
    if (err) {
      base::IgnoreError(removeTree(staging), "a partial copy is cleared before the next one");
      return base::Errorf("remove the old %s: %w", dst.string(), err);
    }
    moved = true;
  }
  if (base::Error err = doRename(staging, dst)) {
    if (moved) {
      base::IgnoreError(doRename(old, dst),
                        "a start finding only the moved-aside copy restores it");
    }
    return base::Errorf("move %s into place: %w", staging.string(), err);
  }
  if (moved) {
    base::IgnoreError(removeTree(old), "a start removes a leftover beside the new identity");
  }
  return {};
}

base::Error recoverIdentity(const std::string& local) {
  const identityPaths p = identityPathsOf(local);
  if (!fsutil::PathExists(p.old)) return {};
  if (fsutil::PathExists(p.identity)) return removeTree(p.old);
  return fsutil::RenameFile(p.old, p.identity);
}

}  // namespace internal

// ---- Operations

base::Result<SupportDirs> LocateSupportDirs() {
  auto temp = paths::PrivateTemp();
  if (!temp) return base::Fail(base::Errorf("locate the temporary folder: %w", temp.error()));
  auto local = paths::LocalAppData();
  if (!local) {
    return base::Fail(base::Errorf("locate the local data directory: %w", local.error()));
  }
  return SupportDirs{(*temp / kSupportFolderName).string(), (*local / kSupportFolderName).string()};
}

bool ShouldUseKept(const std::string& local) {
  const fs::path marker = fs::path(local) / kKeepMarkerName;
  std::error_code ec;
  if (!fs::exists(fs::status(marker, ec))) return false;
  // A replacement cut short (power loss) may have left the identity moved aside; mend it
  // before deciding, unless another process uses the identity right now.
  auto lock = tryLockFile(local);
  if (lock && *lock) {
    base::IgnoreError(internal::recoverIdentity(local),
                      "an identity left moved aside stays for the next start");
  }
  const fs::path keys = fs::path(local) / kKeptIdentityName / "keys";
  return fs::is_directory(fs::status(keys, ec));
}

base::Error FinalizeSupportRun(const base::Context& ctx, const SupportKeep& keep,
                               const std::string& dataDir, const std::vector<std::string>& leaveOut,
                               base::Clock& clock) {
  using access = internal::supportKeepAccess;
  const fs::path identity = fs::path(keep.Local()) / kKeptIdentityName;
  const bool isIdentity = internal::sameDir(style(), dataDir, identity.string());
  const bool wanted = keep.Wanted();

  if (wanted && !isIdentity && internal::isRunName(dataDir)) {
    base::Error err = access::hold(ctx, keep, clock);
    if (!err) err = internal::replaceTree(dataDir, identity, leaveOut);
    access::release(keep);
    if (err) {
      base::IgnoreError(keep.Set(false), "the keep failure is what the caller reports");
      return base::Errorf("keep the support identity: %w", err);
    }
    return {};
  }
  if (!wanted && isIdentity) {
    base::Error err = access::hold(ctx, keep, clock);
    if (!err) err = WipeDir(ctx, identity.string(), {}, {}, clock);
    if (err) return base::Errorf("forget the kept support identity: %w", err);
  }
  return {};
}

base::Result<std::string> NewSupportRun(const std::string& root) {
  if (!style().IsAbs(root)) {
    return base::Fail(base::Errorf("support root %q must be absolute", root));
  }
  if (base::Error err = paths::MakePrivateDirs(root)) {
    return base::Fail(base::Errorf("create the support root: %w", err));
  }
  std::error_code ec;
  for (int i = 0; i < kRunNameTries; ++i) {
    const fs::path dir = fs::path(root) / ("run-" + base::RandomDigits());
    // create_directory reports false for a name that exists: it is never reused.
    if (!fs::create_directory(dir, ec)) {
      if (ec) break;
      continue;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      base::IgnoreError(removeTree(dir), "an empty directory of ours; the sweep gets it too");
      break;
    }
    return dir.string();
  }
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return base::Fail(base::Errorf("create the support run directory: %w",
                                 base::Error::System(ec, "mkdir " + root + ": " + ec.message())));
}

base::Error SweepSupportRuns(const std::string& root, const std::string& current) {
  auto entries = fsutil::ListFolder(root);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return {};
    return base::Errorf("read the support root: %w", entries.error());
  }
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<base::Error> errs;
  for (const fsutil::FolderEntry& entry : *entries) {
    if (!entry.name.starts_with("run-")) continue;
    const fs::path dir = fs::path(root) / entry.name;
    auto info = fsutil::Lstat(dir);
    if (!info || info->type != fsutil::NodeType::kDir) continue;
    if (!current.empty() && internal::sameDir(style(), dir.string(), current)) continue;
    if (base::Error err = removeTree(dir)) {
      errs.push_back(base::Errorf("remove %s: %w", entry.name, err));
    }
  }
  return base::Join(std::move(errs));
}

bool IsSupportRun(const std::string& root, const std::string& dir) {
  const fs::path clean(style().Clean(dir));
  if (!internal::isRunName(clean.string())) return false;
  return internal::sameDir(style(), style().Clean(clean.parent_path().string()), root);
}

base::Error WipeDir(const base::Context& ctx, const std::string& dir, RemoveFunc remove,
                    SleepFunc sleep, base::Clock& clock) {
  for (int n = 1;; ++n) {
    base::Error err = remove ? remove(dir) : removeTree(dir);
    if (!err) {
      if (!fsutil::PathExists(dir)) return {};
      err = ErrDirStillExists;
    }
    if (ctx.Done() || n >= kWipeAttempts) {
      return base::Errorf("wipe %s after %d attempts: %w", dir, n, err);
    }
    base::Error slept = sleep ? sleep(ctx, kWipePause) : clock.Sleep(ctx, kWipePause);
    base::IgnoreError(slept, "an ended context is seen after the next attempt");
  }
}

// ---- The process entry's steps

base::Error startSupportRun(SupportOptions& opts, const SupportKeep& keep, base::Clock& clock) {
  if (!opts.keepID) {
    auto dir = NewSupportRun(opts.supportTemp);
    if (!dir) return dir.error();
    opts.dataDirAbs = *dir;
    opts.wipe = true;
    return {};
  }
  auto held = internal::supportKeepAccess::tryHold(keep);
  if (!held) return base::Errorf("lock the support identity: %w", held.error());
  // Another support process runs on the identity: leave it alone; this one is about to find
  // the single-instance lock taken.
  if (!*held) return {};
  base::IgnoreError(internal::recoverIdentity(opts.supportLocal),
                    "an identity left moved aside stays for the next start");
  return discardEndedIdentity(opts.dataDirAbs, clock.Now(), clock);
}

base::Error discardEndedIdentity(const std::string& dataDir, base::Time now, base::Clock& clock) {
  auto ended = identity::StoredEphemeralExpired(dataDir, now);
  if (!ended || !*ended) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kSupportWipeLimit);
  base::Error err = WipeDir(ctx, dataDir, {}, {}, clock);
  cancel();
  if (err) return base::Errorf("remove the ended temporary identity: %w", err);
  return {};
}

void finishSupportRun(const SupportOptions& opts, const SupportKeep& keep, std::ostream& err,
                      base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kSupportWipeLimit);
  base::Error failed =
      FinalizeSupportRun(ctx, keep, opts.dataDirAbs, {std::string(kWebviewFolderName)}, clock);
  cancel();
  if (failed) err << "kestrova: " << failed.Text() << "\n";
  if (opts.wipe) wipeSupportRun(opts, err, clock);
  err.flush();
}

void wipeSupportRun(const SupportOptions& opts, std::ostream& err, base::Clock& clock) {
  if (!IsSupportRun(opts.supportTemp, opts.dataDirAbs)) {
    err << "kestrova: refusing to wipe " << opts.dataDirAbs << "\n";
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kSupportWipeLimit);
  base::Error failed = WipeDir(ctx, opts.dataDirAbs, {}, {}, clock);
  cancel();
  if (failed) err << "kestrova: " << failed.Text() << "\n";
}

}  // namespace kestrova::app
