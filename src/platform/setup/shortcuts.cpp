#include "platform/setup/shortcuts.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/format.h"
#include "platform/paths/style.h"
#include "platform/setup/entry_internal.h"

namespace kestrova::setup {
namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The string escaping of a Desktop Entry value (what the reader undoes before anything else).
std::string escapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::string> ExecValue(const std::vector<std::string>& args) {
  std::string exec;
  for (const std::string& a : args) {
    if (hasControl(a)) return base::Fail(ErrControlCharacter);
    if (!exec.empty()) exec += ' ';
    exec += '"';
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      if (c == '%') exec += '%';
      exec += c;
    }
    exec += '"';
  }
  return escapeString(exec);
}

std::optional<std::vector<std::string>> ParseExecValue(std::string_view value) {
  // The value's string escapes first.
  std::string exec;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      exec += c;
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\':
        exec += '\\';
        break;
      case 's':
        exec += ' ';
        break;
      case 'n':
        exec += '\n';
        break;
      case 't':
        exec += '\t';
        break;
      case 'r':
        exec += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == exec.size()) return std::nullopt;
          char n = exec[i++];
          if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
          arg += n;
        } else if (c == '%') {
          if (i == exec.size() || exec[i] != '%') return std::nullopt;
          ++i;
          arg += '%';
        } else {
          arg += c;
        }
      }
      if (!closed || (i < exec.size() && exec[i] != ' ')) return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ') {
        char c = exec[i++];
        if (c == '"' || c == '\\' || c == '`' || c == '$' || c == '\'') return std::nullopt;
        if (c == '%') {
          if (i == exec.size() || exec[i] != '%') return std::nullopt;
          ++i;
        }
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  if (args.empty()) return std::nullopt;
  return args;
}

base::Error DesktopEntryShortcuts::Create(const std::string& link, const std::string& target,
                                          const std::string& workdir,
                                          const std::string& description) {
  auto fail = [&](base::Error err) { return base::Errorf("install: shortcut %s: %w", link, err); };
  if (hasControl(workdir) || hasControl(description)) return fail(ErrControlCharacter);
  auto run = ExecValue({target});
  if (!run) return fail(run.error());
  auto uninstall = ExecValue({target, "--uninstall"});
  if (!uninstall) return fail(uninstall.error());
  std::string text = "[Desktop Entry]\nType=Application\nName=" + escapeString(description) +
                     "\nExec=" + *run + "\nPath=" + escapeString(workdir) +
                     "\nTerminal=false\nActions=Uninstall;\n\n[Desktop Action Uninstall]\n"
                     "Name=Uninstall\nExec=" +
                     *uninstall + "\n";
  std::filesystem::path path(link);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(base::Error::System(ec, "create folder"));
  const bool on_desktop =
      !desktop_.empty() && paths::PosixStyle().Equal(path.parent_path().string(), desktop_);
  if (base::Error err = internal::WriteEntryFile(path, text, on_desktop ? 0755 : 0644))
    return fail(err);
  return {};
}

}  // namespace kestrova::setup
