// The installer's system ports that have no state of their own: firewall rules and the
// removal of an installation folder, with this system's backends and scriptable fakes
// (fake.h).
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace kestrova::setup {

// Inbound firewall rules for the program.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual base::Error AddRule(const std::string& name, const std::string& program) = 0;
  // Removes the rules of that name for that program; none is no error.
  virtual base::Error DeleteRule(const std::string& name, const std::string& program) = 0;
};

// This system has no firewall interface common to its distributions, so no rule is added:
// both operations succeed and AddRule logs (at info level) that it added nothing.
class NoFirewall final : public Firewall {
 public:
  explicit NoFirewall(base::Logger log = base::Logger()) : log_(std::move(log)) {}
  base::Error AddRule(const std::string& name, const std::string& program) override;
  base::Error DeleteRule(const std::string& name, const std::string& program) override;

 private:
  base::Logger log_;
};

// Removes an installation folder the running program lives in.
class Remover {
 public:
  virtual ~Remover() = default;
  virtual base::Error RemoveAfterExit(const std::string& dir) = 0;
};

// A running program's file may be unlinked here, so the folder goes at once rather than after
// the process has ended. Refused with "install: refusing to schedule the removal of %q" unless
// dir is absolute, already clean, at least 4 bytes long and free of '"', '%', '^', '!', '&',
// '|', '<', '>', '(', ')', CR and LF. Links inside are removed, never followed (what they
// point to stays); a dir that is itself a link loses only the link. A missing dir is success;
// other failures: "install: remove %s: %w".
class TreeRemover final : public Remover {
 public:
  base::Error RemoveAfterExit(const std::string& dir) override;
};

}  // namespace kestrova::setup
