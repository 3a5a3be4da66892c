#include "kep/control_msgs.h"

#include <utility>

#include "base/format.h"

namespace kestrova::kep {

namespace {

// Every integer member is first read in the reader's full range; validate narrows it.
int64_t anyInt(fieldDecoder& d, const jsonValue& obj, std::string_view key) {
  return d.integer(obj, key, -kMaxJSONInt, kMaxJSONInt);
}

std::optional<int64_t> optAnyInt(fieldDecoder& d, const jsonValue& obj, std::string_view key) {
  return d.optInteger(obj, key, -kMaxJSONInt, kMaxJSONInt);
}

// A required path of 1..4096 bytes: valid UTF-8 without NUL.
bool validFSPath(std::string_view p) { return !p.empty() && validPlain(p, kMaxFSPath); }

}  // namespace

// ---- Scope ----

base::Error Scope::validate(std::string_view context) const {
  if (roots) {
    if (!path.empty() || recursive) {
      return base::Errorf("%s: scope with roots must not have path or recursive: %w", context,
                          ErrBadMessage);
    }
    return {};
  }
  if (path.empty() || !validPlain(path, kMaxScopePath)) {
    return base::Errorf("%s: scope path must be 1..%d bytes of UTF-8 without NUL: %w", context,
                        kMaxScopePath, ErrBadMessage);
  }
  return {};
}

void Scope::append(jsonWriter& w, std::string_view key) const {
  w.key(key);
  w.begin();
  if (roots) {
    w.boolean("roots", true);
  } else {
    w.str("path", path);
    if (recursive) w.boolean("recursive", true);
  }
  w.end();
}

std::optional<Scope> decodeScope(fieldDecoder& d, const jsonValue& obj, std::string_view key) {
  const jsonValue* o = d.object(obj, key, false);
  if (o == nullptr) return std::nullopt;
  const std::optional<bool> roots = d.optBoolean(*o, "roots");
  std::string path = d.optStr(*o, "path");
  const std::optional<bool> recursive = d.optBoolean(*o, "recursive");
  if (d.err()) return std::nullopt;
  if (roots.has_value() && !*roots) {
    d.fail(key, "roots must be true");
    return std::nullopt;
  }
  Scope s;
  s.roots = roots.has_value();
  s.path = std::move(path);
  s.recursive = recursive.value_or(false);
  return s;
}

// ---- hello ----

CtlHello CtlHello::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlHello m;
  m.proto = d.str(obj, "proto");
  m.role = Role(d.str(obj, "role"));
  m.features = toFeatures(d.strings(obj, "features", true, kMaxFeatures));
  m.app = decodeAppInfo(d, obj, "app");
  return m;
}

base::Error CtlHello::validate() const {
  if (!validProto(proto)) return base::Errorf("hello: proto %q: %w", proto, ErrBadMessage);
  if (!role.Valid()) return base::Errorf("hello: role %q: %w", role.String(), ErrBadMessage);
  if (base::Error err = checkFeatures(kType, features)) return err;
  return app.validate(kType);
}

void CtlHello::appendFields(jsonWriter& w) const {
  w.str("proto", proto);
  w.str("role", role.String());
  w.strs("features", features);
  app.append(w, "app");
}

// ---- screen.info ----

CtlScreenInfo CtlScreenInfo::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlScreenInfo m;
  if (const std::vector<jsonValue>* list = d.array(obj, "monitors", kMaxMonitors)) {
    m.monitors.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const jsonValue* e = d.element(*list, "monitors", i);
      if (e == nullptr) break;
      ScreenMonitor s;
      s.index = anyInt(d, *e, "index");
      s.name = d.str(*e, "name");
      s.x = anyInt(d, *e, "x");
      s.y = anyInt(d, *e, "y");
      s.width = anyInt(d, *e, "width");
      s.height = anyInt(d, *e, "height");
      s.scale = d.real(*e, "scale", kMinMonitorScale, kMaxMonitorScale);
      s.primary = d.boolean(*e, "primary", true);
      s.rotation = anyInt(d, *e, "rotation");
      m.monitors.push_back(std::move(s));
    }
  }
  m.active = anyInt(d, obj, "active");
  if (const jsonValue* v = d.object(obj, "video", true)) {
    m.video.width = anyInt(d, *v, "width");
    m.video.height = anyInt(d, *v, "height");
  }
  return m;
}

