// The shell's parts that the package and its tests reach: the one-slot mailbox, the open-once
// window set, the tray state and the tray label checks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/queue.h"
#include "desktop/app/registry.h"

namespace kestrova::app::internal {

// The eight keys a tray label may have.
inline constexpr std::string_view kTrayLabelKeys[] = {"show",
                                                      "quit",
                                                      "pause",
                                                      "stop_ai",
                                                      "status.online",
                                                      "status.offline",
                                                      "status.cert_renewing",
                                                      "status.cert_error"};
inline constexpr size_t kMaxLabelRunes = 100;

using Labels = std::map<std::string, std::string>;

// What the tray shows; copied whole into the mailbox.
struct trayState {
  std::map<std::string, std::string> Labels;
  // The runtime's status code; empty before its first status.
  std::string Code;
  bool Paused = false;
  bool AIActive = false;
  bool AIVisible = false;

  bool operator==(const trayState&) const = default;
};

// Holds only the newest value put; one reader takes it.
template <class T>
class latest {
 public:
  latest() : wake_(1) {}

  // Stores v as the pending value (replacing an unread one) and wakes the reader. Never
  // blocks on the reader.
  void Put(T v) {
    {
      std::lock_guard l(mu_);
      pending_ = std::move(v);
      ready_ = true;
    }
    // A full queue means a wake-up is already due.
    static_cast<void>(wake_.TrySend(true));  // not an error: a full queue already holds one
  }

  // Until ctx ends: waits for a wake-up and calls fn with the pending value, outside the lock.
  void Run(const base::Context& ctx, const std::function<void(const T&)>& fn) {
    for (;;) {
      if (!wake_.Recv(ctx).has_value()) return;
      T v;
      bool ready;
      {
        std::lock_guard l(mu_);
        ready = ready_;
        ready_ = false;
        v = std::move(pending_);
        pending_ = T{};
      }
      if (ready) fn(v);
    }
  }

 private:
  std::mutex mu_;
  T pending_{};
  bool ready_ = false;
  base::Queue<bool> wake_;
};

// The windows of a registry, each created once on first Open and kept (never removed).
template <class W>
class windowSet {
 public:
  using Creator = std::function<base::Result<std::shared_ptr<W>>(const WindowSpec&)>;

  windowSet(Registry reg, Creator create) : reg_(std::move(reg)), create_(std::move(create)) {}

  // The window of a registered kind, created now if it is the first Open. Creation runs under
  // the set's lock, so two concurrent opens of one name create one window. Failures:
  // "window kind %q is not registered"; "create window %s: %w" (nothing is remembered).
  base::Result<std::shared_ptr<W>> Open(std::string_view name) {
    auto spec = reg_.Lookup(name);
    if (!spec) return base::Fail(base::Errorf("window kind %q is not registered", name));
    std::lock_guard l(mu_);
    auto it = open_.find(spec->Name);
    if (it != open_.end()) return it->second;
    auto w = create_(*spec);
    if (!w.has_value()) {
      return base::Fail(base::Errorf("create window %s: %w", spec->Name, w.error()));
    }
    open_.emplace(spec->Name, *w);
    return *w;
  }

  // The windows created so far.
  std::map<std::string, std::shared_ptr<W>> Opened() const {
    std::lock_guard l(mu_);
    return open_;
  }

 private:
  const Registry reg_;
  const Creator create_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<W>> open_;
};

// One label text: valid UTF-8 ("not valid UTF-8"); not empty once white space is trimmed
// ("empty label"); at most 100 code points ("%d code points, the limit is %d"); no control
// (U+0000-U+001F, U+007F-U+009F) or bidirectional formatting character (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069): "control or bidirectional character U+%04X" with the
// first one.
base::Error checkLabelText(std::string_view text);

// All-or-nothing: a copy of labels when every key is one of kTrayLabelKeys and every text
// passes checkLabelText. Failures: "tray labels: no labels given"; "tray labels: unknown key
// of %d bytes" (the key is not echoed); "tray label %q: %w" with the key.
base::Result<Labels> checkLabels(const Labels& labels);

}  // namespace kestrova::app::internal
