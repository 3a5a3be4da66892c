#include "platform/setup/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "platform/paths/paths.h"
#include "platform/setup/entry_internal.h"
#include "platform/setup/shortcuts.h"

namespace kestrova::setup {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Error bad(std::string_view why, size_t line) {
  return base::Errorf("%w: %s on line %d", ErrBadAutostartEntry, why, line);
}

// The whole file, at most kMaxAutostartEntry bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> readEntry(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(base::Error::FromErrno(errno, "open " + path.string()));
  }
  std::string text;
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxAutostartEntry) break;
  }
  close(fd);
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "read " + path.string()));
  if (text.size() > kMaxAutostartEntry) {
    return base::Fail(
        base::Errorf("%w: longer than %d bytes", ErrBadAutostartEntry, kMaxAutostartEntry));
  }
  return text;
}

}  // namespace

namespace internal {

base::Result<std::optional<std::vector<std::string>>> ParseAutostartEntry(std::string_view text) {
  std::string group;
  bool sawGroup = false;
  std::optional<std::string> exec;
  std::optional<bool> hidden;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (trimSpace(line).empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return base::Fail(bad("unterminated group header", lineNo));
      group = std::string(line.substr(1, line.size() - 2));
      sawGroup = true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(bad("not a key line", lineNo));
    if (!sawGroup) return base::Fail(bad("key before any group", lineNo));
    if (group != "Desktop Entry") continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "Exec") {
      if (exec) return base::Fail(bad("repeated Exec", lineNo));
      exec = std::string(value);
    } else if (key == "Hidden") {
      if (hidden) return base::Fail(bad("repeated Hidden", lineNo));
      hidden = value == "true";
    }
  }
  if (hidden.value_or(false)) return std::nullopt;
  if (!exec) return base::Fail(base::Errorf("%w: no Exec", ErrBadAutostartEntry));
  auto args = ParseExecValue(*exec);
  if (!args) return base::Fail(base::Errorf("%w: Exec %q", ErrBadAutostartEntry, *exec));
  return args;
}

base::Result<std::string> AutostartEntryText(std::string_view name, const std::string& program) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return base::Fail(ErrControlCharacter);
  }
  auto exec = ExecValue({program});
  if (!exec) return base::Fail(exec.error());
  std::string escapedName;
  for (char c : name) {
    if (c == '\\') escapedName += '\\';
    escapedName += c;
  }
  return "[Desktop Entry]\nType=Application\nName=" + escapedName + "\nExec=" + *exec +
         "\nTerminal=false\n";
}

}  // namespace internal

XDGAutostart::XDGAutostart(base::Result<std::filesystem::path> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

base::Result<std::optional<std::vector<std::string>>> XDGAutostart::Read() {
  if (!file_) return base::Fail(file_.error());
  auto text = readEntry(*file_);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::nullopt;
  return internal::ParseAutostartEntry(**text);
}

base::Error XDGAutostart::Write(const std::string& program) {
  if (!file_) return file_.error();
  auto text = internal::AutostartEntryText(name_, program);
  if (!text) return text.error();
  std::error_code ec;
  std::filesystem::create_directories(file_->parent_path(), ec);
  if (ec) return base::Error::System(ec, "create " + file_->parent_path().string());
  return internal::WriteEntryFile(*file_, *text, 0644);
}

base::Error XDGAutostart::Remove() {
  if (!file_) return file_.error();
  if (unlink(file_->c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno(errno, "remove " + file_->string());
  }
  return {};
}

base::Result<std::filesystem::path> UserAutostartFile(std::string_view name) {
  auto config = paths::AppData();
  if (!config) return base::Fail(config.error());
  return *config / "autostart" / (std::string(name) + ".desktop");
}

}  // namespace kestrova::setup
