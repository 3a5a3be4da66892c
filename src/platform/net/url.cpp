#include <cctype>

#include "base/format.h"
#include "platform/net/http.h"

namespace kestrova::net {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return base::Fail(base::Errorf("invalid URL escape %q", bad));
    }
    out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
    i += 2;
  }
  return out;
}

// Empty (the scheme's default port) or 1..65535 in digits.
bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

base::Error CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return base::Error::New("missing ']' in host");
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !ValidPort(rest.substr(1))) {
        return base::Errorf("invalid port %q after host", std::string(rest));
      }
    }
    return {};
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port.substr(1)))
      return base::Errorf("invalid port %q after host", std::string(port));
    host = host.substr(0, colon);
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) &&
        std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) {
      return base::Errorf("invalid character %q in host name", std::string(1, c));
    }
  }
  return {};
}

}  // namespace

std::string Url::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    start = host.find(']');
    if (start == std::string::npos) return "";
  }
  size_t colon = host.find(':', start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::string Url::RequestURI() const {
  std::string uri = raw_path.empty() ? "/" : raw_path;
  if (force_query || !raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || has_user) {
    out += "//";
    if (has_user) out += user + "@";
    out += host;
  }
  if (!raw_path.empty() && raw_path[0] != '/' && !host.empty()) out += "/";
  out += raw_path;
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string Url::Redacted() const {
  Url copy = *this;
  size_t colon = copy.user.find(':');
  if (colon != std::string::npos) copy.user = copy.user.substr(0, colon) + ":xxxxx";
  return copy.String();
}

base::Result<Url> ParseURL(std::string_view raw) {
  auto fail = [&](base::Error why) {
    return base::Fail(base::Errorf("parse %q: %w", std::string(raw), why));
  };
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return fail(base::Error::New("net/url: invalid control character in URL"));
    }
  }
  Url u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return fail(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(base::Error::New("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    if (auto err = CheckHost(authority)) return fail(err);
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    return fail(base::Error::New("opaque URLs are not supported"));
  }
  u.raw_path = std::string(rest);
  auto path = Unescape(rest);
  if (!path) return fail(path.error());
  u.path = *path;
  return u;
}

}  // namespace kestrova::net
