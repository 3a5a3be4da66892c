// Internals of the canon package that its tests and fuzz target reach.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fs/canon/canon.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "fsutil/node.h"
#include "platform/paths/style.h"

namespace kestrova::canon::internal {

inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxEventPath = 512;
inline constexpr size_t kReadChunk = 1024;
inline constexpr size_t kCursorBytes = 40;
inline constexpr uint64_t kMaxCursorOffset = uint64_t{1} << 31;
inline constexpr int64_t kMaxSafeInt = (int64_t{1} << 53) - 1;
inline constexpr size_t kMaxLabelBytes = 256;
inline constexpr size_t kMaxRoots = 128;

// ---- lexical rules ----

// What the lexical check makes of a path: relative to home or not, the volume ("C:" in the
// Windows style, empty in the POSIX style) and the elements. reason is empty when it passed.
struct Lexed {
  Reason reason;
  bool home = false;
  std::string volume;
  std::vector<std::string> elems;
};

// The strict form of a requested path. Both styles refuse an empty path, more than 4096
// bytes, invalid UTF-8, NUL and control characters, forms that are not absolute, empty
// elements, "." and "..". The Windows style also refuses device and extended prefixes, UNC
// paths, streams, the characters <>"|?*, elements ending in a dot or a space and DOS device
// names; its separators are "/" and "\". The POSIX style separates at "/" alone.
Lexed lex(std::string_view path, bool tilde, const paths::Style& style);
// Whether element names a DOS device (CON, COM1, LPT², "con .log"...).
bool isDeviceName(std::string_view element);
// The absolute path a lexed path names: home (cleaned) or the volume's root joined with the
// elements. Fails with "home_unavailable" for an empty or malformed home.
base::Result<std::string> expand(const Lexed& l, std::string_view home, const paths::Style& style);

// ---- cursors ----

std::string sealCursor(crypto::ByteView key, std::string_view dir, uint64_t offset);
// The offset of a cursor of dir; "cursor_bad" (ErrBadRequest) for anything else.
base::Result<uint64_t> openCursor(crypto::ByteView key, std::string_view dir,
                                  std::string_view text);

// ---- listing ----

enum class Conv { kOK, kDropped, kNotWire };
// The wire entry of a folder entry: dropped when its status is unknown, kNotWire when the
// protocol's encoder refuses it.
Conv buildEntry(const fsutil::DirEntry& d, kep::FSEntry& out);
// Folders first, then by name in byte order.
void sortEntries(std::vector<fsutil::DirEntry>& entries);
// The page at offset (see ListResolved); the caller reports Skipped.
ListResult page(crypto::ByteView key, std::string_view dir, std::string_view wire,
                const std::vector<fsutil::DirEntry>& sorted, uint64_t offset, int limit);

// Control characters dropped, invalid UTF-8 made empty, at most 256 bytes of whole characters.
std::string cutLabel(std::string_view label);
// path cut to at most 512 bytes without splitting a character.
std::string cutEventPath(std::string_view path);

// ---- test seams ----

struct Hooks {
  // The most entries a folder may have to be listed.
  size_t maxEntries = kMaxDirEntries;
  // Runs on the canonicalising task before the path is opened.
  std::function<void(const std::string& expanded)> beforeFinalize;
  // Replaces the file-system type test of final paths.
  std::function<bool(const std::string& final)> network;
  // Replaces the mount table.
  std::function<base::Result<std::vector<fsutil::MountPoint>>()> mounts;
  // Replaces the details query of one root: readable, total and available bytes.
  struct Volume {
    bool readable = true;
    std::optional<fsutil::VolumeSpace> space;
  };
  std::function<Volume(const std::string& path)> queryVolume;
};

struct FSAccess {
  static Hooks& hooks(FS& fs) { return *fs.hooks_; }
  static Resolved makeResolved(std::string path) {
    Resolved r;
    r.Path = std::move(path);
    return r;
  }
  static size_t lateCalls(FS& fs);
};

// ---- cancellable calls ----

// Blocking calls, each on a task of its own. A caller that gives up leaves the call behind;
// its late result goes to the cleanup and its task is joined by a later Start or at
// destruction.
class Calls {
 public:
  Calls() = default;
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  template <class T>
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> outcome;
    bool abandoned = false;
    std::function<void(T&)> cleanup;
    std::atomic<bool> finished{false};
  };

