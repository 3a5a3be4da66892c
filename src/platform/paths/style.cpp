#include "platform/paths/style.h"

#include <string>

namespace kestrova::paths {
namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lexical clean shared by both styles, over the part of a path after its volume name.
// sep is the separator written; is_sep tells separators in the input.
template <class IsSep>
std::string CleanRest(std::string_view rest, char sep, IsSep is_sep) {
  const size_t n = rest.size();
  const bool rooted = n > 0 && is_sep(rest[0]);
  std::string out;
  out.reserve(n + 1);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] holds leading ".." elements that cannot be removed
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (is_sep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || is_sep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || is_sep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !is_sep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

class Windows final : public Style {
 public:
  std::string_view Name() const override { return "windows"; }
  char Separator() const override { return '\\'; }
  bool IsSeparator(char c) const override { return c == '\\' || c == '/'; }

  size_t VolumeNameLen(std::string_view p) const override {
    if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') return 2;
    // \\server\share: two separators, a server name, a separator and a share name.
    if (p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2])) {
      size_t i = 2;
      while (i < p.size() && !IsSeparator(p[i])) ++i;
      if (i + 1 >= p.size() || IsSeparator(p[i + 1])) return i;  // no share name
      ++i;
      while (i < p.size() && !IsSeparator(p[i])) ++i;
      return i;
    }
    return 0;
  }

  bool IsNetwork(std::string_view p) const override {
    return p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1]);
  }

  bool IsAbs(std::string_view p) const override {
    const size_t vol = VolumeNameLen(p);
    if (vol == 0) return false;
    if (IsNetwork(p)) return true;
    return p.size() > vol && IsSeparator(p[vol]);
  }

  bool NamesStream(std::string_view p) const override {
    return p.find(':', VolumeNameLen(p)) != std::string_view::npos;
  }

  std::string Clean(std::string_view p) const override {
    const size_t vol = VolumeNameLen(p);
    std::string volume(p.substr(0, vol));
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
    std::string_view rest = p.substr(vol);
    if (rest.empty()) {
      // A bare share stays as it is; a bare drive ("C:") means its current folder.
      if (vol > 1 && IsNetwork(p)) return volume;
      return volume + ".";
    }
    std::string out = CleanRest(rest, '\\', [this](char c) { return IsSeparator(c); });
    // A relative path whose first element reads like a drive ("a:b" from ".\a:b") must not
    // turn into one by cleaning.
    if (vol == 0 && VolumeNameLen(out) > 0 && !IsSeparator(out[0])) out.insert(0, ".\\");
    return volume + out;
  }

  bool Equal(std::string_view a, std::string_view b) const override {
    return EqualFoldASCII(Clean(a), Clean(b));
  }

  bool Within(std::string_view path, std::string_view root) const override {
    const std::string p = Clean(path);
    std::string r = Clean(root);
    if (EqualFoldASCII(p, r)) return true;
    if (r.empty() || r.back() != '\\') r.push_back('\\');
    return p.size() > r.size() && EqualFoldASCII(std::string_view(p).substr(0, r.size()), r);
  }

  std::string ExpandHome(std::string_view path, std::string_view) const override {
    return std::string(path);
  }
};

class Posix final : public Style {
 public:
  std::string_view Name() const override { return "posix"; }
  char Separator() const override { return '/'; }
  bool IsSeparator(char c) const override { return c == '/'; }
  size_t VolumeNameLen(std::string_view) const override { return 0; }
  bool IsNetwork(std::string_view) const override { return false; }
  bool IsAbs(std::string_view p) const override { return !p.empty() && p[0] == '/'; }
  bool NamesStream(std::string_view) const override { return false; }

  std::string Clean(std::string_view p) const override {
    return CleanRest(p, '/', [](char c) { return c == '/'; });
  }

  bool Equal(std::string_view a, std::string_view b) const override { return Clean(a) == Clean(b); }

  bool Within(std::string_view path, std::string_view root) const override {
    const std::string p = Clean(path);
    std::string r = Clean(root);
    if (p == r) return true;
    if (r.back() != '/') r.push_back('/');
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
  }

  std::string ExpandHome(std::string_view path, std::string_view home) const override {
    if (path == "~") return std::string(home);
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
      std::string out(home);
      if (!out.empty() && out.back() == '/') out.pop_back();
      out += path.substr(1);
      return out;
    }
    return std::string(path);
  }
};

}  // namespace

const Style& WindowsStyle() {
  static const Windows style;
  return style;
}

const Style& PosixStyle() {
  static const Posix style;
  return style;
}

const Style& NativeStyle() { return PosixStyle(); }

}  // namespace kestrova::paths
