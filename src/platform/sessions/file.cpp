#include "platform/sessions/file.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"

namespace kestrova::sessions {
namespace {

constexpr size_t kMaxFile = 1 << 20;

struct Snapshot {
  std::optional<std::string> active;
  std::vector<Session> sessions;
  std::vector<bool> locked;  // beside sessions
  std::vector<std::pair<pid_t, std::string>> pids;
};

const base::Error errForm = base::Error::New("not a session file");

base::Result<Snapshot> load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("sessions: read %s: %w", path.string(),
                                   base::Error::FromErrno(errno ? errno : ENOENT, "")));
  }
  std::string text(kMaxFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto bad = [&](const base::Error& why) {
    return base::Fail(base::Errorf("sessions: %s: %w", path.string(), why));
  };
  if (text.size() > kMaxFile) return bad(errForm);
  auto doc = base::ParseJSON(text);
  if (!doc) return bad(doc.error());
  if (!doc->IsObject()) return bad(errForm);
  Snapshot snap;
  if (const auto* active = doc->FindExact("active");
      active && active->kind != base::JSONKind::kNull) {
    if (active->kind != base::JSONKind::kString) return bad(errForm);
    snap.active = active->text;
  }
  if (const auto* list = doc->FindExact("sessions")) {
    if (list->kind != base::JSONKind::kArray) return bad(errForm);
    for (const auto& item : list->items) {
      const auto* id = item.FindExact("id");
      const auto* uid = item.FindExact("uid");
      const auto* cls = item.FindExact("class");
      if (!id || id->kind != base::JSONKind::kString || !uid || !uid->Uint() ||
          *uid->Uint() > 0xFFFFFFFFu || !cls || cls->kind != base::JSONKind::kString) {
        return bad(errForm);
      }
      const auto* locked = item.FindExact("locked");
      if (locked && locked->kind != base::JSONKind::kBool) return bad(errForm);
      snap.sessions.push_back({id->text, static_cast<uint32_t>(*uid->Uint()), cls->text});
      snap.locked.push_back(locked && locked->boolean);
    }
  }
  if (const auto* list = doc->FindExact("pids")) {
    if (list->kind != base::JSONKind::kArray) return bad(errForm);
    for (const auto& item : list->items) {
      const auto* pid = item.FindExact("pid");
      const auto* session = item.FindExact("session");
      if (!pid || !pid->Int() || *pid->Int() <= 0 || *pid->Int() > 0x7FFFFFFF || !session ||
          session->kind != base::JSONKind::kString) {
        return bad(errForm);
      }
      snap.pids.emplace_back(static_cast<pid_t>(*pid->Int()), session->text);
    }
  }
  return snap;
}

}  // namespace

base::Result<std::optional<std::string>> FileSource::ActiveConsole() {
  auto snap = load(path_);
  if (!snap) return base::Fail(snap.error());
  return snap->active;
}

base::Result<Session> FileSource::Lookup(const std::string& id) {
  auto snap = load(path_);
  if (!snap) return base::Fail(snap.error());
  for (const Session& s : snap->sessions) {
    if (s.id == id) return s;
  }
  return base::Fail(base::Error::FromErrno(ENOENT, "session " + id));
}

base::Result<State> FileSource::ReadState() {
  auto snap = load(path_);
  if (!snap) return base::Fail(snap.error());
  State st;
  st.active = snap->active;
  for (size_t i = 0; i < snap->sessions.size(); ++i) {
    st.locked[snap->sessions[i].id] = snap->locked[i];
  }
  return st;
}

base::Result<std::string> FileSource::SessionOf(pid_t pid) {
  auto snap = load(path_);
  if (!snap) return base::Fail(snap.error());
  for (const auto& [p, id] : snap->pids) {
    if (p == pid) return id;
  }
  return std::string();
}

}  // namespace kestrova::sessions
