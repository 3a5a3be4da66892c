// Scriptable stand-ins for the elevator and the launcher: they record every call and answer
// with the next scripted result (success once the script runs out).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace kestrova::process {

class FakeElevator final : public Elevator {
 public:
  // The results of the next calls, in order.
  void Script(std::vector<base::Error> results);
  base::Error RunElevated(const base::Context& ctx, const std::vector<std::string>& args) override;
  // The arguments of every call so far.
  std::vector<std::vector<std::string>> Calls() const;

 private:
  mutable std::mutex mu_;
  std::deque<base::Error> results_;
  std::vector<std::vector<std::string>> calls_;
};

class FakeLauncher final : public Launcher {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
    friend bool operator==(const Call&, const Call&) = default;
  };
  void Script(std::vector<base::Error> results);
  base::Error Start(const std::string& path, const std::vector<std::string>& args) override;
  std::vector<Call> Calls() const;

 private:
  mutable std::mutex mu_;
  std::deque<base::Error> results_;
  std::vector<Call> calls_;
};

}  // namespace kestrova::process
