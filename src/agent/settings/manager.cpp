// The Manager: the one owner of the settings file in this process.
#include <exception>
#include <filesystem>

#include "agent/settings/file_internal.h"
#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/format.h"
#include "platform/paths/paths.h"

namespace kestrova::settings {

using namespace internal;
namespace fs = std::filesystem;

Manager::Manager(std::string path, std::shared_ptr<keystore::Store> keys,
                 std::shared_ptr<LockSource> lock, std::shared_ptr<AuditSink> audit,
                 base::Clock& clock)
    : path_(std::move(path)),
      keys_(std::move(keys)),
      lock_(std::move(lock)),
      audit_(std::move(audit)),
      clock_(&clock) {}

Manager::~Manager() = default;

base::Result<std::unique_ptr<Manager>> Manager::Open(std::string_view path,
                                                     std::shared_ptr<keystore::Store> keys,
                                                     std::shared_ptr<LockSource> lock,
                                                     std::shared_ptr<AuditSink> audit,
                                                     base::Clock& clock) {
  if (path.empty() || !keys || !lock || !audit) {
    return base::Fail(base::Error::New("settings: Path, Keys, Lock and Audit are required"));
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) {
    return base::Fail(
        base::Errorf("settings: resolve path: %w", base::Error::System(ec, "absolute")));
  }
  if (base::Error err = paths::MakePrivateDirs(abs.parent_path())) {
    return base::Fail(base::Errorf("settings: create directory: %w", err));
  }
  std::unique_ptr<Manager> m(
      new Manager(abs.string(), std::move(keys), std::move(lock), std::move(audit), clock));
  std::vector<Event> events;
  base::Error err;
  {
    // The same order as every later call: mu_, then the path's mutex and lock file.
    std::lock_guard guard(m->mu_);
    auto held = lockConfig(abs, clock);
    if (!held) return base::Fail(held.error());
    err = m->OpenLocked(events);
    held->Release();
  }
  m->Emit(events);
  if (err) return base::Fail(err);
  return m;
}

bool Manager::InputControlActive() {
  try {
    return lock_->InputControlActive();
  } catch (...) {
    return true;  // a source that cannot answer must not let a weakening through
  }
}

void Manager::Emit(const std::vector<Event>& events) {
  for (const Event& e : events) {
    try {
      audit_->Record(e);
    } catch (...) {
      // The sink's failure is its own; the Manager's outcome stands.
    }
  }
}

base::Error Manager::OpenLocked(std::vector<Event>& events) {
  auto key = loadKey(*keys_, !InputControlActive());
  if (!key) {
    if (base::Is(key.error(), ErrKeyUnavailable)) {
      std::error_code ec;
      if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found && !ec) {
        events.push_back({"settings.tamper", "key_missing", {}});
      }
      events.push_back({"settings.change_denied", "open", {}});
      return base::Errorf("%w: %s is unavailable", ErrWeakeningRefused, kKeyName);
    }
    return key.error();
  }
  key_ = std::move(key->key);
  auto gen = loadGen(*keys_);
  if (!gen) {
    key_.Clear();
    return gen.error();
  }
  gen_ = gen->gen;
  base::Error err =
      LoadLocked({.fresh = key->fresh, .diff_check = false, .open_check = true}, events);
  if (err) key_.Clear();
  return err;
}

base::Result<uint64_t> Manager::MinGen() {
  auto stored = loadGen(*keys_);
  if (!stored) return base::Fail(stored.error());
  return std::max(stored->gen, gen_);
}

