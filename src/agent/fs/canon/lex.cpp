#include <array>

#include "agent/fs/canon/canon_internal.h"
#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::canon::internal {

namespace {

bool isWindows(const paths::Style& style) { return style.Name() == "windows"; }

bool isSep(char c, bool win) { return c == '/' || (win && c == '\\'); }

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Reason checkElem(std::string_view e, bool win) {
  if (e.empty()) return "path_empty_component";
  if (e == ".") return "path_dot";
  if (e == "..") return "path_dotdot";
  if (!win) return {};
  if (e.find(':') != std::string_view::npos) return "path_ads";
  if (e.find_first_of("<>\"|?*") != std::string_view::npos) return "path_bad_char";
  if (e.back() == '.' || e.back() == ' ') return "path_trailing_dot";
  if (isDeviceName(e)) return "path_device_name";
  return {};
}

}  // namespace

bool isDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Upper-case by character. Only two characters outside ASCII upper-case into ASCII letters
  // (dotless i to I, long s to S), so these are all that can turn a stem into a device name;
  // any other character outside ASCII keeps the stem from matching.
  std::string up;
  std::string tail;  // the one character after COM or LPT, as written
  size_t runes = 0;
  while (!stem.empty()) {
    auto [r, w] = base::DecodeRune(stem);
    const std::string_view raw = stem.substr(0, w);
    stem.remove_prefix(w);
    ++runes;
    if (const char c = base::UpperToASCII(r); c != 0 || r == 0) {
      up.push_back(c);
    } else if (runes == 4 && stem.empty()) {
      tail = raw;
      up.push_back('#');  // a placeholder that matches nothing below
    } else {
      return false;
    }
  }
  static constexpr std::array<std::string_view, 7> kNames = {"CON",    "PRN",    "AUX",    "NUL",
                                                             "CLOCK$", "CONIN$", "CONOUT$"};
  for (auto n : kNames) {
    if (up == n) return true;
  }
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    if (tail.empty()) return up[3] >= '0' && up[3] <= '9';
    return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
  }
  return false;
}

Lexed lex(std::string_view path, bool tilde, const paths::Style& style) {
  const bool win = isWindows(style);
  Lexed out;
  auto fail = [&](Reason r) {
    out.reason = std::move(r);
    out.elems.clear();
    return out;
  };
  if (path.empty()) return fail("path_empty");
  if (path.size() > kMaxPathBytes) return fail("path_too_long");
  if (!base::ValidUTF8(path)) return fail("path_invalid_utf8");
  if (path.find('\0') != std::string_view::npos) return fail("path_nul");
  for (std::string_view s = path; !s.empty();) {
    auto [r, w] = base::DecodeRune(s);
    if (isControl(r)) return fail("path_control_char");
    s.remove_prefix(w);
  }
  if (win) {
    if (path.size() >= 4 && isSep(path[0], true) && isSep(path[3], true) &&
        ((isSep(path[1], true) && (path[2] == '?' || path[2] == '.')) ||
         (path[1] == '?' && path[2] == '?'))) {
      return fail("path_device_prefix");
    }
    if (path.size() >= 2 && isSep(path[0], true) && isSep(path[1], true)) return fail("path_unc");
  }
  std::string_view rest;
  if (path[0] == '~') {
    if (!tilde || !(path.size() == 1 || isSep(path[1], win))) return fail("path_not_absolute");
    out.home = true;
    rest = path.substr(1);
  } else if (win) {
    if (path.size() < 3 || !isASCIILetter(path[0]) || path[1] != ':' || !isSep(path[2], true)) {
      return fail("path_not_absolute");
    }
    out.volume = std::string(path.substr(0, 2));
    rest = path.substr(2);
  } else {
    if (path[0] != '/') return fail("path_not_absolute");
    rest = path;
  }
  if (rest.size() <= 1) return out;
  rest.remove_prefix(1);
  if (!rest.empty() && isSep(rest.back(), win)) rest.remove_suffix(1);
  for (;;) {
    size_t at = 0;
    while (at < rest.size() && !isSep(rest[at], win)) ++at;
    const std::string_view e = rest.substr(0, at);
    if (Reason r = checkElem(e, win); !r.empty()) return fail(std::move(r));
    out.elems.emplace_back(e);
    if (at == rest.size()) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

base::Result<std::string> expand(const Lexed& l, std::string_view home, const paths::Style& style) {
  const bool win = isWindows(style);
  const std::string sep(1, style.Separator());
  std::string base;
  if (l.home) {
    if (home.empty()) {
      return base::Fail(
          MakeError("home_unavailable", ErrOS, base::Error::New("no home directory")));
    }
    const Lexed h = lex(home, false, style);
    if (!h.reason.empty() || (win && h.volume.empty())) {
      return base::Fail(MakeError("home_unavailable", ErrOS,
                                  base::Errorf("home directory %q is not an absolute path", home)));
    }
    base = style.Clean(home);
  } else {
    base = l.volume + sep;
  }
  std::string joined = base;
  for (const auto& e : l.elems) {
    if (!joined.empty() && !isSep(joined.back(), win)) joined += sep;
    joined += e;
  }
  return style.Clean(joined);
}

std::string cutEventPath(std::string_view path) {
  if (path.size() <= kMaxEventPath) return std::string(path);
  size_t n = kMaxEventPath;
  while (n > 0 && (static_cast<unsigned char>(path[n]) & 0xC0) == 0x80) --n;
  return std::string(path.substr(0, n));
}

std::string cutLabel(std::string_view label) {
  if (!base::ValidUTF8(label)) return {};
  std::string out;
  while (!label.empty()) {
    auto [r, w] = base::DecodeRune(label);
    const std::string_view raw = label.substr(0, w);
    label.remove_prefix(w);
    if (isControl(r)) continue;
    if (out.size() + raw.size() > kMaxLabelBytes) break;
    out += raw;
  }
  return out;
}

}  // namespace kestrova::canon::internal
