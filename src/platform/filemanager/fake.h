// A scriptable file manager for tests of its callers: it records every path it is asked to
// show and answers with the next scripted result (shown over the bus once the script runs out).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filemanager/filemanager.h"

namespace kestrova::filemanager {

class FakeFileManager final : public FileManager {
 public:
  // One scripted answer: fail with err, or (when spawn is set) start an opener whose Wait
  // answers wait_err.
  struct Result {
    base::Error err;
    bool spawn = false;
    base::Error wait_err;
  };
  void Script(std::vector<Result> results);
  base::Result<std::unique_ptr<Started>> Show(const base::Context& ctx,
                                              const std::string& path) override;
  std::vector<std::string> Calls() const;
  // How many started openers have been waited for.
  int Reaped() const;

 private:
  struct state {
    std::mutex mu;
    int reaped = 0;
  };
  mutable std::mutex mu_;
  std::deque<Result> results_;
  std::vector<std::string> calls_;
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

}  // namespace kestrova::filemanager