base::Error CtlScreenInfo::validate() const {
  if (monitors.empty() || monitors.size() > kMaxMonitors) {
    return base::Errorf("%s: %d monitors, want 1..%d: %w", kType, monitors.size(), kMaxMonitors,
                        ErrBadMessage);
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    const ScreenMonitor& s = monitors[i];
    if (s.index < 0 || s.index > kMaxMonitorIndex) {
      return base::Errorf("%s: monitor index %d outside [0, 255]: %w", kType, s.index,
                          ErrBadMessage);
    }
    for (size_t j = 0; j < i; ++j) {
      if (monitors[j].index == s.index) {
        return base::Errorf("%s: duplicate monitor index %d: %w", kType, s.index, ErrBadMessage);
      }
    }
    if (!validPlain(s.name, 256)) {
      return base::Errorf("%s: monitor %d name: %w", kType, s.index, ErrBadMessage);
    }
    if (s.x < -kMaxMonitorPosition || s.x > kMaxMonitorPosition || s.y < -kMaxMonitorPosition ||
        s.y > kMaxMonitorPosition) {
      return base::Errorf("%s: monitor %d position outside ±%d: %w", kType, s.index,
                          kMaxMonitorPosition, ErrBadMessage);
    }
    if (s.width < 1 || s.width > kMaxVideoSide || s.height < 1 || s.height > kMaxVideoSide) {
      return base::Errorf("%s: monitor %d size outside [1, %d]: %w", kType, s.index, kMaxVideoSide,
                          ErrBadMessage);
    }
    if (!(s.scale >= kMinMonitorScale && s.scale <= kMaxMonitorScale)) {
      return base::Errorf("%s: monitor %d scale %v outside [%v, %d]: %w", kType, s.index, s.scale,
                          kMinMonitorScale, static_cast<int64_t>(kMaxMonitorScale), ErrBadMessage);
    }
    if (s.rotation != 0 && s.rotation != 90 && s.rotation != 180 && s.rotation != 270) {
      return base::Errorf("%s: monitor %d rotation %d: %w", kType, s.index, s.rotation,
                          ErrBadMessage);
    }
  }
  bool found = false;
  for (const ScreenMonitor& s : monitors) found = found || s.index == active;
  if (!found) {
    return base::Errorf("%s: active %d is not a monitor index: %w", kType, active, ErrBadMessage);
  }
  if (video.width < 1 || video.width > kMaxVideoSide || video.height < 1 ||
      video.height > kMaxVideoSide) {
    return base::Errorf("%s: video size outside [1, %d]: %w", kType, kMaxVideoSide, ErrBadMessage);
  }
  return {};
}

void CtlScreenInfo::appendFields(jsonWriter& w) const {
  w.array("monitors", monitors.size(), [&](size_t i) {
    const ScreenMonitor& s = monitors[i];
    w.begin();
    w.integer("index", s.index);
    w.str("name", s.name);
    w.integer("x", s.x);
    w.integer("y", s.y);
    w.integer("width", s.width);
    w.integer("height", s.height);
    w.real("scale", s.scale);
    w.boolean("primary", s.primary);
    w.integer("rotation", s.rotation);
    w.end();
  });
  w.integer("active", active);
  w.key("video");
  w.begin();
  w.integer("width", video.width);
  w.integer("height", video.height);
  w.end();
}

// ---- screen.select ----

CtlScreenSelect CtlScreenSelect::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlScreenSelect m;
  m.rid = anyInt(d, obj, "rid");
  m.index = anyInt(d, obj, "index");
  return m;
}

base::Error CtlScreenSelect::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (index < 0 || index > kMaxMonitorIndex) {
    return base::Errorf("screen.select: index %d outside [0, 255]: %w", index, ErrBadMessage);
  }
  return {};
}

void CtlScreenSelect::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.integer("index", index);
}

// ---- video.settings ----

CtlVideoSettings CtlVideoSettings::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlVideoSettings m;
  m.quality = VideoQuality(d.str(obj, "quality"));
  m.max_fps = anyInt(d, obj, "max_fps");
  m.max_width = optAnyInt(d, obj, "max_width");
  m.clear_text = d.optBoolean(obj, "clear_text");
  return m;
}

