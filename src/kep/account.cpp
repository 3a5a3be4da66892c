#include "kep/account.h"

#include <utility>

#include "kep/id.h"
#include "kep/labels.h"
#include "kep/rules.h"

namespace kestrova::kep {

bool Assurance::Valid() const { return *this == AssurancePasskey || *this == AssuranceEmail; }

bool ChangeScope::Valid() const {
  for (const ChangeScope* s : {&ScopeBook, &ScopeTeams, &ScopeInvites, &ScopeProfile, &ScopeDevices,
                               &ScopeHistory, &ScopeContacts, &ScopeSessions}) {
    if (*this == *s) return true;
  }
  return false;
}

bool ValidAccountName(std::string_view name) { return validDisplayName(name); }

// ---- account.state ----

void AccountState::appendFields(jsonWriter& w) const {
  w.boolean("signed_in", SignedIn);
  if (User) {
    w.key("user");
    w.begin();
    w.b64u("id", User->ID.bytes);
    w.str("name", User->Name);
    if (User->Avatar) w.b64u("avatar", User->Avatar->bytes);
    w.end();
  }
  w.boolean("linked", Linked);
  if (!Assurance.empty()) w.str("assurance", Assurance.String());
  if (Expires != 0) w.integer("expires", Expires);
}

base::Error AccountState::validate() const {
  if (!SignedIn) {
    if (User || Linked || !Assurance.empty() || Expires != 0) {
      return base::Errorf("account.state: signed_in false with session fields: %w", ErrBadMessage);
    }
    return {};
  }
  if (!User) return base::Errorf("account.state: signed_in without user: %w", ErrBadMessage);
  if (User->ID.bytes.size() != kAccountUserIDSize) {
    return base::Errorf("account.state: user.id is %d bytes: %w", User->ID.bytes.size(),
                        ErrBadMessage);
  }
  if (!ValidAccountName(User->Name)) {
    return base::Errorf("account.state: user.name: %w", ErrBadMessage);
  }
  if (User->Avatar && User->Avatar->bytes.size() != kAvatarSize) {
    return base::Errorf("account.state: user.avatar is %d bytes: %w", User->Avatar->bytes.size(),
                        ErrBadMessage);
  }
  if (!Assurance.empty() && !Assurance.Valid()) {
    return base::Errorf("account.state: assurance %q: %w", Assurance.String(), ErrBadMessage);
  }
  if (Expires < 0 || Expires > kMaxJSONInt) {
    return base::Errorf("account.state: expires %d: %w", Expires, ErrBadMessage);
  }
  return {};
}

AccountState decodeAccountState(fieldDecoder& d, const jsonValue& obj) {
  AccountState m;
  m.SignedIn = d.boolean(obj, "signed_in", true);
  if (const jsonValue* u = d.object(obj, "user", false)) {
    AccountUser user;
    user.ID.bytes = d.b64u(*u, "id", kAccountUserIDSize);
    user.Name = d.str(*u, "name");
    if (d.value(*u, "avatar", false) != nullptr) {
      user.Avatar.emplace();
      user.Avatar->bytes = d.b64u(*u, "avatar", kAvatarSize);
    }
    m.User = std::move(user);
  }
  m.Linked = d.boolean(obj, "linked", false);
  m.Assurance = kep::Assurance(d.optStr(obj, "assurance"));
  m.Expires = d.optInteger(obj, "expires", 0, kMaxJSONInt).value_or(0);
  return m;
}

// ---- account.changed ----

void AccountChanged::appendFields(jsonWriter& w) const {
  w.str("scope", Scope.String());
  if (Team) w.b64u("team", Team->bytes);
}

base::Error AccountChanged::validate() const {
  if (!Scope.Valid()) {
    return base::Errorf("account.changed: scope %q: %w", Scope.String(), ErrBadMessage);
  }
  if (Team && Team->bytes.size() != kTeamIDSize) {
    return base::Errorf("account.changed: team is %d bytes: %w", Team->bytes.size(), ErrBadMessage);
  }
  return {};
}

AccountChanged decodeAccountChanged(fieldDecoder& d, const jsonValue& obj) {
  AccountChanged m;
  m.Scope = ChangeScope(d.str(obj, "scope"));
  if (d.value(obj, "team", false) != nullptr) {
    m.Team.emplace();
    m.Team->bytes = d.b64u(obj, "team", kTeamIDSize);
  }
  return m;
}

// ---- presence ----

void Presence::appendFields(jsonWriter& w) const {
  if (RID) w.integer("rid", *RID);
  w.boolean("full", Full);
  w.array("devices", Devices.size(), [&](size_t i) {
    const PresenceDevice& dev = Devices[i];
    w.begin();
    w.str("id", dev.ID);
    w.boolean("online", dev.Online);
    if (dev.LastSeen != 0) w.integer("last_seen", dev.LastSeen);
    w.end();
  });
}

base::Error Presence::validate() const {
  if (RID) {
    if (base::Error err = checkRID(kType, *RID)) return err;
  }
  if (Devices.size() > kMaxPresenceDevices) {
    return base::Errorf("presence: %d devices, limit %d: %w", Devices.size(), kMaxPresenceDevices,
                        ErrBadMessage);
  }
  for (size_t i = 0; i < Devices.size(); ++i) {
    const PresenceDevice& dev = Devices[i];
    if (!ValidID(dev.ID)) {
      return base::Errorf("presence: device %d id %q: %w: %w", i, dev.ID, ErrBadMessage,
                          ErrInvalidID);
    }
    if (dev.LastSeen < 0 || dev.LastSeen > kMaxJSONInt) {
      return base::Errorf("presence: device %d last_seen %d: %w", i, dev.LastSeen, ErrBadMessage);
    }
  }
  return {};
}

Presence decodePresence(fieldDecoder& d, const jsonValue& obj) {
  Presence m;
  m.RID = d.optInteger(obj, "rid", 0, kMaxRID);
  m.Full = d.boolean(obj, "full", true);
  const std::vector<jsonValue>* list = d.array(obj, "devices", kMaxPresenceDevices);
  if (list == nullptr) return m;
  m.Devices.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const jsonValue* e = d.element(*list, "devices", i);
    if (e == nullptr) break;
    PresenceDevice dev;
    dev.ID = d.str(*e, "id");
    dev.Online = d.boolean(*e, "online", true);
    dev.LastSeen = d.optInteger(*e, "last_seen", 0, kMaxJSONInt).value_or(0);
    if (d.err()) break;
    m.Devices.push_back(std::move(dev));
  }
  return m;
}

