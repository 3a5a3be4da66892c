#include "agent/consent/scope.h"

#include <locale.h>
#include <wctype.h>

#include <string>

#include "agent/consent/consent_internal.h"
#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::consent {

bool Scope::IsZero() const { return *this == Scope{}; }

base::Result<std::optional<kep::Scope>> Scope::KEP() const {
  if (!Name.empty() || Size != 0 || MTime != 0 || !SHA256.empty()) {
    return base::Fail(
        base::Errorf("scope with file fields has no ke.control form: %w", ErrBadScope));
  }
  if (IsZero()) return std::optional<kep::Scope>();
  kep::Scope out;
  out.path = Path;
  out.recursive = Recursive;
  out.roots = Roots;
  return std::optional<kep::Scope>(std::move(out));
}

namespace internal {
namespace {

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool isInvisibleMark(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = base::DecodeRune(s.substr(i));
    if (isControl(r)) return true;
    i += w;
  }
  return false;
}

// "\??\C:\x": the object-manager form names a drive too, so it is absolute; it fails later as
// a volume longer than a drive letter.
bool ntObjectForm(std::string_view p) {
  return p.size() >= 4 && (p[0] == '\\' || p[0] == '/') && p[1] == '?' && p[2] == '?' &&
         (p[3] == '\\' || p[3] == '/');
}

bool isWindows(const paths::Style& style) { return &style == &paths::WindowsStyle(); }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lowerUnicode(std::string_view s) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = base::DecodeRune(s.substr(i));
    if (r == base::kRuneError && w == 1) {
      out.push_back(s[i]);
    } else if (r < 0x80) {
      out.push_back(lowerASCII(static_cast<char>(r)));
    } else {
      const wint_t l = loc ? towlower_l(static_cast<wint_t>(r), loc) : static_cast<wint_t>(r);
      base::AppendRune(out, static_cast<char32_t>(l));
    }
    i += w;
  }
  return out;
}

bool isDeviceName(std::string_view element) {
  std::string_view e = element.substr(0, element.find('.'));
  while (!e.empty() && (e.back() == ' ' || e.back() == '.')) e.remove_suffix(1);
  std::string u(e);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") {
    return true;
  }
  if (u.size() < 4 || (u.compare(0, 3, "COM") != 0 && u.compare(0, 3, "LPT") != 0)) return false;
  std::string_view rest = std::string_view(u).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool validFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes || !base::ValidUTF8(name) || name == "." ||
      name == "..") {
    return false;
  }
  for (size_t i = 0; i < name.size();) {
    auto [r, w] = base::DecodeRune(name.substr(i));
    if (r == '/' || r == '\\' || isControl(r) || isInvisibleMark(r)) return false;
    i += w;
  }
  return true;
}

base::Error validPath(const Cap& cap, std::string_view p, const paths::Style& style) {
  if (p.empty()) return base::Errorf("%s: empty path: %w", cap, ErrBadScope);
  if (p.size() > kMaxPathBytes) {
    return base::Errorf("%s: path longer than %d bytes: %w", cap, kMaxPathBytes, ErrBadScope);
  }
  if (!base::ValidUTF8(p) || p.find('\0') != std::string_view::npos) {
    return base::Errorf("%s: path is not valid UTF-8 text: %w", cap, ErrBadScope);
  }
  const bool win = isWindows(style);
  if (win && p.size() >= 2 && style.IsSeparator(p[0]) && style.IsSeparator(p[1])) {
    return base::Errorf("%s: UNC or device path: %w", cap, ErrBadScope);
  }
  if (!style.IsAbs(p) && !(win && ntObjectForm(p))) {
    return base::Errorf("%s: path is not absolute: %w", cap, ErrBadScope);
  }
  if (style.Clean(p) != p) return base::Errorf("%s: path is not clean: %w", cap, ErrBadScope);
  if (hasControl(p)) return base::Errorf("%s: control character in path: %w", cap, ErrBadScope);
  if (!win) return {};
  if (p[1] != ':' || p.find(':', 2) != std::string_view::npos) {
    return base::Errorf("%s: path must start with a drive letter and contain no streams: %w", cap,
                        ErrBadScope);
  }
  std::string_view rest = p.substr(2);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && style.IsSeparator(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !style.IsSeparator(rest[j])) ++j;
    if (j > i) {
      std::string_view el = rest.substr(i, j - i);
      if (isDeviceName(el)) {
        return base::Errorf("%s: reserved device name %q in path: %w", cap, el, ErrBadScope);
      }
      if (el.back() == '.' || el.back() == ' ') {
        return base::Errorf("%s: path element %q ends with a dot or space: %w", cap, el,
                            ErrBadScope);
      }
    }
    i = j;
  }
  return {};
}

