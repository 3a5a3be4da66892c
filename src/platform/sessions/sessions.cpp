#include "platform/sessions/sessions.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/sessions/watch.h"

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

class LogindStates final : public StateSource {
 public:
  ~LogindStates() override { sd_bus_flush_close_unref(bus_); }

  base::Result<State> ReadState() override {
    std::lock_guard lock(mu_);  // the bus connection serves one thread at a time
    State st;
    char** ids = nullptr;
    int n = sd_get_sessions(&ids);
    if (n < 0) return base::Fail(sdErr(n, "sessions"));
    for (int i = 0; i < n; ++i) {
      std::string id = take(ids[i]);
      st.locked[id] = lockedHint(id);
    }
    std::free(ids);
    char* active = nullptr;
    int rc = sd_seat_get_active("seat0", &active, nullptr);
    if (rc >= 0) {
      st.active = take(active);
    } else if (rc != -ENODATA && rc != -ENXIO && rc != -ENOENT) {
      return base::Fail(sdErr(rc, "active session of seat0"));
    }
    return st;
  }

 private:
  // The session's LockedHint; false when it cannot be read (no system bus, or the session
  // ended since it was listed).
  bool lockedHint(const std::string& id) {
    if (bus_ == nullptr && !triedBus_) {
      triedBus_ = true;
      if (sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
    }
    if (bus_ == nullptr) return false;
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path) < 0) {
      return false;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int v = 0;
    int rc =
        sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &err, 'b', &v);
    sd_bus_error_free(&err);
    std::free(path);
    return rc >= 0 && v != 0;
  }

  std::mutex mu_;
  sd_bus* bus_ = nullptr;
  bool triedBus_ = false;
};

}  // namespace

StateSource& SystemStates() {
  static LogindStates states;
  return states;
}

Source& System() {
  static Logind logind;
  return logind;
}

}  // namespace kestrova::sessions
