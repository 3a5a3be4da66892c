#include "update/manifest.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "platform/net/http.h"
#include "update/errors.h"

namespace kestrova::update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }
bool isNameRest(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,max-1}$"
bool matchName(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && isAlnum(s[0]) &&
         std::all_of(s.begin() + 1, s.end(), isNameRest);
}

// "^[a-z0-9]{1,16}$"
bool matchOSArch(std::string_view s) {
  return !s.empty() && s.size() <= 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || isLower(c); });
}

// "^[0-9A-Za-z][0-9A-Za-z._-]{0,63}/[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"
bool matchPath(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  return matchName(s.substr(0, slash), 64) && matchName(s.substr(slash + 1), 128);
}

// "^[0-9a-f]{64}$"
bool matchDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// ---- Decoding: the reader's rules over the generic JSON tree.

base::Error unknownField(std::string_view name) {
  return base::Errorf("json: unknown field %q", name);
}

base::Error wrongType(std::string_view field, std::string_view want, const base::JSONValue& v) {
  static constexpr std::string_view kKinds[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  std::string_view got = kKinds[static_cast<int>(v.kind)];
  if (v.kind == base::JSONKind::kNumber) {
    return base::Errorf("json: cannot read number %s into %s %q", v.text, want, field);
  }
  return base::Errorf("json: cannot read %s into %s %q", got, want, field);
}

base::Error decodeString(std::string_view field, const base::JSONValue& v, std::string& out) {
  if (v.kind == base::JSONKind::kNull) return {};  // null leaves the member as it is
  if (v.kind != base::JSONKind::kString) return wrongType(field, "string", v);
  out = v.text;
  return {};
}

base::Error decodeInt(std::string_view field, const base::JSONValue& v, int64_t& out) {
  if (v.kind == base::JSONKind::kNull) return {};
  if (v.kind != base::JSONKind::kNumber) return wrongType(field, "integer", v);
  auto n = v.Int();
  if (!n) return wrongType(field, "integer", v);
  out = *n;
  return {};
}

// Decodes an object's members into fields in document order: a name is looked up exactly
// first, then without regard to letter case; a later occurrence overwrites an earlier one.
template <class T>
using FieldDecoder = std::function<base::Error(const base::JSONValue&, T&)>;
template <class T>
struct Field {
  std::string_view name;
  FieldDecoder<T> decode;
};

template <class T>
base::Error decodeObject(const base::JSONValue& v, std::span<const Field<T>> fields, T& out) {
  for (const base::JSONMember& m : v.members) {
    const Field<T>* field = nullptr;
    for (const Field<T>& f : fields) {
      if (f.name == m.name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field<T>& f : fields) {
        if (base::JSONNameMatches(f.name, m.name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) return unknownField(m.name);
    if (base::Error err = field->decode(m.value, out)) return err;
  }
  return {};
}

template <class T>
Field<T> stringField(std::string_view name, std::string T::*member) {
  return {name, [name, member](const base::JSONValue& v, T& out) {
            return decodeString(name, v, out.*member);
          }};
}
template <class T>
Field<T> intField(std::string_view name, int64_t T::*member) {
  return {name, [name, member](const base::JSONValue& v, T& out) {
            return decodeInt(name, v, out.*member);
          }};
}

base::Error decodeFile(const base::JSONValue& v, File& out) {
  static const std::vector<Field<File>> kFields = {
      stringField<File>("name", &File::Name), stringField<File>("os", &File::OS),
      stringField<File>("arch", &File::Arch), stringField<File>("path", &File::Path),
      intField<File>("size", &File::Size),    stringField<File>("sha256", &File::SHA256),
  };
  if (v.kind == base::JSONKind::kNull) return {};
  if (!v.IsObject()) return wrongType("files", "object", v);
  return decodeObject<File>(v, kFields, out);
}

base::Error decodeFiles(const base::JSONValue& v, Manifest& out) {
  if (v.kind == base::JSONKind::kNull) return {};
  if (v.kind != base::JSONKind::kArray) return wrongType("files", "array", v);
  std::vector<File> files(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (base::Error err = decodeFile(v.items[i], files[i])) return err;
  }
  out.Files = std::move(files);
  return {};
}

base::Error decodeManifest(const base::JSONValue& v, Manifest& out) {
  static const std::vector<Field<Manifest>> kFields = {
      intField<Manifest>("schema", &Manifest::Schema),
      stringField<Manifest>("product", &Manifest::Product),
      stringField<Manifest>("channel", &Manifest::Channel),
      stringField<Manifest>("version", &Manifest::Version),
      stringField<Manifest>("published", &Manifest::Published),
      stringField<Manifest>("min_supported", &Manifest::MinSupported),
      stringField<Manifest>("notes_url", &Manifest::NotesURL),
      {"files", decodeFiles},
  };
  if (v.kind == base::JSONKind::kNull) return {};
  if (!v.IsObject()) return wrongType("manifest", "object", v);
  return decodeObject<Manifest>(v, kFields, out);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the first JSON value of text ends, judged by its brackets and strings only (the
// value itself is checked by the JSON reader); text.size() when it does not end.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return i;
  auto skipString = [&](size_t at) {  // at: the opening quote; returns past the closing one
    for (size_t j = at + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return text.size();
  };
  const char first = text[i];
  if (first == '"') return skipString(i);
  if (first != '{' && first != '[') {
    while (i < text.size() && !isSpace(text[i]) &&
           std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }
  size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return text.size();
}

// ---- RFC 3339

bool twoDigits(std::string_view s, size_t at, int lo, int hi, int* out) {
  if (!isDigit(s[at]) || !isDigit(s[at + 1])) return false;
  *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return *out >= lo && *out <= hi;
}

}  // namespace

namespace internal {
bool matchName(std::string_view name) { return update::matchName(name, 128); }
bool matchPath(std::string_view path) { return update::matchPath(path); }
}  // namespace internal

base::Result<base::Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("parsing time %q: %s", text, why));
  };
  if (text.size() < 20) return bad("too short for an RFC 3339 date and time");
  int year = 0;
  int hi = 0;
  int lo = 0;
  if (!twoDigits(text, 0, 0, 99, &hi) || !twoDigits(text, 2, 0, 99, &lo)) return bad("bad year");
  year = hi * 100 + lo;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return bad("want the form 2006-01-02T15:04:05Z07:00");
  }
  if (!twoDigits(text, 5, 1, 12, &month)) return bad("month out of range");
  const std::chrono::year_month_day_last last{std::chrono::year(year) / std::chrono::month(month) /
                                              std::chrono::last};
  if (!twoDigits(text, 8, 1, static_cast<int>(static_cast<unsigned>(last.day())), &day)) {
    return bad("day out of range");
  }
  if (!twoDigits(text, 11, 0, 23, &hour)) return bad("hour out of range");
  if (!twoDigits(text, 14, 0, 59, &minute)) return bad("minute out of range");
  if (!twoDigits(text, 17, 0, 59, &second)) return bad("second out of range");
  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest[1])) {
    size_t n = 1;
    int64_t scale = 100'000'000;
    while (n < rest.size() && isDigit(rest[n])) {
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (rest != "Z") {
    int oh = 0;
    int om = 0;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !twoDigits(rest, 1, 0, 23, &oh) || !twoDigits(rest, 4, 0, 59, &om)) {
      return bad("want \"Z\" or a zone offset such as +01:00");
    }
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  }
  const auto days = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                                          std::chrono::day(day));
  const int64_t secs = int64_t{days.time_since_epoch().count()} * 86400 + hour * 3600 +
                       minute * 60 + second - offset;
  // base::Time counts nanoseconds in 64 bits: roughly the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return bad("out of the range the program can hold");
  return base::Time(base::seconds(secs) + base::nanoseconds(nanos));
}