base::Error validateScope(const Cap& cap, const Scope& s, const paths::Style& style) {
  if (!cap.Valid()) return base::Errorf("unknown capability %q: %w", cap, ErrBadRequest);
  const bool fileFields = !s.Name.empty() || s.Size != 0 || s.MTime != 0 || !s.SHA256.empty();
  if (cap == kep::CapFsBrowse) {
    if (fileFields) return base::Errorf("%s: file fields in a folder scope: %w", cap, ErrBadScope);
    if (!s.Roots) return validPath(cap, s.Path, style);
    if (!s.Path.empty() || s.Recursive) {
      return base::Errorf("%s: roots scope with a path: %w", cap, ErrBadScope);
    }
    return {};
  }
  if (cap == kep::CapFileDownload) {
    if (s.Roots || s.Recursive || !s.Name.empty() || !s.SHA256.empty()) {
      return base::Errorf("%s: only path, size and mtime are allowed: %w", cap, ErrBadScope);
    }
    if (s.Size < 0) return base::Errorf("%s: negative size: %w", cap, ErrBadScope);
    return validPath(cap, s.Path, style);
  }
  if (cap == kep::CapFileUpload) {
    if (s.Roots || s.Recursive || !s.Path.empty() || s.MTime != 0) {
      return base::Errorf("%s: only name, size and sha256 are allowed: %w", cap, ErrBadScope);
    }
    if (s.Size < 0) return base::Errorf("%s: negative size: %w", cap, ErrBadScope);
    if (!validFileName(s.Name)) return base::Errorf("%s: bad file name: %w", cap, ErrBadScope);
    if (!s.SHA256.empty()) {
      bool ok = s.SHA256.size() == kSHA256HexLen;
      for (char c : s.SHA256) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      if (!ok) {
        return base::Errorf("%s: sha256 must be %d lowercase hex digits: %w", cap, kSHA256HexLen,
                            ErrBadScope);
      }
    }
    return {};
  }
  if (!s.IsZero())
    return base::Errorf("%s: session capability takes no scope: %w", cap, ErrBadScope);
  return {};
}

pathRules pathRules::FromStyle(uint8_t pathStyle, const paths::Style& style) {
  pathRules r;
  r.style = &style;
  r.foldCase = pathStyle == 1;
  r.foldSensitive = pathStyle != 1 && pathStyle != 2;
  return r;
}

std::string pathRules::norm(std::string_view p) const {
  if (!foldCase) return std::string(p);
  std::string out(p);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string pathRules::normSensitive(std::string_view p) const {
  if (!foldCase && !foldSensitive) return std::string(p);
  return lowerUnicode(p);
}

bool pathRules::withinNorm(bool sensitiveNorm, std::string_view parent,
                           std::string_view child) const {
  const std::string p = sensitiveNorm ? normSensitive(parent) : norm(parent);
  const std::string c = sensitiveNorm ? normSensitive(child) : norm(child);
  if (p == c) return true;
  if (c.size() < p.size() || c.compare(0, p.size(), p) != 0) return false;
  if (!p.empty() && style->IsSeparator(p.back())) return true;
  return style->IsSeparator(c[p.size()]);
}

bool pathRules::extraSays(std::string_view p) const {
  if (!extra) return false;
  try {
    return extra(p);
  } catch (...) {
    return true;  // a predicate that cannot answer marks the path sensitive
  }
}

bool pathRules::isSensitive(std::string_view p) const {
  for (const std::string& root : sensitive) {
    if (withinNorm(true, root, p)) return true;
  }
  return extraSays(p);
}

bool pathRules::reachesSensitive(std::string_view g, std::string_view r) const {
  for (const std::string& root : sensitive) {
    if (withinNorm(true, root, r) && !withinNorm(true, root, g)) return false;
  }
  if (extra && extraSays(r) && !extraSays(g)) return false;
  return true;
}

bool pathRules::covers(const Cap& cap, const Scope& g, const Scope& r) const {
  if (cap == kep::CapFsBrowse) {
    if (g.Roots) return r.Roots;
    if (r.Roots) return false;
    if (r.Recursive && !g.Recursive) return false;
    if (norm(g.Path) == norm(r.Path)) return true;
    if (!g.Recursive) return false;
    return within(g.Path, r.Path) && reachesSensitive(g.Path, r.Path);
  }
  if (cap == kep::CapFileDownload) {
    return norm(g.Path) == norm(r.Path) && g.Size == r.Size && g.MTime == r.MTime;
  }
  if (cap == kep::CapFileUpload) {
    return g.Name == r.Name && g.Size == r.Size && g.SHA256 == r.SHA256;
  }
  return cap.Valid() && !cap.PerItem();
}

std::string pathRules::key(const Cap& cap, const Scope& s) const {
  std::string k;
  k.reserve(cap.String().size() + s.Path.size() + s.Name.size() + s.SHA256.size() + 64);
  k += cap.String();
  k.push_back('\0');
  k += s.Roots ? "true" : "false";
  k.push_back('\0');
  k += norm(s.Path);
  k.push_back('\0');
  k += s.Recursive ? "true" : "false";
  k.push_back('\0');
  k += s.Name;
  k.push_back('\0');
  k += std::to_string(s.Size);
  k.push_back('\0');
  k += std::to_string(s.MTime);
  k.push_back('\0');
  k += s.SHA256;
  return k;
}

}  // namespace internal
}  // namespace kestrova::consent
