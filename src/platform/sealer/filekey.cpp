#include "platform/sealer/filekey.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/format.h"
#include "base/random.h"
#include "platform/crypto/crypto.h"
#include "platform/paths/paths.h"

namespace kestrova::sealer {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kSealVersion = 0x01;
constexpr uint8_t kKeyMagic[4] = {'K', 'E', 'M', 'K'};
constexpr uint8_t kKeyVersion = 0x01;
constexpr size_t kKeyHeader = sizeof kKeyMagic + 1;
constexpr size_t kKeyFileSize = kKeyHeader + crypto::kAesGcmKeySize;
constexpr size_t kSealOverhead = 1 + crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize;
// Attempts at a fresh temporary name before giving up; names come from 2^32 values.
constexpr int kTempNameTries = 100;

void Wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) ::explicit_bzero(v.data(), v.size());
}

std::string Octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::vector<uint8_t> AssociatedData(std::span<const uint8_t> entropy) {
  std::vector<uint8_t> aad;
  aad.reserve(1 + entropy.size());
  aad.push_back(kSealVersion);
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

class FileKeySealer final : public Sealer {
 public:
  explicit FileKeySealer(fs::path dir)
      : dir_(std::move(dir)), key_path_(dir_ / kMasterKeyFileName) {}

  base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> entropy) override {
    if (entropy.empty()) return base::Fail(base::Errorf("sealer: seal: empty entropy"));
    auto key = LoadOrCreateKey();
    if (!key) return base::Fail(key.error());
    return SealUnder(*key, plaintext, entropy);
  }

  base::Result<std::vector<uint8_t>> SealWithExistingKey(
      std::span<const uint8_t> plaintext, std::span<const uint8_t> entropy) override {
    if (entropy.empty()) return base::Fail(base::Errorf("sealer: seal: empty entropy"));
    bool missing = false;
    auto key = ReadKey(&missing);
    if (!key) {
      if (missing) {
        return base::Fail(base::Errorf("sealer: seal: no master key at %s: %w", key_path_.string(),
                                       ErrNoMasterKey));
      }
      return base::Fail(key.error());
    }
    return SealUnder(*key, plaintext, entropy);
  }

  base::Result<std::vector<uint8_t>> SealUnder(const base::SecretBytes& key,
                                               std::span<const uint8_t> plaintext,
                                               std::span<const uint8_t> entropy) {
    std::array<uint8_t, crypto::kAesGcmNonceSize> nonce;
    base::RandomFill(nonce);
    auto sealed = crypto::AesGcmSeal(key.span(), nonce, plaintext, AssociatedData(entropy));
    if (!sealed) return base::Fail(base::Errorf("sealer: seal: %w", sealed.error()));
    std::vector<uint8_t> out;
    out.reserve(1 + nonce.size() + sealed->size());
    out.push_back(kSealVersion);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
  }

  base::Result<base::SecretBytes> Unseal(std::span<const uint8_t> sealed,
                                         std::span<const uint8_t> entropy) override {
    if (entropy.empty()) return base::Fail(base::Errorf("sealer: unseal: empty entropy"));
    if (sealed.size() < kSealOverhead || sealed[0] != kSealVersion) {
      return base::Fail(base::Errorf("sealer: unseal: unknown sealed format: %w", ErrNotAuthentic));
    }
    bool missing = false;
    auto key = ReadKey(&missing);
    if (!key) {
      // Not corruption: the key may only be out of reach, and the secret must not be given up.
      if (missing) {
        return base::Fail(base::Errorf("sealer: unseal: no master key at %s: %w",
                                       key_path_.string(), ErrNoMasterKey));
      }
      return base::Fail(key.error());
    }
    auto opened =
        crypto::AesGcmOpen(key->span(), sealed.subspan(1, crypto::kAesGcmNonceSize),
                           sealed.subspan(1 + crypto::kAesGcmNonceSize), AssociatedData(entropy));
    if (!opened) {
      if (base::Is(opened.error(), crypto::ErrDecrypt)) return base::Fail(ErrNotAuthentic);
      return base::Fail(base::Errorf("sealer: unseal: %w", opened.error()));
    }
    base::SecretBytes out(*opened);
    Wipe(*opened);
    return out;
  }

  std::string Kind() const override { return "filekey"; }
  bool Weak() const override { return true; }

 private:
  // Reads the master key. *missing tells a key file that does not exist from one that cannot
  // be used.
  base::Result<base::SecretBytes> ReadKey(bool* missing) const {
    *missing = false;
    const std::string shown = key_path_.string();
    int fd = ::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) {
        *missing = true;
        return base::Fail(base::Error::FromErrno(e, "open " + shown));
      }
      if (e == ELOOP) {
        return base::Fail(base::Errorf("sealer: master key %s is not a regular file", shown));
      }
      return base::Fail(
          base::Errorf("sealer: read master key %s: %w", shown, base::Error::FromErrno(e, "open")));
    }
    base::FdCloser closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      return base::Fail(base::Errorf("sealer: read master key %s: %w", shown,
                                     base::Error::FromErrno(errno, "stat")));
    }
    if (!S_ISREG(st.st_mode)) {
      return base::Fail(base::Errorf("sealer: master key %s is not a regular file", shown));
    }
    // The key is protected by these permissions alone: a key that others could have read is
    // not used, and the user is told why rather than the file quietly narrowed.
    if (st.st_uid != ::geteuid()) {
      return base::Fail(base::Errorf("sealer: master key %s belongs to user %d, not to user %d",
                                     shown, st.st_uid, ::geteuid()));
    }
    if ((st.st_mode & 077) != 0) {
      return base::Fail(base::Errorf("sealer: master key %s may be read by other users (mode %s)",
                                     shown, Octal(st.st_mode)));
    }
    base::SecretBytes content(kKeyFileSize + 1);
    size_t used = 0;
    while (used < content.size()) {
      ssize_t n = ::read(fd, content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("sealer: read master key %s: %w", shown,
                                       base::Error::FromErrno(errno, "read")));
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    if (used != kKeyFileSize ||
        !std::equal(std::begin(kKeyMagic), std::end(kKeyMagic), content.data()) ||
        content.data()[sizeof kKeyMagic] != kKeyVersion) {
      return base::Fail(base::Errorf("sealer: master key %s has an unknown format", shown));
    }
    return base::SecretBytes(content.span().subspan(kKeyHeader, crypto::kAesGcmKeySize));
  }

  base::Result<base::SecretBytes> LoadOrCreateKey() const {
    // A key file deleted between our creation and our read is made again; more than a few
    // rounds of that means something keeps removing it.
    for (int round = 0; round < 3; ++round) {
      bool missing = false;
      auto key = ReadKey(&missing);
      if (key || !missing) return key;
      if (base::Error err = CreateKey()) return base::Fail(err);
    }
    return base::Fail(
        base::Errorf("sealer: master key %s disappears as soon as it is made", key_path_.string()));
  }

  // Makes a new key file unless one exists. The content is written and flushed under a
  // temporary name and then linked to the final name, which fails if that name exists: the
  // final name never shows a partial key, and an existing key is never replaced.
  base::Error CreateKey() const {
    const std::string shown = dir_.string();
    if (base::Error err = paths::MakePrivateDirs(dir_)) {
      return base::Errorf("sealer: create master key in %s: %w", shown, err);
    }
    base::SecretBytes content(kKeyFileSize);
    std::copy(std::begin(kKeyMagic), std::end(kKeyMagic), content.data());
    content.data()[sizeof kKeyMagic] = kKeyVersion;
    base::RandomFill(content.span().subspan(kKeyHeader));

    fs::path tmp;
    int fd = -1;
    for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
      tmp = dir_ / ("." + std::string(kMasterKeyFileName) + ".tmp-" + base::RandomDigits());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (fd < 0) {
      return base::Errorf("sealer: create master key in %s: %w", shown,
                          base::Error::FromErrno(errno, "open " + tmp.string()));
    }
    base::Error err;
    if (int e = base::WriteAll(fd, content.span()); e != 0) {
      err = base::Error::FromErrno(e, "write " + tmp.string());
    } else {
      int rc;
      while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
      }
      if (rc != 0) err = base::Error::FromErrno(errno, "sync " + tmp.string());
    }
    if (::close(fd) != 0 && !err) err = base::Error::FromErrno(errno, "close " + tmp.string());
    if (!err && ::link(tmp.c_str(), key_path_.c_str()) != 0) {
      int e = errno;
      // File systems without hard links: a rename that refuses to replace does the same.
      if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP) {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, key_path_.c_str(), RENAME_NOREPLACE) ==
            0) {
          e = 0;
        } else {
          e = errno;
        }
      }
      // Another process made the key first: use theirs.
      if (e != 0 && e != EEXIST) err = base::Error::FromErrno(e, "link " + key_path_.string());
    }
    ::unlink(tmp.c_str());
    if (err) return base::Errorf("sealer: create master key in %s: %w", shown, err);
    base::SyncDirectory(dir_);
    return base::Error();
  }

  const fs::path dir_;
  const fs::path key_path_;
};

}  // namespace

base::Result<std::shared_ptr<Sealer>> NewFileKey(const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute()) {
    return base::Fail(
        base::Errorf("sealer: key folder must be an absolute path, got %q", dir.string()));
  }
  return std::shared_ptr<Sealer>(std::make_shared<FileKeySealer>(dir.lexically_normal()));
}

base::Result<std::filesystem::path> UserKeyDir() {
  auto data = paths::LocalAppData();
  if (!data) return base::Fail(base::Errorf("sealer: locate $XDG_DATA_HOME: %w", data.error()));
  return *data / "kestrova" / "sealer";
}

base::Result<std::shared_ptr<Sealer>> NewUserSealer() {
  auto dir = UserKeyDir();
  if (!dir) return base::Fail(dir.error());
  return NewFileKey(*dir);
}

}  // namespace kestrova::sealer
