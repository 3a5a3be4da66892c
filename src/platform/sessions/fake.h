// An in-process stand-in for the login manager: sessions, the console's active one and the
// session of each process are set by the test.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sessions/sessions.h"

namespace kestrova::sessions {

class FakeSource final : public Source {
 public:
  void AddSession(Session s) {
    std::lock_guard lock(mu_);
    sessions_[s.id] = std::move(s);
  }
  // The console's active session; nullopt for none.
  void SetActive(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    active_ = std::move(id);
  }
  void SetSessionOf(pid_t pid, std::string id) {
    std::lock_guard lock(mu_);
    pids_[pid] = std::move(id);
  }
  // Makes every query fail with err (null: answer again).
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

  base::Result<std::optional<std::string>> ActiveConsole() override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail(fail_);
    return active_;
  }
  base::Result<Session> Lookup(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail(fail_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail(base::Error::FromErrno(ENOENT, "session " + id));
    return it->second;
  }
  base::Result<std::string> SessionOf(pid_t pid) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail(fail_);
    auto it = pids_.find(pid);
    return it == pids_.end() ? std::string() : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  std::optional<std::string> active_;
  std::map<pid_t, std::string> pids_;
  base::Error fail_;
};

}  // namespace kestrova::sessions
