#include "cmd/kestrova/flags.h"

#include <algorithm>
#include <optional>

#include "base/format.h"

namespace kestrova::cmd {

namespace {

// The accepted spellings of a switch's value.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

flagSet::flagSet(std::string name) : name_(std::move(name)) {}

void flagSet::String(std::string name, std::string* target, std::string help) {
  options_.push_back({std::move(name), std::move(help), target, nullptr, *target});
}

void flagSet::Bool(std::string name, bool* target, std::string help) {
  options_.push_back(
      {std::move(name), std::move(help), nullptr, target, *target ? "true" : "false"});
}

const flagSet::option* flagSet::find(std::string_view name) const {
  for (const option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

base::Result<std::vector<std::string>> flagSet::Parse(const std::vector<std::string>& args,
                                                      std::ostream& out) {
  auto fail = [&](base::Error err) -> base::Result<std::vector<std::string>> {
    out << err.Text() << '\n';
    PrintUsage(out);
    return base::Fail(err);
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(base::Errorf("bad flag syntax: %s", s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const option* o = find(name);
    if (o == nullptr) {
      if (name == "help" || name == "h") return base::Fail(ErrHelp);
      return fail(base::Errorf("flag provided but not defined: -%s", name));
    }
    if (o->flag != nullptr) {
      if (!hasValue) {
        *o->flag = true;
        continue;
      }
      std::optional<bool> b = parseBool(value);
      if (!b)
        return fail(base::Errorf("invalid boolean value %q for -%s: parse error", value, name));
      *o->flag = *b;
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(base::Errorf("flag needs an argument: -%s", name));
    *o->str = value;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

void flagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  std::vector<const option*> sorted;
  for (const option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const option* a, const option* b) { return a->name < b->name; });
  for (const option* o : sorted) {
    std::string line = "  -" + o->name;
    if (o->str != nullptr) line += " string";
    // A short name shares the line with its help; a longer one puts the help below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = o->help;
    for (size_t p = help.find('\n'); p != std::string::npos; p = help.find('\n', p + 6)) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    if (o->str != nullptr && !o->def.empty()) {
      line += base::Sprintf(" (default %q)", o->def);
    } else if (o->flag != nullptr && o->def == "true") {
      line += " (default true)";
    }
    out << line << '\n';
  }
}

}  // namespace kestrova::cmd