base::Error CtlVideoSettings::validate() const {
  if (!quality.Valid()) {
    return base::Errorf("%s: quality %q: %w", kType, quality.String(), ErrBadMessage);
  }
  if (max_fps < 1 || max_fps > kMaxVideoFPS) {
    return base::Errorf("%s: max_fps %d outside [1, %d]: %w", kType, max_fps, kMaxVideoFPS,
                        ErrBadMessage);
  }
  if (max_width && (*max_width < 1 || *max_width > kMaxVideoSide)) {
    return base::Errorf("%s: max_width %d outside [1, %d]: %w", kType, *max_width, kMaxVideoSide,
                        ErrBadMessage);
  }
  return {};
}

void CtlVideoSettings::appendFields(jsonWriter& w) const {
  w.str("quality", quality.String());
  w.integer("max_fps", max_fps);
  if (max_width) w.integer("max_width", *max_width);
  if (clear_text) w.boolean("clear_text", *clear_text);
}

// ---- perm.state ----

CtlPermState CtlPermState::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlPermState m;
  if (const std::vector<jsonValue>* list = d.array(obj, "granted", kMaxGrants)) {
    m.granted.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const jsonValue* e = d.element(*list, "granted", i);
      if (e == nullptr) break;
      Grant g;
      g.cap = Cap(d.str(*e, "cap"));
      g.scope = decodeScope(d, *e, "scope");
      g.mode = PermMode(d.str(*e, "mode"));
      m.granted.push_back(std::move(g));
    }
  }
  m.input_suspended = d.boolean(obj, "input_suspended", true);
  m.features = toFeatures(d.strings(obj, "features", false, kMaxFeatures));
  return m;
}

base::Error CtlPermState::validate() const {
  if (granted.size() > kMaxGrants) {
    return base::Errorf("%s: %d grants, limit %d: %w", kType, granted.size(), kMaxGrants,
                        ErrBadMessage);
  }
  if (base::Error err = checkFeatures(kType, features)) return err;
  for (const Grant& g : granted) {
    if (base::Error err = checkCapValid(kType, g.cap)) return err;
    if (!g.mode.Valid()) {
      return base::Errorf("%s: mode %q: %w", kType, g.mode.String(), ErrBadMessage);
    }
    if (g.scope) {
      if (base::Error err = g.scope->validate(kType)) return err;
    }
  }
  return {};
}

void CtlPermState::appendFields(jsonWriter& w) const {
  w.array("granted", granted.size(), [&](size_t i) {
    const Grant& g = granted[i];
    w.begin();
    w.str("cap", g.cap.String());
    if (g.scope) g.scope->append(w, "scope");
    w.str("mode", g.mode.String());
    w.end();
  });
  w.boolean("input_suspended", input_suspended);
  if (!features.empty()) w.strs("features", features);
}

// ---- perm.request ----

CtlPermRequest CtlPermRequest::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlPermRequest m;
  m.rid = anyInt(d, obj, "rid");
  m.cap = Cap(d.str(obj, "cap"));
  m.scope = decodeScope(d, obj, "scope");
  m.reason = d.optStr(obj, "reason");
  return m;
}

base::Error CtlPermRequest::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (base::Error err = checkCapValid(kType, cap)) return err;
  if (scope) {
    if (base::Error err = scope->validate(kType)) return err;
  }
  if (!validUserText(reason, kMaxPermReason)) {
    return base::Errorf("%s: reason must be at most %d characters without control characters: %w",
                        kType, kMaxPermReason, ErrBadMessage);
  }
  return {};
}

void CtlPermRequest::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("cap", cap.String());
  if (scope) scope->append(w, "scope");
  if (!reason.empty()) w.str("reason", reason);
}

// ---- perm.result ----

CtlPermResult CtlPermResult::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlPermResult m;
  m.rid = anyInt(d, obj, "rid");
  m.cap = Cap(d.str(obj, "cap"));
  m.decision = Decision(d.str(obj, "decision"));
  m.reason = PermResultReason(d.optStr(obj, "reason"));
  return m;
}

base::Error CtlPermResult::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (base::Error err = checkCapValid(kType, cap)) return err;
  if (!decision.Valid()) {
    return base::Errorf("%s: decision %q: %w", kType, decision.String(), ErrBadMessage);
  }
  if (!reason.empty() && !reason.Valid()) {
    return base::Errorf("%s: reason %q: %w", kType, reason.String(), ErrBadMessage);
  }
  return {};
}

