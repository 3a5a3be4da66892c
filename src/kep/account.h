// The account feature of the protocol: the service's notifications account.state,
// account.changed and presence, the client's request presence.sync, the strict reader of
// account-API bodies DecodeAccountJSON, the device-link proof bytes and the display-name rule
// of accounts and devices.
//
// Records that DecodeAccountJSON fills declare their JSON members in one static function,
// jsonFields(), returning a tuple of jsonField entries (the JSON name and the member it fills).
// Only the members listed there have a JSON name; a record nested in another is a field of its
// own, never merged into the outer record.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "kep/messages.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// ---- Field tables ----

// One JSON member of a record: its exact name and the record's member it fills.
template <class R, class T>
struct jsonField {
  using record_type = R;
  using value_type = T;
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr jsonField<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

// A record with a field table: static constexpr auto jsonFields() returning a std::tuple of
// jsonField<R, ...>.
template <class R>
concept jsonFieldRecord = std::is_class_v<R> && requires { R::jsonFields(); };

// ---- Enumerations ----

// How the signed-in user proved who they are; empty means not told.
struct Assurance : TextEnum<Assurance> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const Assurance AssurancePasskey{"passkey"};
inline const Assurance AssuranceEmail{"email"};

// The area of account data whose change account.changed announces.
struct ChangeScope : TextEnum<ChangeScope> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const ChangeScope ScopeBook{"book"};
inline const ChangeScope ScopeTeams{"teams"};
inline const ChangeScope ScopeInvites{"invites"};
inline const ChangeScope ScopeProfile{"profile"};
inline const ChangeScope ScopeDevices{"devices"};
inline const ChangeScope ScopeHistory{"history"};
inline const ChangeScope ScopeContacts{"contacts"};
inline const ChangeScope ScopeSessions{"sessions"};

// ---- Records ----

inline constexpr size_t kAccountUserIDSize = 16;
inline constexpr size_t kAvatarSize = 32;
inline constexpr size_t kTeamIDSize = 16;
inline constexpr size_t kMaxPresenceDevices = 1000;
// The limit of an account-API body.
inline constexpr size_t kMaxAccountJSON = 65536;
// The device-link proof: label(10) || nonce(32) || user id(16) || device ID(9).
inline constexpr size_t kLinkNonceSize = 32;
inline constexpr size_t kLinkSignedSize = 67;

// The signed-in user.
struct AccountUser {
  B64u ID;  // 16 bytes
  std::string Name;
  std::optional<B64u> Avatar;  // 32 bytes when present

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &AccountUser::ID), field("name", &AccountUser::Name),
                      field("avatar", &AccountUser::Avatar)};
  }
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

// The sign-in state of the account this device belongs to.
struct AccountState final : Message {
  static constexpr std::string_view kType = "account.state";
  bool SignedIn = false;
  std::optional<AccountUser> User;
  // This device is linked to the signed-in account.
  bool Linked = false;
  kep::Assurance Assurance;
  int64_t Expires = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("signed_in", &AccountState::SignedIn),
                      field("user", &AccountState::User), field("linked", &AccountState::Linked),
                      field("assurance", &AccountState::Assurance),
                      field("expires", &AccountState::Expires)};
  }

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const AccountState&) const = default;
};

// An area of the account's data changed; Team names the one team concerned, if any.
struct AccountChanged final : Message {
  static constexpr std::string_view kType = "account.changed";
  ChangeScope Scope;
  std::optional<B64u> Team;  // 16 bytes when present

  static constexpr auto jsonFields() {
    return std::tuple{field("scope", &AccountChanged::Scope), field("team", &AccountChanged::Team)};
  }

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const AccountChanged&) const = default;
};

// One device of the account in a presence list.
struct PresenceDevice {
  std::string ID;
  bool Online = false;
  int64_t LastSeen = 0;  // 0 means not given

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &PresenceDevice::ID), field("online", &PresenceDevice::Online),
                      field("last_seen", &PresenceDevice::LastSeen)};
  }
  friend bool operator==(const PresenceDevice&, const PresenceDevice&) = default;
};

// Online state of the account's devices: a complete list (Full) or updates device by device.
struct Presence final : Message {
  static constexpr std::string_view kType = "presence";
  // The presence.sync this answers; a present 0 differs from none.
  std::optional<int64_t> RID;
  bool Full = false;
  std::vector<PresenceDevice> Devices;

