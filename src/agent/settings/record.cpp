// The settings record: defaults, the rules a stored record satisfies, and the lenient forms
// used for values read from an untrusted file.
#include <algorithm>
#include <charconv>

#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/format.h"
#include "base/utf8.h"
#include "kep/id.h"

namespace kestrova::settings {

using namespace internal;

General DefaultGeneral() {
  General g;
  g.theme = "system";
  g.sound_on_request = true;
  return g;
}

Security DefaultSecurity() {
  Security s;
  s.audit_retention_days = kDefaultRetentionDays;
  s.update_check = true;
  s.files_max_size = kDefaultFilesMaxSize;
  s.files_per_session = kDefaultFilesPerSession;
  s.clipboard_allow = true;
  s.android_sensitive_pause_known = true;
  return s;
}

Settings Default() { return Settings{DefaultGeneral(), DefaultSecurity()}; }

bool Security::SensitivePauseFor(std::string_view peer_id) const {
  if (android_sensitive_pause_known) return true;
  auto id = kep::ParseID(peer_id);
  if (!id) return true;
  return !std::binary_search(known_devices.begin(), known_devices.end(), *id);
}

namespace internal {
namespace {

base::Error Invalid(std::string_view detail) { return base::Errorf("%w: %s", ErrInvalid, detail); }

// Category Cf (format), Unicode 15.
constexpr std::pair<char32_t, char32_t> kFormatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool HasControlOrFormat(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = base::DecodeRune(s);
    if (isControlOrFormat(r)) return true;
    s.remove_prefix(width);
  }
  return false;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// One DNS-style label: 1 to 63 of [a-z0-9-], not starting or ending with '-'.
bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-')) return false;
  }
  return true;
}

// A number from lo to hi written canonically: digits only, no leading zero.
bool CanonicalNumber(std::string_view s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v >= lo && v <= hi;
}

}  // namespace

bool isControlOrFormat(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0x2028 || r == 0x2029) return true;
  for (const auto& [lo, hi] : kFormatRanges) {
    if (r < lo) return false;
    if (r <= hi) return true;
  }
  return false;
}

base::Error validateDeviceName(std::string_view name) {
  if (name.size() > 256) return Invalid("device name too long");
  if (!base::ValidUTF8(name)) return Invalid("device name is not valid UTF-8");
  if (HasControlOrFormat(name))
    return Invalid("device name contains a control or format character");
  if (base::CountRunes(name) > 64) {
    return Invalid(base::Sprintf("device name longer than %d characters", 64));
  }
  return {};
}

base::Error validateLanguage(std::string_view tag) {
  if (tag.empty()) return {};
  // ^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,3}$, at most 35 bytes.
  auto bad = [] { return Invalid("language tag"); };
  if (tag.size() > 35) return bad();
  size_t i = 0;
  while (i < tag.size() && IsAlpha(tag[i])) ++i;
  if (i < 2 || i > 3) return bad();
  int subtags = 0;
  while (i < tag.size()) {
    if (tag[i] != '-' || ++subtags > 3) return bad();
    const size_t start = ++i;
    while (i < tag.size() && IsAlnum(tag[i])) ++i;
    if (i - start < 2 || i - start > 8) return bad();
  }
  return {};
}

base::Error validateTheme(std::string_view theme) {
  if (theme == "system" || theme == "light" || theme == "dark") return {};
  return Invalid("theme");
}

base::Error validate(const General& g) {
  if (auto err = validateDeviceName(g.device_name)) return err;
  if (auto err = validateLanguage(g.language)) return err;
  return validateTheme(g.theme);
}

General sanitize(General g) {
  if (validateDeviceName(g.device_name)) g.device_name.clear();
  if (validateLanguage(g.language)) g.language.clear();
  if (validateTheme(g.theme)) g.theme = "system";
  return g;
}

namespace {
// The canonical form of one list entry, or nothing when it fails the entry rule.
std::optional<std::string> CanonicalID(std::string_view entry) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Surrounding white space fails; non-ASCII white space fails in ParseID, which takes only
  // digits, spaces and hyphens.
  if (!entry.empty() && (space(entry.front()) || space(entry.back()))) return std::nullopt;
  auto id = kep::ParseID(entry);
  if (!id) return std::nullopt;
  return *id;
}

void SortUnique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}
}  // namespace

base::Result<std::vector<std::string>> normalizeIDs(const std::vector<std::string>& ids,
                                                    std::string_view label) {
  if (ids.size() > kMaxIDs) {
    return base::Fail(Invalid(base::Sprintf("%s: more than %d entries", label, kMaxIDs)));
  }
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& entry : ids) {
    auto id = CanonicalID(entry);
    if (!id) return base::Fail(Invalid(base::Sprintf("%s: bad device ID", label)));
    out.push_back(std::move(*id));
  }
  SortUnique(out);
  return out;
}

