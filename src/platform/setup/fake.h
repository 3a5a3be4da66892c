// Scriptable stand-ins for the firewall and the remover: they record every call and answer
// with the next scripted result (success once the script runs out).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/setup/ports.h"

namespace kestrova::setup {

class FakeFirewall final : public Firewall {
 public:
  struct Call {
    std::string op;  // "add" or "delete"
    std::string name;
    std::string program;
    friend bool operator==(const Call&, const Call&) = default;
  };
  void Script(std::vector<base::Error> results);
  base::Error AddRule(const std::string& name, const std::string& program) override;
  base::Error DeleteRule(const std::string& name, const std::string& program) override;
  std::vector<Call> Calls() const;

 private:
  base::Error next(Call call);
  mutable std::mutex mu_;
  std::deque<base::Error> results_;
  std::vector<Call> calls_;
};

class FakeRemover final : public Remover {
 public:
  void Script(std::vector<base::Error> results);
  base::Error RemoveAfterExit(const std::string& dir) override;
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::deque<base::Error> results_;
  std::vector<std::string> calls_;
};

}  // namespace kestrova::setup