void CtlPermResult::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("cap", cap.String());
  w.str("decision", decision.String());
  if (!reason.empty()) w.str("reason", reason.String());
}

// ---- perm.revoked ----

CtlPermRevoked CtlPermRevoked::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlPermRevoked m;
  m.cap = Cap(d.str(obj, "cap"));
  m.scope = decodeScope(d, obj, "scope");
  return m;
}

base::Error CtlPermRevoked::validate() const {
  if (base::Error err = checkCapValid(kType, cap)) return err;
  if (scope) return scope->validate(kType);
  return {};
}

void CtlPermRevoked::appendFields(jsonWriter& w) const {
  w.str("cap", cap.String());
  if (scope) scope->append(w, "scope");
}

// ---- input.suspended ----

CtlInputSuspended CtlInputSuspended::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlInputSuspended m;
  m.suspended = d.boolean(obj, "suspended", true);
  m.reason = SuspendReason(d.optStr(obj, "reason"));
  return m;
}

base::Error CtlInputSuspended::validate() const {
  if (suspended && reason.empty()) {
    return base::Errorf("%s: reason is required while suspended: %w", kType, ErrBadMessage);
  }
  if (!reason.empty() && !reason.Valid()) {
    return base::Errorf("%s: reason %q: %w", kType, reason.String(), ErrBadMessage);
  }
  return {};
}

void CtlInputSuspended::appendFields(jsonWriter& w) const {
  w.boolean("suspended", suspended);
  if (!reason.empty()) w.str("reason", reason.String());
}

// ---- file browsing and transfer ----

const std::array<Code, 10> kFileErrorCodes = {
    CodePermissionDenied, CodeTooLarge, CodeDiskFull, CodeHashMismatch, CodeChanged,
    CodeNotFound,         CodeOSError,  CodeQuota,    CodeQueueFull,    CodeRateLimited,
};

bool ValidFileErrorCode(const Code& c) {
  for (const Code& x : kFileErrorCodes) {
    if (x == c) return true;
  }
  return false;
}

bool FileDoneStatus::Valid() const { return String() == "stored"; }

CtlFSRoots CtlFSRoots::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFSRoots m;
  m.rid = anyInt(d, obj, "rid");
  return m;
}

base::Error CtlFSRoots::validate() const { return checkRID(kType, rid); }

void CtlFSRoots::appendFields(jsonWriter& w) const { w.integer("rid", rid); }

CtlFSRootsResult CtlFSRootsResult::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFSRootsResult m;
  m.rid = anyInt(d, obj, "rid");
  if (const std::vector<jsonValue>* list = d.array(obj, "roots", kMaxFSRoots)) {
    m.roots.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const jsonValue* e = d.element(*list, "roots", i);
      if (e == nullptr) break;
      FSRoot r;
      r.path = d.str(*e, "path");
      r.label = d.str(*e, "label");
      r.kind = RootKind(d.str(*e, "kind"));
      r.total = optAnyInt(d, *e, "total");
      r.free = optAnyInt(d, *e, "free");
      m.roots.push_back(std::move(r));
    }
  }
  return m;
}

base::Error CtlFSRootsResult::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (roots.size() > kMaxFSRoots) {
    return base::Errorf("%s: %d roots, limit %d: %w", kType, roots.size(), kMaxFSRoots,
                        ErrBadMessage);
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    const FSRoot& r = roots[i];
    if (!validFSPath(r.path)) return base::Errorf("%s: root %d path: %w", kType, i, ErrBadMessage);
    if (!validPlain(r.label, kMaxFSLabel)) {
      return base::Errorf("%s: root %d label: %w", kType, i, ErrBadMessage);
    }
    if (!r.kind.Valid()) {
      return base::Errorf("%s: root %d kind %q: %w", kType, i, r.kind.String(), ErrBadMessage);
    }
    if (r.total) {
      if (base::Error err = checkSize(kType, "total", *r.total)) return err;
    }
    if (r.free) {
      if (base::Error err = checkSize(kType, "free", *r.free)) return err;
    }
  }
  return {};
}

void CtlFSRootsResult::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.array("roots", roots.size(), [&](size_t i) {
    const FSRoot& r = roots[i];
    w.begin();
    w.str("path", r.path);
    w.str("label", r.label);
    w.str("kind", r.kind.String());
    if (r.total) w.integer("total", *r.total);
    if (r.free) w.integer("free", *r.free);
    w.end();
  });
}

