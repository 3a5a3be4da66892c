#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "agent/consent/consent_internal.h"
#include "agent/consent/engine.h"
#include "fsutil/file.h"
#include "platform/paths/paths.h"

namespace kestrova::consent::internal {
namespace {

// base joined with elements (written with the style's separator) and cleaned; empty when the
// base is empty, so rows over an unknown folder disappear.
std::string under(const paths::Style& style, std::string_view base, std::string_view elements) {
  if (base.empty()) return "";
  std::string joined(base);
  joined.push_back(style.Separator());
  joined += elements;
  return style.Clean(joined);
}

}  // namespace

std::vector<std::string> sensitiveRoots(std::string_view os, std::string_view home,
                                        std::string_view appData, std::string_view localAppData,
                                        std::string_view configHome, std::string_view dataHome) {
  const paths::Style& style = os == "windows" ? paths::WindowsStyle() : paths::PosixStyle();
  std::vector<std::string> out;
  auto add = [&](std::string_view base, std::string_view el) {
    out.push_back(under(style, base, el));
  };
  for (std::string_view el : {".ssh", ".gnupg", ".password-store"}) add(home, el);

  if (os == "windows") {
    const std::string R =
        appData.empty() ? under(style, home, "AppData\\Roaming") : std::string(appData);
    const std::string L =
        localAppData.empty() ? under(style, home, "AppData\\Local") : std::string(localAppData);
    static const std::pair<char, const char*> rows[] = {
        {'R', "Microsoft\\Credentials"},
        {'L', "Microsoft\\Credentials"},
        {'R', "Microsoft\\Protect"},
        {'R', "Microsoft\\Crypto"},
        {'R', "Microsoft\\Vault"},
        {'L', "Microsoft\\Vault"},
        {'R', "gnupg"},
        {'L', "Google\\Chrome\\User Data"},
        {'L', "Microsoft\\Edge\\User Data"},
        {'L', "Chromium\\User Data"},
        {'L', "BraveSoftware\\Brave-Browser\\User Data"},
        {'L', "Vivaldi\\User Data"},
        {'L', "Yandex\\YandexBrowser\\User Data"},
        {'R', "Opera Software"},
        {'R', "Mozilla\\Firefox"},
        {'L', "Mozilla\\Firefox"},
        {'R', "Thunderbird"},
        {'R', "Bitwarden"},
        {'R', "1Password"},
        {'L', "1Password"},
        {'R', "KeePass"},
        {'R', "KeePassXC"},
        {'R', "Kestrova"},
        {'L', "Kestrova"},
    };
    for (const auto& [base, el] : rows) add(base == 'R' ? R : L, el);
    return out;
  }

  if (os == "darwin") {
    const std::string lib = under(style, home, "Library");
    const std::string sup = under(style, lib, "Application Support");
    static const std::pair<bool, const char*> rows[] = {
        {false, "Keychains"},
        {false, "Safari"},
        {false, "Cookies"},
        {false, "Containers/com.apple.Safari"},
        {true, "Google/Chrome"},
        {true, "Microsoft Edge"},
        {true, "Chromium"},
        {true, "BraveSoftware"},
        {true, "Vivaldi"},
        {true, "Yandex"},
        {true, "com.operasoftware.Opera"},
        {true, "Firefox"},
        {false, "Thunderbird"},
        {true, "Bitwarden"},
        {true, "1Password"},
        {false, "Group Containers/2BUA8C4S2C.com.1password"},
        {true, "KeePassXC"},
        {true, "Kestrova"},
    };
    for (const auto& [isSup, el] : rows) add(isSup ? sup : lib, el);
    return out;
  }

  // The XDG layout.
  std::vector<std::string> config{under(style, home, ".config")};
  if (!configHome.empty() && configHome != config[0]) config.emplace_back(configHome);
  std::vector<std::string> data{under(style, home, ".local/share")};
  if (!dataHome.empty() && dataHome != data[0]) data.emplace_back(dataHome);

  for (std::string_view el : {".pki", ".mozilla", ".thunderbird"}) add(home, el);
  for (const std::string& d : data) {
    for (std::string_view el : {"keyrings", "kwalletd", "kestrova"}) add(d, el);
  }
  const std::string flatpak[] = {
      "org.mozilla.firefox",   "org.mozilla.Thunderbird", "io.gitlab.librewolf-community",
      "com.google.Chrome",     "org.chromium.Chromium",   "com.brave.Browser",
      "com.microsoft.Edge",    "com.opera.Opera",         "com.vivaldi.Vivaldi",
      "com.bitwarden.desktop", "org.keepassxc.KeePassXC", std::string(kFlatpakID),
  };
  for (const std::string& id : flatpak) add(home, ".var/app/" + id);
  for (std::string_view el :
       {"firefox", "chromium", "brave", "opera", "thunderbird", "bitwarden", "keepassxc"}) {
    add(home, "snap/" + std::string(el));
  }
  for (const std::string& c : config) {
    for (std::string_view el :
         {"mozilla", "google-chrome", "chromium", "BraveSoftware", "microsoft-edge", "vivaldi",
          "opera", "yandex-browser", "Bitwarden", "1Password", "keepassxc", "kestrova"}) {
      add(c, el);
    }
  }
  return out;
}

std::vector<std::string> canonicalRoots(const std::vector<std::string>& roots,
                                        const paths::Style& style) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  auto take = [&](std::string p) {
    if (taken.contains(p) || validPath(kep::CapFsBrowse, p, style)) return;
    taken.insert(p);
    out.push_back(std::move(p));
  };
  const bool resolvable = &style == &paths::NativeStyle();
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::string cleaned = style.Clean(root);
    take(cleaned);
    if (!resolvable) continue;
    // Paths are judged in their real form (every link followed), so a root is taken in that
    // form too: a link adds its target, and a folder that does not exist yet (or exists in
    // another letter case) is taken below the real form of its deepest existing ancestor, so
    // a linked home folder leaves none of its roots behind.
    auto resolved = fsutil::RealPathBelow(cleaned);
    if (resolved) take(style.Clean(resolved->string()));
  }
  return out;
}

sensitiveEnv currentSensitiveEnv() {
  sensitiveEnv env;
  if (auto home = paths::Home()) env.home = home->string();
  if (auto c = paths::AppData()) env.configHome = c->string();
  if (auto d = paths::LocalAppData()) env.dataHome = d->string();
  return env;
}

std::vector<std::string> defaultSensitiveRoots() {
  const sensitiveEnv env = currentSensitiveEnv();
  return canonicalRoots(sensitiveRoots("linux", env.home, env.appData, env.localAppData,
                                       env.configHome, env.dataHome),
                        paths::NativeStyle());
}

}  // namespace kestrova::consent::internal

namespace kestrova::consent {

std::function<bool(std::string_view)> SensitiveFolders(const std::vector<std::string>& folders) {
  const paths::Style& style = paths::NativeStyle();
  std::vector<std::string> all;
  auto take = [&](std::string p) {
    if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(std::move(p));
  };
  for (const std::string& f : folders) {
    if (f.empty() || !style.IsAbs(f)) continue;
    std::string cleaned = style.Clean(f);
    auto real = fsutil::RealPathBelow(cleaned);
    take(std::move(cleaned));
    if (real) take(style.Clean(real->string()));
  }
  return [all = std::move(all)](std::string_view path) {
    const paths::Style& style = paths::NativeStyle();
    if (path.empty() || !style.IsAbs(path)) return false;
    const std::string clean = style.Clean(path);
    for (const auto& f : all) {
      if (style.Within(clean, f)) return true;
    }
    return false;
  };
}

}  // namespace kestrova::consent
