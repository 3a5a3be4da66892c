// A stand-in for the login manager driven by a file, for processes that a test starts (an
// in-process FakeSource cannot reach them). The file is read again at every query, so the test
// changes the sessions by rewriting it (atomically):
//
//   {"active": "2",                                  (null or missing: no active session)
//    "sessions": [{"id": "2", "uid": 1000, "class": "user", "locked": true}, ...],
//    "pids": [{"pid": 4242, "session": "2"}, ...]}
#pragma once

#include <filesystem>

#include "platform/sessions/sessions.h"
#include "platform/sessions/watch.h"

namespace kestrova::sessions {

// "locked" is optional (false when missing). Failures: "sessions: read %s: %w",
// "sessions: %s: %w" (not the form above).
class FileSource final : public Source, public StateSource {
 public:
  explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}
  base::Result<std::optional<std::string>> ActiveConsole() override;
  base::Result<Session> Lookup(const std::string& id) override;
  base::Result<std::string> SessionOf(pid_t pid) override;
  base::Result<State> ReadState() override;

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova::sessions
