#include "platform/sessions/sessions.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>

namespace kestrova::sessions {
namespace {

base::Error sdErr(int rc, std::string_view op) { return base::Error::FromErrno(-rc, op); }

// Takes a string sd-login allocated.
std::string take(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

class Logind final : public Source {
 public:
  base::Result<std::optional<std::string>> ActiveConsole() override {
    char* session = nullptr;
    int rc = sd_seat_get_active("seat0", &session, nullptr);
    if (rc == -ENODATA || rc == -ENXIO || rc == -ENOENT) return std::optional<std::string>();
    if (rc < 0) return base::Fail(sdErr(rc, "active session of seat0"));
    return std::optional<std::string>(take(session));
  }

  base::Result<Session> Lookup(const std::string& id) override {
    Session s;
    s.id = id;
    uid_t uid = 0;
    int rc = sd_session_get_uid(id.c_str(), &uid);
    if (rc == -ENXIO || rc == -ENODATA) rc = -ENOENT;
    if (rc < 0) return base::Fail(sdErr(rc, "session " + id));
    s.uid = uid;
    char* cls = nullptr;
    rc = sd_session_get_class(id.c_str(), &cls);
    if (rc < 0) return base::Fail(sdErr(rc, "class of session " + id));
    s.cls = take(cls);
    return s;
  }

  base::Result<std::string> SessionOf(pid_t pid) override {
    char* session = nullptr;
    int rc = sd_pid_get_session(pid, &session);
    if (rc == -ENODATA || rc == -ENXIO) return std::string();
    if (rc < 0) return base::Fail(sdErr(rc, "session of process " + std::to_string(pid)));
    return take(session);
  }
};

}  // namespace

Source& System() {
  static Logind logind;
  return logind;
}

}  // namespace kestrova::sessions
