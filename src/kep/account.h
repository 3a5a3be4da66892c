// The account feature of the protocol: the service's notifications account.state,
// account.changed and presence, the client's request presence.sync, the strict reader of
// account-API bodies DecodeAccountJSON, the device-link proof bytes and the display-name rule
// of accounts and devices.
//
// Records that DecodeAccountJSON fills declare their JSON members in one static function,
// jsonFields(), returning a tuple of jsonField entries (kep/jsonfields.h: the JSON name and the
// member it fills).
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
#include "kep/account_json_internal.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "kep/jsonfields.h"
#include "kep/messages.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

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

// Reads account-API JSON into *target: the strict reader (integers only, at most 65536 bytes,
// an object), then only the members whose names are exactly the JSON names of the target's
// fields, at every depth; a member differing only in letter case is dropped, never matched.
// target must point to a record with a field table. On failure *target is left unchanged.
template <class T>
base::Error DecodeAccountJSON(std::string_view data, T* target) {
  if constexpr (!jsonFieldRecord<T> || std::is_const_v<T>) {
    return internal::account_json::targetError();
  } else {
    if (target == nullptr) return internal::account_json::targetError();
    auto tree = internal::account_json::parseAccountObject(data);
    if (!tree) return tree.error();
    internal::account_json::filterExact<T>(*tree);
    T result = *target;
    if (base::Error err = internal::account_json::decodeValue(*tree, result, std::string())) {
      return internal::account_json::decodeFailed(err);
    }
    *target = std::move(result);
    return {};
  }
}
inline base::Error DecodeAccountJSON(std::string_view, std::nullptr_t) {
  return internal::account_json::targetError();
}

}  // namespace kestrova::kep