std::optional<File> Manifest::FileFor(std::string_view name, std::string_view os,
                                      std::string_view arch) const {
  for (const File& f : Files) {
    if (f.Name == name && f.OS == os && f.Arch == arch) return f;
  }
  return std::nullopt;
}

base::Error check(Manifest& m) {
  if (m.Schema != 1) return base::Errorf("%w: schema %d", ErrInvalidManifest, m.Schema);
  if (m.Product != "kestrova") return base::Errorf("%w: product %q", ErrInvalidManifest, m.Product);
  if (!ValidManifestChannel(m.Channel)) {
    return base::Errorf("%w: channel %q", ErrInvalidManifest, m.Channel);
  }
  auto version = ParseVersion(m.Version);
  if (!version) return base::Errorf("%w: version: %w", ErrInvalidManifest, version.error());
  if (version->IsDev()) {
    return base::Errorf("%w: version %s is a development version", ErrInvalidManifest, m.Version);
  }
  auto minSupported = ParseVersion(m.MinSupported);
  if (!minSupported) {
    return base::Errorf("%w: min_supported: %w", ErrInvalidManifest, minSupported.error());
  }
  if (minSupported->Compare(*version) > 0) {
    return base::Errorf("%w: min_supported %s above version %s", ErrInvalidManifest, m.MinSupported,
                        m.Version);
  }
  auto published = ParseRFC3339(m.Published);
  if (!published) return base::Errorf("%w: published: %w", ErrInvalidManifest, published.error());
  if (!m.NotesURL.empty()) {
    auto u = net::ParseURL(m.NotesURL);
    if (!u || m.NotesURL.size() > kMaxNotesURLBytes || u->scheme != "https" || u->host.empty() ||
        u->has_user) {
      return base::Errorf("%w: notes_url %q", ErrInvalidManifest, m.NotesURL);
    }
  }
  if (m.Files.empty() || m.Files.size() > kMaxManifestFiles) {
    return base::Errorf("%w: %d files", ErrInvalidManifest, m.Files.size());
  }
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    if (!matchName(f.Name, 128) || !matchOSArch(f.OS) || !matchOSArch(f.Arch)) {
      return base::Errorf("%w: file %d: name %q, os %q, arch %q", ErrInvalidManifest, i, f.Name,
                          f.OS, f.Arch);
    }
    if (!matchPath(f.Path) || f.Path != m.Version + "/" + f.Name) {
      return base::Errorf("%w: file %d: path %q (want %s/%s)", ErrInvalidManifest, i, f.Path,
                          m.Version, f.Name);
    }
    if (f.Size < 1 || f.Size > kMaxFileSize) {
      return base::Errorf("%w: file %d: size %d", ErrInvalidManifest, i, f.Size);
    }
    if (!matchDigest(f.SHA256)) {
      return base::Errorf("%w: file %d: sha256 %q", ErrInvalidManifest, i, f.SHA256);
    }
    for (size_t j = 0; j < i; ++j) {
      const File& g = m.Files[j];
      if (g.Name == f.Name && g.OS == f.OS && g.Arch == f.Arch) {
        return base::Errorf("%w: file %d: duplicate [%s %s %s]", ErrInvalidManifest, i, f.Name,
                            f.OS, f.Arch);
      }
    }
  }
  m.parsedVersion_ = std::move(*version);
  m.parsedMinSupported_ = std::move(*minSupported);
  m.publishedAt_ = *published;
  return {};
}

base::Result<Manifest> Parse(std::string_view data) {
  if (data.size() > kMaxManifestBytes) {
    return base::Fail(base::Errorf("%w: %d bytes", ErrInvalidManifest, data.size()));
  }
  const size_t end = firstValueEnd(data);
  auto value = base::ParseJSON(data.substr(0, end));
  if (!value) return base::Fail(base::Errorf("%w: %w", ErrInvalidManifest, value.error()));
  Manifest m;
  if (base::Error err = decodeManifest(*value, m)) {
    return base::Fail(base::Errorf("%w: %w", ErrInvalidManifest, err));
  }
  for (char c : data.substr(end)) {
    if (!isSpace(c)) return base::Fail(base::Errorf("%w: trailing data", ErrInvalidManifest));
  }
  if (base::Error err = check(m)) return base::Fail(err);
  return m;
}

base::Result<Manifest> Parse(std::span<const uint8_t> data) {
  return Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace kestrova::update
