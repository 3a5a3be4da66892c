// A command-line parser with the long-standing single-dash conventions the program's installers
// and scripts already speak: "-name", "--name", "-name=value", "-name value" for a string,
// "-name" or "-name=false" for a switch; parsing stops at the first argument that is not an
// option, and "--" ends the options. Messages name an option with one dash ("-server") whichever
// way it was written.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::cmd {

// "-h", "-help" or "--help" where no option of that name is declared.
inline const base::Error ErrHelp = base::Error::New("flag: help requested");

class flagSet {
 public:
  // name heads the usage ("Usage of <name>:").
  explicit flagSet(std::string name);

  // Declares an option bound to *target, whose value when the option is absent is the
  // current one (shown in the usage unless empty or false). target must outlive Parse.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Parses args and returns the arguments after the options. A failure writes its message
  // and then the usage to out, and returns the message as the error; a request for help
  // writes nothing and fails ErrHelp, leaving the usage to the caller.
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args,
                                               std::ostream& out);

  // "Usage of <name>:" and every option, sorted by name, with its help and default.
  void PrintUsage(std::ostream& out) const;

 private:
  struct option {
    std::string name;
    std::string help;
    std::string* str = nullptr;
    bool* flag = nullptr;
    std::string def;  // the default as text
  };
  const option* find(std::string_view name) const;

  std::string name_;
  std::vector<option> options_;
};

}  // namespace kestrova::cmd
