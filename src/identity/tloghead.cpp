#include "identity/tloghead.h"

#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "fsutil/fsutil.h"
#include "identity/device.h"
#include "identity/device_internal.h"
#include "identity/files.h"
#include "identity/initlock.h"
#include "kep/jcs.h"

namespace kestrova::identity {

namespace {

// The head-store lock: one mutex for every HeadStore of the process.
std::mutex& headsMutex() {
  static std::mutex mu;
  return mu;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Marks the encoder's refusal of a file past its size limit, which eviction can mend.
const base::Error errHeadsTooLarge = base::Error::New("heads file too large");

// Walks a JSON text the strict reader has already accepted, to find the exact text of each
// member's value (the reader's tree keeps values, not their spelling).
class rawScanner {
 public:
  explicit rawScanner(std::string_view text) : t_(text) {}

  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }
  bool consume(char c) {
    skipSpace();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // The text of the string literal at the current position, quotes included.
  std::string_view stringToken() {
    skipSpace();
    const size_t start = i_++;  // the opening quote
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;  // the closing quote
    return t_.substr(start, i_ - start);
  }
  // The text of the value at the current position.
  std::string_view valueToken() {
    skipSpace();
    const size_t start = i_;
    if (t_[i_] == '"') return stringToken();
    if (t_[i_] == '{' || t_[i_] == '[') {
      int depth = 0;
      do {
        const char c = t_[i_];
        if (c == '"') {
          stringToken();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i_;
      } while (depth > 0);
    } else {
      while (i_ < t_.size() && !isSpace(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' &&
             t_[i_] != ']') {
        ++i_;
      }
    }
    return t_.substr(start, i_ - start);
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// The members of the object text obj (already validated) as decoded key and raw value text.
std::vector<std::pair<std::string, std::string_view>> rawMembers(std::string_view obj) {
  std::vector<std::pair<std::string, std::string_view>> out;
  rawScanner s(obj);
  s.consume('{');
  if (s.consume('}')) return out;
  do {
    const std::string_view keyText = s.stringToken();
    // The key's escapes are resolved by the reader that validated the text.
    auto key = kep::parseJSON(keyText);
    s.consume(':');
    out.emplace_back(key ? std::move(key->s) : std::string(), s.valueToken());
  } while (s.consume(','));
  return out;
}

// The value text without the white space between its tokens.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      const size_t start = i++;
      while (raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
      out.append(raw.substr(start, i - start + 1));
      continue;
    }
    if (!isSpace(c)) out += c;
  }
  return out;
}

}  // namespace

base::Result<headsFile> decodeHeadsFile(std::string_view text) {
  // Float mode: entries that are not tree heads are carried along and may hold any number.
  // A key written twice is read as its last entry, as other readers of the file do, rather
  // than making the whole file (and every server's head) corrupt.
  auto tree = kep::parseJSONLastKeyWins(text, true);
  if (!tree) return base::Fail(tree.error());
  if (tree->kind != kep::jsonKind::kObject) {
    return base::Fail(base::Errorf("heads file is not a JSON object"));
  }
  headsFile out;
  for (const auto& [key, rawValue] : rawMembers(text)) {
    if (key != "heads") continue;
    rawScanner s(rawValue);
    if (s.consume('n')) break;  // null: no heads
    if (rawValue.front() != '{') {
      return base::Fail(base::Errorf("member \"heads\" is not a JSON object"));
    }
    for (const auto& [server, head] : rawMembers(rawValue)) out.Heads[server] = compact(head);
  }
  return out;
}

base::Result<std::string> encodeHeadsFile(const headsFile& file) {
  std::string out = "{\"heads\":{";
  bool first = true;
  for (const auto& [server, head] : file.Heads) {
    if (!base::ValidUTF8(server)) {
      return base::Fail(base::Errorf("server key %q is not valid UTF-8", server));
    }
    if (!first) out += ',';
    first = false;
    kep::appendJSONString(out, server);
    out += ':';
    out += head;
  }
  out += "}}";
  if (out.size() > static_cast<size_t>(kMaxHeadsFile)) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("heads file of %d bytes exceeds %d bytes", out.size(), kMaxHeadsFile),
        {errHeadsTooLarge}));
  }
  return out;
}

void evictHeads(headsFile& file, std::string_view keep) {
  // The map is in ascending byte order already: drop from the front, skipping keep.
  auto it = file.Heads.begin();
  while (file.Heads.size() > kMaxHeadServers && it != file.Heads.end()) {
    if (it->first == keep) {
      ++it;
    } else {
      it = file.Heads.erase(it);
    }
  }
  // Then make the file fit its size limit, or every later save would fail: entries that are
  // not tree heads (they protect nothing) go first, the largest first, then heads in the same
  // order as above.
  auto fits = [&] {
    auto out = encodeHeadsFile(file);
    return out.has_value() || !base::Is(out.error(), errHeadsTooLarge);
  };
  while (!fits()) {
    auto victim = file.Heads.end();
    for (auto e = file.Heads.begin(); e != file.Heads.end(); ++e) {
      if (e->first == keep || kep::ParseSTH(e->second)) continue;
      if (victim == file.Heads.end() || e->second.size() > victim->second.size()) victim = e;
    }
    if (victim == file.Heads.end()) {
      victim = file.Heads.begin();
      if (victim != file.Heads.end() && victim->first == keep) ++victim;
    }
    if (victim == file.Heads.end()) return;  // keep's entry alone is too large
    file.Heads.erase(victim);
  }
}

HeadStore::HeadStore(std::filesystem::path path, std::string server, base::Clock& clock)
    : path_(std::move(path)), server_(std::move(server)), clock_(&clock) {}

base::Result<headsFile> HeadStore::read() const {
  auto data = fsutil::ReadFileLimited(path_, kMaxHeadsFile, *clock_);
  if (!data) {
    if (base::IsNotExist(data.error())) return headsFile{};
    return base::Fail(base::Errorf("identity: transparency heads: %w", data.error()));
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  auto file = decodeHeadsFile(text);
  if (!file) {
    return base::Fail(
        base::Errorf("identity: transparency heads: %w: %w", ErrCorrupt, file.error()));
  }
  return file;
}

base::Result<std::optional<kep::STH>> HeadStore::LoadSTH() const {
  std::lock_guard lock(headsMutex());
  auto file = read();
  if (!file) return base::Fail(file.error());
  auto it = file->Heads.find(server_);
  if (it == file->Heads.end()) return std::nullopt;
  auto head = kep::ParseSTH(it->second);
  // A damaged entry counts as absent; the next save replaces it.
  if (!head) return std::nullopt;
  return std::optional<kep::STH>(std::move(*head));
}

base::Error HeadStore::SaveSTH(const kep::STH& head) const {
  auto text = kep::MarshalSTH(head);
  if (!text) return base::Errorf("identity: transparency heads: %w", text.error());

  std::lock_guard lock(headsMutex());
  auto release = lockSecrets(path_.parent_path(), *clock_);
  if (!release) return base::Errorf("identity: transparency heads: %w", release.error());

  base::Error err = [&]() -> base::Error {
    auto file = read();
    if (!file) {
      // A corrupt file holds nothing worth keeping: the checker refetches what it needs.
      if (!base::Is(file.error(), ErrCorrupt)) return file.error();
      file = headsFile{};
    }
    file->Heads.insert_or_assign(server_, std::move(*text));
    evictHeads(*file, server_);
    auto out = encodeHeadsFile(*file);
    if (!out) return base::Errorf("identity: transparency heads: %w", out.error());
    if (base::Error werr = fsutil::WriteFileAtomic(path_, *out, 0600, *clock_)) {
      return base::Errorf("identity: transparency heads: %w", werr);
    }
    return {};
  }();

  base::Error relErr = (*release)();
  if (!err && relErr) err = base::Errorf("identity: transparency heads: %w", relErr);
  return err;
}

HeadStore openHeads(const Device& device, std::string_view server) {
  return HeadStore(std::filesystem::path(internal::deviceAccess::dir(device)) / kHeadsFile,
                   std::string(server), internal::deviceAccess::clock(device));
}

}  // namespace kestrova::identity
