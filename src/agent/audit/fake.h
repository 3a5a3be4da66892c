// An in-memory key store for tests of the audit log and of what writes into it.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audit/audit.h"
#include "base/error.h"
#include "base/format.h"
#include "base/secret.h"

namespace kestrova::audit {

// The error a missing name is wrapped around; give it to Options::KeyNotFound.
inline const base::Error ErrFakeKeyNotFound = base::Error::New("keystore: secret not found");

class FakeKeyStore : public KeyStore {
 public:
  base::Result<base::SecretBytes> Load(std::string_view name) override {
    std::lock_guard lock(mu);
    if (loadErr) return base::Fail(loadErr);
    auto it = m.find(std::string(name));
    if (it == m.end()) return base::Fail(base::Errorf("load %s: %w", name, ErrFakeKeyNotFound));
    return base::SecretBytes(it->second);
  }
  base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
    std::lock_guard lock(mu);
    m[std::string(name)] = std::vector<uint8_t>(secret.begin(), secret.end());
    return {};
  }

  std::mutex mu;
  std::map<std::string, std::vector<uint8_t>> m;
  base::Error loadErr;  // when set, every Load fails with it
};

}  // namespace kestrova::audit
