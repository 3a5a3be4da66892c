#include "platform/webrtc/netutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kestrova::webrtc {

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsLoopbackIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return false;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), ip->begin())) return (*ip)[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == kLoop6;
}

std::optional<std::string> CandidateAddress(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size() && f.size() < 8) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  if (f.size() < 8 || !f[0].starts_with("candidate:") || f[6] != "typ" || f[4].empty()) {
    return std::nullopt;
  }
  const std::string_view port = f[5];
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return std::string(f[4]);
}

bool IsLoopbackInterface(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  bool loop = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK) != 0;
  close(fd);
  return loop;
}

}  // namespace kestrova::webrtc

namespace kestrova::webrtc {
namespace {

// The session part, then each media section from its "m=" line to the next.
std::vector<std::string_view> Sections(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t p = sdp.find("\nm="); p != std::string_view::npos; p = sdp.find("\nm=", p + 1)) {
    out.push_back(sdp.substr(start, p + 1 - start));
    start = p + 1;
  }
  out.push_back(sdp.substr(start));
  return out;
}

// The section's "a=extmap:<1-255>[/<direction>] <uri>" line, without its line end.
std::optional<std::string_view> ExtmapLine(std::string_view section, std::string_view uri) {
  for (size_t p = 0; p < section.size();) {
    size_t eol = section.find('\n', p);
    if (eol == std::string_view::npos) eol = section.size();
    std::string_view line = section.substr(p, eol - p);
    if (line.ends_with('\r')) line.remove_suffix(1);
    p = eol + 1;
    if (!line.starts_with("a=extmap:")) continue;
    std::string_view rest = line.substr(9);
    size_t digits = 0;
    int id = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
      id = id * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits == 0 || id < 1 || id > 255) continue;
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos || (space != digits && rest[digits] != '/')) continue;
    std::string_view tail = rest.substr(space + 1);
    // The URI may be followed by the extension's attributes.
    if (tail == uri || (tail.starts_with(uri) && tail[uri.size()] == ' ')) return line;
  }
  return std::nullopt;
}

// Whether the section's m-line ("m=<media> <port> ...") has a port other than 0.
bool Accepted(std::string_view section) {
  const size_t sp = section.find(' ');
  if (!section.starts_with("m=") || sp == std::string_view::npos) return false;
  const std::string_view port = section.substr(sp + 1, section.find(' ', sp + 1) - sp - 1);
  return !port.empty() && port != "0";
}

}  // namespace

std::string KeepExtension(std::string_view offer, std::string_view answer, std::string_view uri) {
  const auto os = Sections(offer);
  const auto as = Sections(answer);
  const std::string_view eol = answer.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out(as[0]);
  for (size_t i = 1; i < as.size(); ++i) {
    out += as[i];
    if (i >= os.size() || !Accepted(as[i]) || ExtmapLine(as[i], uri)) continue;
    const auto line = ExtmapLine(os[i], uri);
    if (!line) continue;
    if (!out.ends_with('\n')) out += eol;
    out += *line;
    out += eol;
  }
  return out;
}

}  // namespace kestrova::webrtc
