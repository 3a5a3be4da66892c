// The Linux sealer: AES-256-GCM under a random per-user master key kept in a file.
//
// The master key file ("master.key", mode 0600, in a folder created with mode 0700) holds the
// magic "KEMK", the version byte 0x01 and 32 random key bytes. It is made by the first Seal
// that finds none, and never replaced: when several processes race to make it, exactly one
// file wins and everyone uses it. Unseal and SealWithExistingKey never create it.
//
// The key is read again at every call rather than kept in memory, so that a secret lives in
// this process only for the length of one call, and every process sees the same key.
// A key file that is not a regular file of this user, or that others may read, is refused.
//
// Sealed form: version byte 0x01, a 12-byte random nonce, then the AES-256-GCM ciphertext and
// its 16-byte tag; the version byte followed by the entropy is the associated data.
//
// The protection is only as strong as the file permissions (any process of the same user,
// and root, can read the key), so this sealer reports itself weak.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "platform/sealer/sealer.h"

namespace kestrova::sealer {

inline constexpr char kMasterKeyFileName[] = "master.key";

// A sealer whose master key lives in dir/master.key. dir must be an absolute path; nothing is
// created until the first Seal.
base::Result<std::shared_ptr<Sealer>> NewFileKey(const std::filesystem::path& dir);

// The current user's sealer: the master key lives in "kestrova/sealer" inside the local
// application data folder ($XDG_DATA_HOME, default ~/.local/share), located now.
base::Result<std::shared_ptr<Sealer>> NewUserSealer();
// The folder of the current user's master key ("kestrova/sealer" in the local application data
// folder).
base::Result<std::filesystem::path> UserKeyDir();

}  // namespace kestrova::sealer