CtlFSList CtlFSList::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFSList m;
  m.rid = anyInt(d, obj, "rid");
  m.path = d.str(obj, "path");
  m.cursor = d.optStr(obj, "cursor");
  m.limit = anyInt(d, obj, "limit");
  return m;
}

base::Error CtlFSList::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (!validFSPath(path)) return base::Errorf("%s: path: %w", kType, ErrBadMessage);
  if (!validPlain(cursor, kMaxFSCursor)) {
    return base::Errorf("%s: cursor: %w", kType, ErrBadMessage);
  }
  if (limit < 1 || limit > kMaxFSListLimit) {
    return base::Errorf("%s: limit %d outside [1, %d]: %w", kType, limit, kMaxFSListLimit,
                        ErrBadMessage);
  }
  return {};
}

void CtlFSList::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("path", path);
  if (!cursor.empty()) w.str("cursor", cursor);
  w.integer("limit", limit);
}

CtlFSListResult CtlFSListResult::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFSListResult m;
  m.rid = anyInt(d, obj, "rid");
  m.path = d.str(obj, "path");
  if (const std::vector<jsonValue>* list = d.array(obj, "entries", kMaxFSEntries)) {
    m.entries.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const jsonValue* e = d.element(*list, "entries", i);
      if (e == nullptr) break;
      FSEntry f;
      f.hidden = d.optBoolean(*e, "hidden").value_or(false);
      f.name = d.str(*e, "name");
      f.type = FSEntryType(d.str(*e, "type"));
      f.size = optAnyInt(d, *e, "size");
      f.mtime = anyInt(d, *e, "mtime");
      m.entries.push_back(std::move(f));
    }
  }
  m.next_cursor = d.optStr(obj, "next_cursor");
  return m;
}

base::Error CtlFSListResult::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (!validFSPath(path)) return base::Errorf("%s: path: %w", kType, ErrBadMessage);
  if (entries.size() > kMaxFSEntries) {
    return base::Errorf("%s: %d entries, limit %d: %w", kType, entries.size(), kMaxFSEntries,
                        ErrBadMessage);
  }
  if (!validPlain(next_cursor, kMaxFSCursor)) {
    return base::Errorf("%s: next_cursor: %w", kType, ErrBadMessage);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const FSEntry& f = entries[i];
    if (f.name.empty() || !validPlain(f.name, kMaxFSName)) {
      return base::Errorf("%s: entry %d name: %w", kType, i, ErrBadMessage);
    }
    if (!f.type.Valid()) {
      return base::Errorf("%s: entry %d type %q: %w", kType, i, f.type.String(), ErrBadMessage);
    }
    if (f.size) {
      if (base::Error err = checkSize(kType, "size", *f.size)) return err;
    }
    if (base::Error err = checkSize(kType, "mtime", f.mtime)) return err;
  }
  return {};
}

void CtlFSListResult::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("path", path);
  w.array("entries", entries.size(), [&](size_t i) {
    const FSEntry& f = entries[i];
    w.begin();
    w.str("name", f.name);
    w.str("type", f.type.String());
    if (f.size) w.integer("size", *f.size);
    w.integer("mtime", f.mtime);
    if (f.hidden) w.boolean("hidden", true);
    w.end();
  });
  if (!next_cursor.empty()) w.str("next_cursor", next_cursor);
}

namespace {

// The name of an offered or decided file: at most 1024 bytes and 1024 characters of safe
// text (which also keeps out NUL).
bool validFileName(std::string_view name) {
  return name.size() <= kMaxFileName && validUserText(name, kMaxFileName);
}

}  // namespace

CtlFileOffer CtlFileOffer::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFileOffer m;
  m.rid = anyInt(d, obj, "rid");
  m.xfer_id = d.str(obj, "xfer_id");
  m.name = d.str(obj, "name");
  m.size = anyInt(d, obj, "size");
  m.sha256 = d.optStr(obj, "sha256");
  m.mime = d.optStr(obj, "mime");
  return m;
}

