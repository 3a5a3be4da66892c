#include "update/version.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "update/errors.h"

namespace kestrova::update {
namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnumOrDash(char c) {
  return isDecimalDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits only, no leading zero unless the single "0", and a value that fits 64 bits.
bool numericIdent(std::string_view s, uint64_t* value) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDecimalDigit)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (value != nullptr) *value = v;
  return true;
}

bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDecimalDigit); }

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

int comparePreIdent(std::string_view a, std::string_view b) {
  uint64_t av = 0;
  uint64_t bv = 0;
  const bool an = numericIdent(a, &av);
  const bool bn = numericIdent(b, &bv);
  if (an && bn) return av < bv ? -1 : (av > bv ? 1 : 0);
  if (an) return -1;
  if (bn) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

base::Result<Version> ParseVersion(std::string_view text) {
  auto fail = [&] { return base::Fail(base::Errorf("%w: %q", ErrNotSemver, text)); };
  if (text.empty() || text.size() > 64) return fail();
  const size_t dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const std::vector<std::string_view> nums = splitDots(core);
  if (nums.size() != 3) return fail();
  Version v;
  if (!numericIdent(nums[0], &v.Major) || !numericIdent(nums[1], &v.Minor) ||
      !numericIdent(nums[2], &v.Patch)) {
    return fail();
  }
  if (dash != std::string_view::npos) {
    for (std::string_view id : splitDots(text.substr(dash + 1))) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), isAlnumOrDash)) return fail();
      if (allDigits(id) && id.size() > 1 && id[0] == '0') return fail();
      v.Pre.emplace_back(id);
    }
  }
  return v;
}

std::string Version::String() const {
  std::string s = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  for (size_t i = 0; i < Pre.size(); ++i) {
    s += i == 0 ? "-" : ".";
    s += Pre[i];
  }
  return s;
}

bool Version::IsDev() const { return Major == 0 && Minor == 0 && Patch == 0; }

int Version::Compare(const Version& o) const {
  auto cmp = [](uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Pre.empty() || o.Pre.empty()) {
    if (Pre.empty() && o.Pre.empty()) return 0;
    return Pre.empty() ? 1 : -1;
  }
  const size_t n = std::min(Pre.size(), o.Pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = comparePreIdent(Pre[i], o.Pre[i])) return c;
  }
  return cmp(Pre.size(), o.Pre.size());
}

bool ValidChannel(std::string_view c) { return c == "stable" || c == "alpha"; }

bool ValidManifestChannel(std::string_view c) { return ValidChannel(c) || c == "android"; }

}  // namespace kestrova::update