  static constexpr auto jsonFields() {
    return std::tuple{field("rid", &Presence::RID), field("full", &Presence::Full),
                      field("devices", &Presence::Devices)};
  }

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Presence&) const = default;
};

// Asks the service for the presence list.
struct PresenceSync final : Message {
  static constexpr std::string_view kType = "presence.sync";
  int64_t RID = 0;

  static constexpr auto jsonFields() { return std::tuple{field("rid", &PresenceSync::RID)}; }

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const PresenceSync&) const = default;
};

// Readers of the dispatchers in messages.cpp, each with a decoder labelled with the type.
AccountState decodeAccountState(fieldDecoder& d, const jsonValue& obj);
AccountChanged decodeAccountChanged(fieldDecoder& d, const jsonValue& obj);
Presence decodePresence(fieldDecoder& d, const jsonValue& obj);
PresenceSync decodePresenceSync(fieldDecoder& d, const jsonValue& obj);

// 1..64 code points of valid UTF-8 without control or bidirectional-formatting characters.
bool ValidAccountName(std::string_view name);

// The bytes the device key signs to link the device to user userID: the device-link label,
// the 32-byte nonce, the 16-byte user id and the 9 digits of the device ID.
base::Result<crypto::Bytes> LinkSignedBytes(crypto::ByteView nonce, crypto::ByteView userID,
                                            std::string_view id);

// ---- DecodeAccountJSON ----

namespace account_json {

// "account JSON: target must be a non-nil pointer to a struct", wrapping ErrBadMessage.
base::Error targetError();
// The decoder's refusal of a value: "cannot unmarshal <kind> into field <path> of type <want>".
base::Error mismatch(const jsonValue& v, std::string_view path, std::string_view want);
// The refusal of an integer that does not fit the field's type.
base::Error overflow(const jsonValue& v, std::string_view path);
std::string joinPath(std::string_view path, std::string_view name);
std::string indexPath(std::string_view path, size_t i);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {
  using type = T;
};
template <class T>
struct isArray : std::false_type {};
template <class T, size_t N>
struct isArray<std::array<T, N>> : std::true_type {
  using type = T;
};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {
  using type = T;
};

template <class T>
concept textEnum = std::is_base_of_v<TextEnum<T>, T>;

template <class T>
concept selfUnmarshal = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<base::Error>;
};

template <class T>
inline constexpr bool isByteVector = std::is_same_v<T, std::vector<uint8_t>>;

// Calls fn(f) for every entry of R's field table, in table order, until fn returns true.
template <class R, class F>
bool anyField(F&& fn) {
  return std::apply([&](const auto&... f) { return (fn(f) || ...); }, R::jsonFields());
}

// Keeps, in every object read into a record, only the members whose key is exactly the JSON
// name of one of its fields; follows optionals, lists and arrays; leaves the rest unchanged.
template <class T>
void filterExact(jsonValue& v) {
  if constexpr (isOptional<T>::value) {
    filterExact<typename isOptional<T>::type>(v);
  } else if constexpr (jsonFieldRecord<T>) {
    if (v.kind != jsonKind::kObject) return;
    std::vector<jsonMember> kept;
    kept.reserve(v.obj.size());
    for (jsonMember& m : v.obj) {
      const bool known = anyField<T>([&](const auto& f) {
        if (m.key != f.name) return false;
        filterExact<typename std::remove_cvref_t<decltype(f)>::value_type>(m.value);
        return true;
      });
      if (known) kept.push_back(std::move(m));
    }
    v.obj = std::move(kept);
  } else if constexpr ((isVector<T>::value && !isByteVector<T>) || isArray<T>::value) {
    if (v.kind != jsonKind::kArray) return;
    using E = std::conditional_t<isVector<T>::value, typename isVector<T>::type,
                                 typename isArray<T>::type>;
    for (jsonValue& e : v.arr) filterExact<E>(e);
  }
}

