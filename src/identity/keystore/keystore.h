// The key store: the installation's small named secrets (device key, data key, the keys and
// generation marks of settings, network preferences and audit log), one file per secret in
// one folder per store.
//
// Each entry file ("<name>", mode 0600, replaced atomically) holds:
//   "KEKD" | 0x01 | sealed | tag
// where sealed is the sealer's output for (32-byte MAC key drawn anew at each save || secret)
// under the entropy kLabelKeystoreEntropy || name, and tag is HMAC-SHA-256 under that MAC key
// over "KEKD" | 0x01 | len(name) | name | sealed. The sealer binds the secret to the user and,
// through the entropy, to its name; the tag binds the stored bytes to the name once more.
//
// Load and Delete report a missing entry with ErrNotFound, and Load reports an entry that
// cannot yield its secret with ErrSecretCorrupt; callers decide what follows. A missing master
// key is not corruption (sealer::ErrNoMasterKey), and while other entries exist Save makes no
// new master key in its place. The store never
// deletes or replaces an entry on its own. Error texts name the secret, never its bytes.
//
// A store may be used from any thread. Within one process, loads of one folder run side by
// side and a save's replacement or a delete runs alone; across processes each save replaces
// the file atomically, so a reader sees the old or the new entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "kep/labels.h"
#include "platform/sealer/sealer.h"

namespace kestrova::keystore {

inline const base::Error ErrNotFound = base::Error::New("keystore: secret not found");
inline const base::Error ErrInvalidName = base::Error::New("keystore: invalid secret name");
inline const base::Error ErrSecretCorrupt =
    base::Error::New("keystore: stored secret is corrupt or not decryptable");
inline const base::Error ErrEmpty = base::Error::New("keystore: empty secret");
inline const base::Error ErrTooLarge = base::Error::New("keystore: secret too large");

// A secret holds 1 to kMaxSecret bytes; an entry file kMinBlob to kMaxBlob bytes.
inline constexpr size_t kMaxSecret = 65536;
inline constexpr size_t kMaxBlob = kMaxSecret + 4096;
inline constexpr size_t kMinBlob = 38;
inline constexpr size_t kMacKeySize = 32;
inline constexpr size_t kTagSize = 32;

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Error Delete(std::string_view name) = 0;
  // What protects the secrets: the sealer's kind ("filekey" for the Linux file-key sealer).
  virtual std::string Kind() const = 0;
  // The secret exactly as saved; the caller owns the copy.
  virtual base::Result<base::SecretBytes> Load(std::string_view name) = 0;
  virtual base::Error Save(std::string_view name, std::span<const uint8_t> secret) = 0;
  // Whether the secrets are protected only weakly (true for the file-key sealer, whose key is
  // guarded by file permissions alone).
  virtual bool Weak() const = 0;
};

// Secret names: 1 to 64 bytes of a-z, 0-9, "-", "." and "_"; no separator first or last; the
// stem (the part before the first ".") is none of the reserved device names con, prn, aux,
// nul, com0-com9, lpt0-lpt9. The set of names is the same on every platform, so that a name
// that works here works everywhere.
bool ValidName(std::string_view name);

// A store in dir (absolute; cleaned) whose entries are sealed by sealer. Every store on the
// same folder in this process shares one lock. Nothing is created on disk.
base::Result<std::shared_ptr<Store>> NewSealed(std::string_view dir,
                                               std::shared_ptr<sealer::Sealer> sealer);

// A store in dir sealed for the current user by the platform's sealer (the file-key sealer
// with its key in the local application data folder). Named after the facility it stands in
// for, which is how the program's start-up code asks for it.
base::Result<std::shared_ptr<Store>> NewDPAPI(std::string_view dir);

// The store in the folder app_name (letter case kept) of the local application data folder
// ($XDG_DATA_HOME, default ~/.local/share). app_name in lower case must be a ValidName.
base::Result<std::shared_ptr<Store>> Default(std::string_view app_name);

}  // namespace kestrova::keystore
