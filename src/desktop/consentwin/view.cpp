#include <algorithm>

#include "base/json.h"
#include "desktop/consentwin/consentwin_internal.h"

namespace kestrova::consentwin {

namespace {

std::string peerStatus(consent::PeerStatus s) {
  switch (s) {
    case consent::PeerNew:
      return "new";
    case consent::PeerKnown:
      return "known";
    case consent::PeerKeyChanged:
      return "key_changed";
  }
  return "unknown";
}

void strings(base::JSONWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

std::string PromptView::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("prompt_id").String(PromptID);
  w.Key("kind").String(Kind);
  w.Key("deadline_ms").Int(DeadlineMs);
  w.Key("decisions");
  strings(w, Decisions);
  if (!Offered.empty()) {
    w.Key("offered");
    strings(w, Offered);
  }
  if (!Initial.empty()) {
    w.Key("initial");
    strings(w, Initial);
  }
  if (WantsFiles) w.Key("wants_files").Bool(true);
  if (!Cap.empty()) w.Key("cap").String(Cap);
  if (Scope) {
    w.Key("scope").BeginObject();
    w.Key("roots").Bool(Scope->Roots);
    if (!Scope->Path.empty()) w.Key("path").String(Scope->Path);
    w.Key("recursive").Bool(Scope->Recursive);
    if (!Scope->Name.empty()) w.Key("name").String(Scope->Name);
    if (Scope->Size != 0) w.Key("size").Int(Scope->Size);
    if (Scope->MTimeMs != 0) w.Key("mtime_ms").Int(Scope->MTimeMs);
    if (!Scope->SHA256.empty()) w.Key("sha256").String(Scope->SHA256);
    w.EndObject();
  }
  if (!Reason.empty()) w.Key("reason").String(Reason);
  if (!FileClass.empty()) w.Key("file_class").String(FileClass);
  w.Key("sensitive").Bool(Sensitive);
  if (SecureInput) w.Key("secure_input").Bool(true);
  w.Key("peer").BeginObject();
  w.Key("peer_id").String(Peer.PeerID);
  w.Key("peer_key").String(Peer.PeerKey);
  w.Key("viewer_name").String(Peer.ViewerName);
  w.Key("sas").String(Peer.SAS);
  w.Key("status").String(Peer.Status);
  w.Key("known_count").Int(Peer.KnownCount);
  if (Peer.LastSeenMs != 0) w.Key("last_seen_ms").Int(Peer.LastSeenMs);
  w.Key("revocation_unchecked").Bool(Peer.RevocationUnchecked);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

namespace internal {

Rect centerIn(const Rect& area, int w, int h) {
  auto axis = [](int64_t lo, int64_t hi, int64_t want) -> std::pair<int64_t, int64_t> {
    const int64_t extent = hi - lo;
    const int64_t size = (extent > 0 && extent < want) ? extent : want;
    const int64_t start = std::max(lo, lo + (extent - size) / 2);
    return {start, start + size};
  };
  auto [x0, x1] = axis(area.MinX, area.MaxX, w);
  auto [y0, y1] = axis(area.MinY, area.MaxY, h);
  return Rect{x0, y0, x1, y1};
}

PromptView BuildView(const consent::Prompt& p, bool secure_input, bool can_block) {
  PromptView v;
  v.PromptID = p.ID;
  v.Kind = std::string(consent::String(p.Kind));
  v.DeadlineMs = p.Deadline == base::Time{} ? 0 : base::UnixMilli(p.Deadline);
  for (const auto& d : p.Decisions) v.Decisions.push_back(d.String());
  if (can_block && p.Kind == consent::PromptSession) v.Decisions.push_back("deny_block");
  for (const auto& c : p.Offered) v.Offered.push_back(c.String());
  for (const auto& c : p.Initial) v.Initial.push_back(c.String());
  v.WantsFiles = p.WantsFiles;
  v.Cap = p.cap.String();
  if (p.Kind == consent::PromptPermission) {
    v.Scope = ScopeView{.Roots = p.scope.Roots,
                        .Path = p.scope.Path,
                        .Recursive = p.scope.Recursive,
                        .Name = p.scope.Name,
                        .Size = p.scope.Size,
                        .MTimeMs = p.scope.MTime,
                        .SHA256 = p.scope.SHA256};
  }
  v.Reason = p.Reason;
  v.FileClass = p.fileClass.String();
  v.Sensitive = p.Sensitive;
  v.SecureInput = secure_input;
  v.Peer =
      PeerView{.PeerID = p.Peer.PeerID,
               .PeerKey = p.Peer.PeerKey,
               .ViewerName = p.Peer.ViewerName,
               .SAS = p.Peer.SAS,
               .Status = peerStatus(p.Peer.Status),
               .KnownCount = p.Peer.KnownCount,
               .LastSeenMs = p.Peer.LastSeen == base::Time{} ? 0 : base::UnixMilli(p.Peer.LastSeen),
               .RevocationUnchecked = p.Peer.RevocationUnchecked};
  return v;
}

}  // namespace internal
}  // namespace kestrova::consentwin