base::Error CtlFileOffer::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (base::Error err = checkXferID(kType, xfer_id)) return err;
  if (name.empty() || !validFileName(name)) {
    return base::Errorf("%s: name: %w", kType, ErrBadMessage);
  }
  if (base::Error err = checkSize(kType, "size", size)) return err;
  if (!sha256.empty()) {
    if (base::Error err = checkSHA256(kType, "sha256", sha256)) return err;
  }
  if (mime.size() > kMaxMIME || !validUserText(mime, kMaxMIME)) {
    return base::Errorf("%s: mime: %w", kType, ErrBadMessage);
  }
  return {};
}

void CtlFileOffer::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("xfer_id", xfer_id);
  w.str("name", name);
  w.integer("size", size);
  if (!sha256.empty()) w.str("sha256", sha256);
  if (!mime.empty()) w.str("mime", mime);
}

CtlFileRequest CtlFileRequest::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFileRequest m;
  m.rid = anyInt(d, obj, "rid");
  m.xfer_id = d.str(obj, "xfer_id");
  m.path = d.str(obj, "path");
  return m;
}

base::Error CtlFileRequest::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (base::Error err = checkXferID(kType, xfer_id)) return err;
  if (!validFSPath(path)) return base::Errorf("%s: path: %w", kType, ErrBadMessage);
  return {};
}

void CtlFileRequest::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("xfer_id", xfer_id);
  w.str("path", path);
}

CtlFileDecision CtlFileDecision::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFileDecision m;
  m.rid = anyInt(d, obj, "rid");
  m.xfer_id = d.str(obj, "xfer_id");
  m.decision = Decision(d.str(obj, "decision"));
  m.name = d.optStr(obj, "name");
  m.size = optAnyInt(d, obj, "size");
  m.sha256 = d.optStr(obj, "sha256");
  return m;
}

base::Error CtlFileDecision::validate() const {
  if (base::Error err = checkRID(kType, rid)) return err;
  if (base::Error err = checkXferID(kType, xfer_id)) return err;
  if (!decision.Valid()) {
    return base::Errorf("%s: decision %q: %w", kType, decision.String(), ErrBadMessage);
  }
  if (!validFileName(name)) return base::Errorf("%s: name: %w", kType, ErrBadMessage);
  if (size) {
    if (base::Error err = checkSize(kType, "size", *size)) return err;
  }
  if (!sha256.empty()) {
    if (base::Error err = checkSHA256(kType, "sha256", sha256)) return err;
  }
  return {};
}

void CtlFileDecision::appendFields(jsonWriter& w) const {
  w.integer("rid", rid);
  w.str("xfer_id", xfer_id);
  w.str("decision", decision.String());
  if (!name.empty()) w.str("name", name);
  if (size) w.integer("size", *size);
  if (!sha256.empty()) w.str("sha256", sha256);
}

CtlFileDone CtlFileDone::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFileDone m;
  m.xfer_id = d.str(obj, "xfer_id");
  m.size = optAnyInt(d, obj, "size");
  m.sha256 = d.optStr(obj, "sha256");
  m.verified = d.optBoolean(obj, "verified");
  m.status = FileDoneStatus(d.optStr(obj, "status"));
  return m;
}

base::Error CtlFileDone::validate() const {
  if (base::Error err = checkXferID(kType, xfer_id)) return err;
  if (size.has_value() == sha256.empty()) {
    return base::Errorf("%s: size and sha256 go together: %w", kType, ErrBadMessage);
  }
  if (!size.has_value() && !verified.has_value()) {
    return base::Errorf("%s: needs size and sha256, or verified: %w", kType, ErrBadMessage);
  }
  if (size) {
    if (base::Error err = checkSize(kType, "size", *size)) return err;
  }
  if (!sha256.empty()) {
    if (base::Error err = checkSHA256(kType, "sha256", sha256)) return err;
  }
  if (!status.empty() && !status.Valid()) {
    return base::Errorf("%s: status %q: %w", kType, status.String(), ErrBadMessage);
  }
  return {};
}

void CtlFileDone::appendFields(jsonWriter& w) const {
  w.str("xfer_id", xfer_id);
  if (size) w.integer("size", *size);
  if (!sha256.empty()) w.str("sha256", sha256);
  if (verified) w.boolean("verified", *verified);
  if (!status.empty()) w.str("status", status.String());
}

CtlFileCancel CtlFileCancel::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFileCancel m;
  m.xfer_id = d.str(obj, "xfer_id");
  m.reason = FileCancelReason(d.str(obj, "reason"));
  return m;
}