// ---- presence.sync ----

void PresenceSync::appendFields(jsonWriter& w) const { w.integer("rid", RID); }

base::Error PresenceSync::validate() const { return checkRID(kType, RID); }

PresenceSync decodePresenceSync(fieldDecoder& d, const jsonValue& obj) {
  PresenceSync m;
  m.RID = d.integer(obj, "rid", 0, kMaxRID);
  return m;
}

// ---- device-link proof ----

base::Result<crypto::Bytes> LinkSignedBytes(crypto::ByteView nonce, crypto::ByteView userID,
                                            std::string_view id) {
  if (nonce.size() != kLinkNonceSize) {
    return base::Fail(base::Errorf("link signed bytes: %w",
                                   base::Errorf("nonce is %d bytes, want %d: %w", nonce.size(),
                                                kLinkNonceSize, ErrBadMessage)));
  }
  if (userID.size() != kAccountUserIDSize) {
    return base::Fail(base::Errorf("link signed bytes: user_id is %d bytes, want %d: %w",
                                   userID.size(), kAccountUserIDSize, ErrBadMessage));
  }
  if (!ValidID(id))
    return base::Fail(base::Errorf("link signed bytes: id %q: %w", id, ErrInvalidID));
  crypto::Bytes out;
  out.reserve(kLinkSignedSize);
  out.insert(out.end(), kLabelDeviceLink.begin(), kLabelDeviceLink.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), userID.begin(), userID.end());
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// ---- DecodeAccountJSON ----

namespace internal::account_json {

base::Error targetError() {
  return base::Errorf("account JSON: target must be a non-nil pointer to a struct: %w",
                      ErrBadMessage);
}

base::Error mismatch(const jsonValue& v, std::string_view path, std::string_view want) {
  return base::Error::New(base::Sprintf("cannot unmarshal %s into field %q of type %s",
                                        jsonKindName(v.kind), path, want));
}

base::Error overflow(const jsonValue& v, std::string_view path) {
  return base::Error::New(
      base::Sprintf("cannot unmarshal number %d into field %q: out of range", v.n, path));
}

std::string joinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out += '.';
  out += name;
  return out;
}

std::string indexPath(std::string_view path, size_t i) { return base::Sprintf("%s[%d]", path, i); }

base::Error decodeFailed(const base::Error& err) {
  return base::Errorf("account JSON: %w: %v", ErrBadMessage, err);
}

base::Result<jsonValue> parseAccountObject(std::string_view data) {
  return parseObject(data, kMaxAccountJSON, "account JSON");
}

}  // namespace internal::account_json

}  // namespace kestrova::kep
