#include "update/decide.h"

#include "base/format.h"
#include "base/json.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"
#include "update/errors.h"

namespace kestrova::update {

base::Result<std::optional<Offer>> Decide(const Manifest& m, const DecideInput& in) {
  if (m.Channel != in.Channel) {
    return base::Fail(base::Errorf("%w: %q, want %q", ErrOtherChannel, m.Channel, in.Channel));
  }
  const Version version = m.ParsedVersion();
  if (!in.Seen.empty()) {
    auto seen = ParseVersion(in.Seen);
    if (seen && version.Compare(*seen) < 0) {
      return base::Fail(base::Errorf("%w: %s < %s", ErrOlderThanSeen, m.Version, in.Seen));
    }
  }
  if (m.PublishedAt() > in.Now + base::hours(24)) {
    return base::Fail(base::Errorf("%w: %s", ErrFromFuture, m.Published));
  }
  if (version.Compare(in.Current) <= 0) return std::optional<Offer>();
  const std::string_view name = in.Name.empty() ? kExecutableName : std::string_view(in.Name);
  auto file = m.FileFor(name, in.OS, in.Arch);
  if (!file) return base::Fail(base::Errorf("%w: %s/%s", ErrNoPlatformFile, in.OS, in.Arch));
  Offer offer;
  offer.Version = m.Version;
  offer.NotesURL = m.NotesURL;
  offer.Required = in.Current.Compare(m.ParsedMinSupported()) < 0;
  offer.Stale = in.Now - m.PublishedAt() > base::hours(24 * 30);
  offer.File = std::move(*file);
  return std::optional<Offer>(std::move(offer));
}

std::string DefaultChannel(std::string_view current) {
  auto v = ParseVersion(current);
  return v && !v->Pre.empty() ? "alpha" : "stable";
}

namespace internal {

std::optional<State> parseState(std::string_view text) {
  auto root = base::ParseJSON(text);
  if (!root || !root->IsObject()) return std::nullopt;
  std::string channel;
  std::map<std::string, std::string> seen;
  // Members in order; a later one of the same name (letter case aside) counts.
  for (const base::JSONMember& m : root->members) {
    if (base::JSONNameMatches(m.name, "channel")) {
      if (m.value.kind == base::JSONKind::kNull) continue;
      if (m.value.kind != base::JSONKind::kString) return std::nullopt;
      channel = m.value.text;
    } else if (base::JSONNameMatches(m.name, "seen")) {
      if (m.value.kind == base::JSONKind::kNull) continue;
      if (!m.value.IsObject()) return std::nullopt;
      for (const base::JSONMember& e : m.value.members) {
        if (e.value.kind == base::JSONKind::kNull) {
          seen[e.name].clear();  // an empty version, dropped below
          continue;
        }
        if (e.value.kind != base::JSONKind::kString) return std::nullopt;
        seen[e.name] = e.value.text;
      }
    }
  }
  State s;
  if (ValidChannel(channel)) s.channel = channel;
  for (auto& [key, value] : seen) {
    if (ValidManifestChannel(key) && ParseVersion(value)) s.seen.emplace(key, value);
  }
  return s;
}

std::string encodeState(const State& s) {
  base::JSONWriter w;
  w.BeginObject().Key("channel").String(s.channel).Key("seen").BeginObject();
  for (const auto& [key, value] : s.seen) w.Key(key).String(value);  // std::map: ascending keys
  w.EndObject().EndObject();
  return w.Take();
}

}  // namespace internal

State stateFile::loadLocked() {
  if (path_.empty()) return {};
  auto data = fsutil::ReadRegularFile(path_, kMaxStateBytes + 1);
  if (!data || data->size() > kMaxStateBytes) return {};
  auto s = internal::parseState(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  return s ? std::move(*s) : State{};
}

State stateFile::load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Error stateFile::update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  State s = loadLocked();
  change(s);
  if (path_.empty()) return {};
  const std::string encoded = internal::encodeState(s);
  if (path_.has_parent_path()) {
    if (base::Error err = fsutil::MkdirAll(path_.parent_path(), 0700)) {
      return base::Errorf("update: create the state directory: %w", err);
    }
  }
  // Written through a flushed temporary file renamed into place: a crash at any moment leaves
  // either the old or the new state, never an empty file that would forget the seen versions.
  if (base::Error err = fsutil::WriteFileAtomic(path_, encoded, 0600)) {
    return base::Errorf("update: write the state: %w", err);
  }
  return {};
}

}  // namespace kestrova::update