// Decodes v into out the way the platform's JSON decoder does: members by their JSON names,
// null leaves a plain value unchanged, empties an optional, list or map, and goes to a type's
// own reader. Returns the
// decoder's own error, which the caller reports by its text.
template <class T>
base::Error decodeValue(const jsonValue& v, T& out, const std::string& path) {
  static_assert(!isByteVector<T>, "byte strings in account JSON are B64u");
  if (v.kind == jsonKind::kNull) {
    if constexpr (isOptional<T>::value) {
      out.reset();
    } else if constexpr (isVector<T>::value || isMap<T>::value) {
      out.clear();
    } else if constexpr (std::is_same_v<T, jsonValue>) {
      out = v;
    } else if constexpr (selfUnmarshal<T>) {
      // A type with its own reader decides about null itself (byte strings refuse it) rather
      // than silently keeping an older value.
      return out.UnmarshalJSON("null");
    }
    return {};
  }
  if constexpr (isOptional<T>::value) {
    if (!out) out.emplace();
    return decodeValue(v, *out, path);
  } else if constexpr (std::is_same_v<T, jsonValue>) {
    out = v;
    return {};
  } else if constexpr (selfUnmarshal<T>) {
    std::string text;
    v.appendCanonical(text);
    return out.UnmarshalJSON(text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != jsonKind::kString) return mismatch(v, path, "string");
    out = v.s;
    return {};
  } else if constexpr (textEnum<T>) {
    if (v.kind != jsonKind::kString) return mismatch(v, path, "string");
    out = T(v.s);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != jsonKind::kBool) return mismatch(v, path, "boolean");
    out = v.b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind != jsonKind::kNumber || v.isFloat) return mismatch(v, path, "integer");
    if (!std::in_range<T>(v.n)) {
      return overflow(v, path);
    }
    out = static_cast<T>(v.n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind != jsonKind::kNumber) return mismatch(v, path, "number");
    out = static_cast<T>(v.isFloat ? v.f : static_cast<double>(v.n));
    return {};
  } else if constexpr (isVector<T>::value) {
    if (v.kind != jsonKind::kArray) return mismatch(v, path, "array");
    T list(v.arr.size());
    for (size_t i = 0; i < v.arr.size(); ++i) {
      if (base::Error err = decodeValue(v.arr[i], list[i], indexPath(path, i))) return err;
    }
    out = std::move(list);
    return {};
  } else if constexpr (isArray<T>::value) {
    if (v.kind != jsonKind::kArray) return mismatch(v, path, "array");
    for (size_t i = 0; i < out.size(); ++i) {
      if (i >= v.arr.size()) {
        out[i] = {};
        continue;
      }
      if (base::Error err = decodeValue(v.arr[i], out[i], indexPath(path, i))) return err;
    }
    return {};
  } else if constexpr (isMap<T>::value) {
    if (v.kind != jsonKind::kObject) return mismatch(v, path, "object");
    for (const jsonMember& m : v.obj) {
      typename isMap<T>::type elem{};
      if (base::Error err = decodeValue(m.value, elem, joinPath(path, m.key))) return err;
      out.insert_or_assign(m.key, std::move(elem));
    }
    return {};
  } else if constexpr (jsonFieldRecord<T>) {
    if (v.kind != jsonKind::kObject) return mismatch(v, path, "object");
    base::Error err;
    for (const jsonMember& m : v.obj) {
      anyField<T>([&](const auto& f) {
        if (m.key != f.name) return false;
        err = decodeValue(m.value, out.*(f.member), joinPath(path, f.name));
        return true;
      });
      if (err) return err;
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no account JSON form");
    return {};
  }
}

// "account JSON: %w: %v": ErrBadMessage, then the text of the decoder's error.
base::Error decodeFailed(const base::Error& err);

// The strict reader's tree of data, checked to be an object (context "account JSON").
base::Result<jsonValue> parseAccountObject(std::string_view data);

}  // namespace account_json

// Reads account-API JSON into *target: the strict reader (integers only, at most 65536 bytes,
// an object), then only the members whose names are exactly the JSON names of the target's
// fields, at every depth; a member differing only in letter case is dropped, never matched.
// target must point to a record with a field table. On failure *target is left unchanged.
template <class T>
base::Error DecodeAccountJSON(std::string_view data, T* target) {
  if constexpr (!jsonFieldRecord<T> || std::is_const_v<T>) {
    return account_json::targetError();
  } else {
    if (target == nullptr) return account_json::targetError();
    auto tree = account_json::parseAccountObject(data);
    if (!tree) return tree.error();
    account_json::filterExact<T>(*tree);
    T result = *target;
    if (base::Error err = account_json::decodeValue(*tree, result, std::string())) {
      return account_json::decodeFailed(err);
    }
    *target = std::move(result);
    return {};
  }
}
inline base::Error DecodeAccountJSON(std::string_view, std::nullptr_t) {
  return account_json::targetError();
}

}  // namespace kestrova::kep
