#include "platform/setup/setup.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths/paths.h"
#include "platform/paths/style.h"

namespace kestrova::setup {
namespace {

// A well-formed user-dirs.dirs is a few hundred bytes; a larger one is not read.
constexpr std::streamsize kMaxUserDirs = 64 * 1024;

// path with its links resolved where they exist; the cleaned text when that fails, so that
// one unreadable folder does not empty the others.
std::string resolved(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec || real.empty()) return paths::PosixStyle().Clean(path.string());
  return paths::PosixStyle().Clean(real.string());
}

std::optional<std::string> readSmall(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxUserDirs) + 1, '\0');
  in.read(text.data(), kMaxUserDirs + 1);
  if (in.gcount() > kMaxUserDirs) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

namespace internal {

std::optional<std::string> ParseUserDirsDesktop(std::string_view text, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
  std::optional<std::string> found;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value.push_back(c);
      }
    }
    if (!closed || value.find('\0') != std::string::npos) continue;
    std::string path;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty() || home.front() != '/') continue;
      path = std::string(home) + value.substr(5);
    } else if (value.starts_with("/")) {
      path = value;
    } else {
      continue;
    }
    found = paths::PosixStyle().Clean(path);
  }
  return found;
}

}  // namespace internal

Env SystemEnv() {
  Env env;
  env.ProgramFiles = resolved("/opt");
  env.CommonPrograms = resolved("/usr/local/share/applications");
  // A missing home folder leaves the per-user folders empty; LayoutFor reports which.
  if (auto data = paths::LocalAppData()) {
    env.LocalAppData = resolved(*data);
    env.UserPrograms = resolved(*data / "applications");
  }
  if (auto config = paths::AppData()) {
    env.RoamingAppData = resolved(*config);
    if (auto home = paths::Home()) {
      std::optional<std::string> desktop;
      if (auto text = readSmall(*config / "user-dirs.dirs")) {
        desktop = internal::ParseUserDirsDesktop(*text, home->string());
      }
      env.UserDesktop = resolved(desktop ? std::filesystem::path(*desktop) : *home / "Desktop");
    }
  }
  return env;
}

Date LocalDate(base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);  // no zone data: UTC
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace kestrova::setup