base::Error Manager::LoadLocked(LoadOptions opts, std::vector<Event>& events) {
  auto stored = loadGen(*keys_);
  if (!stored) return stored.error();
  const uint64_t n = std::max(stored->gen, gen_);

  Settings record;
  std::string problem;
  bool rewrite = false;
  uint64_t file_gen = 0;
  auto data = readConfig(path_, *clock_);
  if (!data) {
    if (base::IsNotExist(data.error())) {
      record = Default();
      // A first start (fresh key, no generation anywhere) is no finding.
      if (!(opts.fresh && !stored->found)) problem = "file_missing";
      rewrite = true;
    } else if (base::Is(data.error(), ErrConfigFile)) {
      record = Default();
      problem = "corrupt";
      rewrite = true;
    } else {
      return base::Errorf("settings: read config: %w", data.error());
    }
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    auto doc = parseDoc(bytes, key_.span(), opts.fresh);
    if (!doc) return doc.error();
    record = std::move(doc->settings);
    problem = std::move(doc->problem);
    file_gen = doc->generation;
    rewrite = !problem.empty() || doc->legacy;
    if (problem.empty() && ((!doc->legacy && file_gen < n) || (doc->legacy && n != 0))) {
      problem = "rollback";
      rewrite = true;
    }
  }

  if (!problem.empty()) {
    record.security = strengthenedOnly(record.security, cur_.security);
    events.push_back({"settings.tamper", problem, {}});
    if (opts.open_check && InputControlActive()) {
      events.push_back({"settings.change_denied", "open", {}});
      return base::Errorf("%w: config.json failed verification (%s)", ErrWeakeningRefused, problem);
    }
  }
  if (opts.diff_check) {
    auto weak = weakeningFields(Diff(cur_, record));
    if (!weak.empty() && InputControlActive()) {
      events.push_back({"settings.change_denied", "reload", weak});
      record = cur_;
      rewrite = true;
    }
  }
  if (rewrite) {
    if (base::Error err = CommitLocked(nullptr, record)) return err;
  } else if (file_gen > gen_) {
    gen_ = file_gen;
    base::IgnoreError(saveGen(*keys_, gen_), "the counter catches up at the next load or commit");
  }
  cur_ = std::move(record);
  return {};
}

base::Error Manager::CommitLocked(const Settings* previous, const Settings& record) {
  auto n = MinGen();
  if (!n) return n.error();
  const uint64_t g = *n + 1;
  auto bytes = encode(key_.span(), g, record);
  if (!bytes) return bytes.error();
  if (base::Error err = writeFileAtomic(path_, *bytes, *clock_)) {
    return base::Errorf("settings: write config: %w", err);
  }
  gen_ = g;
  base::Error err = saveGen(*keys_, g);
  if (err && previous) {
    // Put the settings still in force back on disk; the generation stays above the stored one.
    if (auto old = encode(key_.span(), g, *previous)) {
      base::IgnoreError(writeFileAtomic(path_, *old, *clock_),
                        "best effort: the error below is the news");
    }
  }
  return err;
}

base::Error Manager::AdoptNewerLocked() {
  auto n = MinGen();
  if (!n) return n.error();
  auto data = readConfig(path_, *clock_);
  if (!data) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  auto doc = parseDoc(bytes, key_.span(), false);
  if (!doc || !doc->problem.empty() || doc->legacy || doc->generation <= gen_ ||
      doc->generation < *n) {
    return {};
  }
  if (!weakeningFields(Diff(cur_, doc->settings)).empty() && InputControlActive()) return {};
  cur_ = std::move(doc->settings);
  gen_ = doc->generation;
  return {};
}

Settings Manager::Get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::pair<Settings, base::Error> Manager::Update(const ChangeFunc& change) {
  std::vector<Event> events;
  std::pair<Settings, base::Error> result;
  {
    std::lock_guard lock(mu_);
    if (key_.empty()) return {Settings{}, ErrClosed};
    auto held = lockConfig(path_, *clock_);
    if (!held) return {cur_, held.error()};
    if (base::Error err = AdoptNewerLocked()) return {cur_, err};
    Settings edited = cur_;
    base::Error err;
    try {
      err = change ? change(edited) : base::Error();
    } catch (const std::exception& e) {
      err = base::Errorf("settings: change function failed: %s", e.what());
    } catch (...) {
      err = base::Error::New("settings: change function failed");
    }
    if (err) return {cur_, err};
    auto normalized = normalize(edited);
    if (!normalized) return {cur_, normalized.error()};
    const auto changes = Diff(cur_, *normalized);
    if (changes.empty()) return {cur_, {}};
    const auto weak = weakeningFields(changes);
    if (!weak.empty() && InputControlActive()) {
      events.push_back({"settings.change_denied", "", weak});
      result = {cur_, lockedError(weak)};
    } else if (base::Error cerr = CommitLocked(&cur_, *normalized)) {
      result = {cur_, cerr};
    } else {
      cur_ = std::move(*normalized);
      result = {cur_, {}};
    }
  }
  Emit(events);
  return result;
}

base::Error Manager::Reload() {
  std::vector<Event> events;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (key_.empty()) return ErrClosed;
    auto held = lockConfig(path_, *clock_);
    if (!held) return held.error();
    err = LoadLocked({.fresh = false, .diff_check = true, .open_check = false}, events);
  }
  Emit(events);
  return err;
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  key_.Clear();
}

}  // namespace kestrova::settings