  template <class T>
  class Pending {
   public:
    Pending(Calls* calls, std::shared_ptr<State<T>> st, std::unique_ptr<base::TaskGroup> g)
        : calls_(calls), st_(std::move(st)), group_(std::move(g)) {}
    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&&) noexcept = default;
    ~Pending() { (void)abandon(); }  // not an error: false when nothing was pending

    // The outcome, or "canceled" (ErrOS) when ctx ends first.
    base::Result<T> Wait(const base::Context& ctx) {
      if (!st_) return base::Fail(base::Error::New("canon: call already collected"));
      {
        base::OnDoneGuard guard(ctx, [st = st_] {
          std::lock_guard lk(st->mu);
          st->cv.notify_all();
        });
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->outcome.has_value() || ctx.Done(); });
        if (st_->outcome.has_value()) {
          base::Result<T> r = std::move(*st_->outcome);
          lk.unlock();
          base::IgnoreError(group_->Wait(), "the task has handed over its outcome and is ending");
          st_.reset();
          group_.reset();
          return r;
        }
      }
      (void)abandon();  // not an error: false when nothing was pending
      return base::Fail(MakeError("canceled", ErrOS, ctx.Err()));
    }

   private:
    bool abandon() {
      if (!st_) return false;
      bool late = true;
      {
        std::lock_guard lk(st_->mu);
        if (st_->outcome.has_value()) {
          late = false;
          if (*st_->outcome && st_->cleanup) st_->cleanup(**st_->outcome);
        } else {
          st_->abandoned = true;
        }
      }
      if (late) {
        calls_->keep(std::move(group_), [st = st_] { return st->finished.load(); });
      } else {
        base::IgnoreError(group_->Wait(), "the task has finished: joins at once");
      }
      st_.reset();
      group_.reset();
      return true;
    }
    Calls* calls_;
    std::shared_ptr<State<T>> st_;
    std::unique_ptr<base::TaskGroup> group_;
  };

  template <class T>
  Pending<T> Start(std::function<base::Result<T>()> op, std::function<void(T&)> cleanup) {
    reap();
    auto st = std::make_shared<State<T>>();
    st->cleanup = std::move(cleanup);
    auto group = std::make_unique<base::TaskGroup>();
    group->Go([st, op = std::move(op)](const base::Context&) -> base::Error {
      base::Result<T> r = base::Fail(base::Error::New("canon: call failed"));
      if (base::Error panic = base::CatchPanicVoid([&] { r = op(); })) r = base::Fail(panic);
      std::unique_lock lk(st->mu);
      if (st->abandoned) {
        lk.unlock();
        if (r && st->cleanup) st->cleanup(*r);
      } else {
        st->outcome = std::move(r);
        st->cv.notify_all();
        lk.unlock();
      }
      st->finished.store(true);
      return {};
    });
    return Pending<T>(this, std::move(st), std::move(group));
  }

  // runCtx: Start, then Wait.
  template <class T>
  base::Result<T> Run(const base::Context& ctx, std::function<base::Result<T>()> op,
                      std::function<void(T&)> cleanup = nullptr) {
    if (ctx.Done()) return base::Fail(MakeError("canceled", ErrOS, ctx.Err()));
    return Start<T>(std::move(op), std::move(cleanup)).Wait(ctx);
  }

  // Calls left behind that have not been joined yet.
  size_t Late();

 private:
  struct Left {
    std::unique_ptr<base::TaskGroup> group;
    std::function<bool()> finished;
  };
  void keep(std::unique_ptr<base::TaskGroup> g, std::function<bool()> finished);
  void reap();

  std::mutex mu_;
  std::vector<Left> left_;
};

}  // namespace kestrova::canon::internal