base::Error CtlFileCancel::validate() const {
  if (base::Error err = checkXferID(kType, xfer_id)) return err;
  if (!reason.Valid()) {
    return base::Errorf("file.cancel: reason %q: %w", reason.String(), ErrBadMessage);
  }
  return {};
}

void CtlFileCancel::appendFields(jsonWriter& w) const {
  w.str("xfer_id", xfer_id);
  w.str("reason", reason.String());
}

CtlFileError CtlFileError::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlFileError m;
  m.xfer_id = d.str(obj, "xfer_id");
  m.code = Code(d.str(obj, "code"));
  m.message = d.str(obj, "message");
  return m;
}

base::Error CtlFileError::validate() const {
  if (base::Error err = checkXferID(kType, xfer_id)) return err;
  if (!ValidFileErrorCode(code)) {
    return base::Errorf("%s: code %q: %w", kType, code.String(), ErrBadMessage);
  }
  if (!validLogText(message)) {
    return base::Errorf("%s: message too long or has control characters: %w", kType, ErrBadMessage);
  }
  return {};
}

void CtlFileError::appendFields(jsonWriter& w) const {
  w.str("xfer_id", xfer_id);
  w.str("code", code.String());
  w.str("message", message);
}

// ---- chat, keep-alive, session end, errors ----

base::Error checkControlTS(std::string_view context, int64_t ts) {
  if (ts < 0 || ts > kMaxJSONInt) {
    return base::Errorf("%s: ts %d outside [0, 2^53-1]: %w", context, ts, ErrBadMessage);
  }
  return {};
}

CtlChatMsg CtlChatMsg::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlChatMsg m;
  m.id = d.str(obj, "id");
  m.text = d.str(obj, "text");
  m.ts = anyInt(d, obj, "ts");
  return m;
}

base::Error CtlChatMsg::validate() const {
  if (id.empty() || !validUserText(id, kMaxChatID)) {
    return base::Errorf("%s: id: %w", kType, ErrBadMessage);
  }
  if (!validChatText(text)) {
    return base::Errorf("%s: text must be 1..%d characters without control characters: %w", kType,
                        kMaxChatText, ErrBadMessage);
  }
  if (ts < 0 || ts > kMaxJSONInt) return base::Errorf("%s: ts %d: %w", kType, ts, ErrBadMessage);
  return {};
}

void CtlChatMsg::appendFields(jsonWriter& w) const {
  w.str("id", id);
  w.str("text", text);
  w.integer("ts", ts);
}

CtlPing CtlPing::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlPing m;
  m.ts = anyInt(d, obj, "ts");
  return m;
}

base::Error CtlPing::validate() const { return checkControlTS(kType, ts); }

void CtlPing::appendFields(jsonWriter& w) const { w.integer("ts", ts); }

CtlPong CtlPong::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlPong m;
  m.ts = anyInt(d, obj, "ts");
  return m;
}

base::Error CtlPong::validate() const { return checkControlTS(kType, ts); }

void CtlPong::appendFields(jsonWriter& w) const { w.integer("ts", ts); }

CtlSessionEnd CtlSessionEnd::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlSessionEnd m;
  m.reason = EndReason(d.str(obj, "reason"));
  return m;
}

base::Error CtlSessionEnd::validate() const {
  if (!reason.Valid()) {
    return base::Errorf("session.end: reason %q: %w", reason.String(), ErrBadMessage);
  }
  return {};
}

void CtlSessionEnd::appendFields(jsonWriter& w) const { w.str("reason", reason.String()); }

CtlError CtlError::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlError m;
  m.rid = optAnyInt(d, obj, "rid");
  m.code = Code(d.str(obj, "code"));
  m.message = d.str(obj, "message");
  return m;
}

base::Error CtlError::validate() const {
  if (rid) {
    if (base::Error err = checkRID(kType, *rid)) return err;
  }
  if (!code.Valid()) return base::Errorf("%s: code %q: %w", kType, code.String(), ErrBadMessage);
  if (!validLogText(message)) {
    return base::Errorf("%s: message too long or has control characters: %w", kType, ErrBadMessage);
  }
  return {};
}

void CtlError::appendFields(jsonWriter& w) const {
  if (rid) w.integer("rid", *rid);
  w.str("code", code.String());
  w.str("message", message);
}

}  // namespace kestrova::kep