std::vector<std::string> validIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(std::min(ids.size(), kMaxIDs * 2));
  for (const auto& entry : ids) {
    if (auto id = CanonicalID(entry)) out.push_back(std::move(*id));
  }
  SortUnique(out);
  if (out.size() > kMaxIDs) out.resize(kMaxIDs);
  return out;
}

base::Result<std::string> normalizeServer(std::string_view addr) {
  if (addr.empty()) return std::string();
  if (addr.size() > 259) return base::Fail(Invalid("server address too long"));
  std::string lower(addr);
  for (char& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::Fail(Invalid("server host"));
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view host = lower;
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!CanonicalNumber(host.substr(colon + 1), 1, 65535)) {
      return base::Fail(Invalid("server port"));
    }
    host = host.substr(0, colon);
  }
  bool ok = !host.empty() && host.size() <= 253;
  for (size_t start = 0; ok;) {
    const size_t dot = host.find('.', start);
    ok = ValidLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) return base::Fail(Invalid("server host"));
  return lower;
}

base::Result<std::string> normalizeDefaultDir(std::string_view dir, const paths::Style& style) {
  if (dir.empty()) return std::string();
  if (dir.size() > 4096) return base::Fail(Invalid("default folder path too long"));
  if (!base::ValidUTF8(dir)) return base::Fail(Invalid("default folder path is not valid UTF-8"));
  if (HasControlOrFormat(dir)) {
    return base::Fail(Invalid("default folder path contains a control or format character"));
  }
  if (style.IsNetwork(dir)) return base::Fail(Invalid("default folder must be a local path"));
  if (!style.IsAbs(dir)) return base::Fail(Invalid("default folder must be an absolute path"));
  if (style.NamesStream(dir)) return base::Fail(Invalid("default folder path contains a colon"));
  return style.Clean(dir);
}

bool validFilesMaxSize(int64_t v) { return v >= kMinFilesMaxSize && v <= kMaxFilesMaxSize; }
bool validFilesPerSession(int64_t v) {
  return v >= kMinFilesPerSession && v <= kMaxFilesPerSession;
}
bool hasFilePolicy(const Security& s) {
  return validFilesMaxSize(s.files_max_size) && validFilesPerSession(s.files_per_session);
}

base::Result<Security> normalize(const Security& in, const paths::Style& style) {
  Security s = in;
  auto blocked = normalizeIDs(in.blocked_ids, "blocked IDs");
  if (!blocked) return base::Fail(blocked.error());
  s.blocked_ids = std::move(*blocked);
  auto known = normalizeIDs(in.known_devices, "known devices");
  if (!known) return base::Fail(known.error());
  s.known_devices = std::move(*known);
  for (const auto& id : s.known_devices) {
    if (std::binary_search(s.blocked_ids.begin(), s.blocked_ids.end(), id)) {
      return base::Fail(Invalid("a device cannot be both blocked and known"));
    }
  }
  if (s.audit_retention_days < kMinRetentionDays || s.audit_retention_days > kMaxRetentionDays) {
    return base::Fail(Invalid(base::Sprintf("audit retention must be %d to %d days",
                                            kMinRetentionDays, kMaxRetentionDays)));
  }
  auto server = normalizeServer(in.server_addr);
  if (!server) return base::Fail(server.error());
  s.server_addr = std::move(*server);
  if (s.unattended) return base::Fail(ErrUnattended);
  if (!validFilesMaxSize(s.files_max_size)) {
    return base::Fail(Invalid(base::Sprintf("files max size must be %d to %d bytes",
                                            kMinFilesMaxSize, kMaxFilesMaxSize)));
  }
  if (!validFilesPerSession(s.files_per_session)) {
    return base::Fail(Invalid(base::Sprintf("files per session must be %d to %d",
                                            kMinFilesPerSession, kMaxFilesPerSession)));
  }
  auto dir = normalizeDefaultDir(in.files_default_dir, style);
  if (!dir) return base::Fail(dir.error());
  s.files_default_dir = std::move(*dir);
  return s;
}

base::Result<Settings> normalize(const Settings& in, const paths::Style& style) {
  if (auto err = validate(in.general)) return base::Fail(err);
  auto sec = normalize(in.security, style);
  if (!sec) return base::Fail(sec.error());
  return Settings{in.general, std::move(*sec)};
}

}  // namespace internal
}  // namespace kestrova::settings
