// An in-memory key store for tests, with failures injected per operation and entry name.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/secret.h"
#include "identity/keystore/keystore.h"

namespace kestrova::keystore {

class FakeKeyStore final : public Store {
 public:
  // Makes every later Load (or Save) of name fail with err; a null err clears the failure.
  void FailLoad(const std::string& name, base::Error err) {
    std::lock_guard lock(mu_);
    load_fail_[name] = std::move(err);
  }
  void FailSave(const std::string& name, base::Error err) {
    std::lock_guard lock(mu_);
    save_fail_[name] = std::move(err);
  }
  // Stores bytes directly, bypassing failure injection and the size rules.
  void Put(const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    entries_[name] = std::move(bytes);
  }
  // The stored bytes, or an empty vector.
  std::vector<uint8_t> Peek(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? std::vector<uint8_t>{} : it->second;
  }
  bool Has(const std::string& name) const {
    std::lock_guard lock(mu_);
    return entries_.contains(name);
  }
  int Saves(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = saves_.find(name);
    return it == saves_.end() ? 0 : it->second;
  }

  base::Error Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (entries_.erase(std::string(name)) == 0) return keystore::ErrNotFound;
    return {};
  }
  std::string Kind() const override { return "fake"; }
  bool Weak() const override { return false; }

  base::Result<base::SecretBytes> Load(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto it = load_fail_.find(std::string(name)); it != load_fail_.end() && it->second) {
      return base::Fail(it->second);
    }
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) {
      return base::Fail(base::Errorf("keystore: load %q: %w", name, keystore::ErrNotFound));
    }
    return base::SecretBytes(std::span<const uint8_t>(it->second));
  }

  base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
    std::lock_guard lock(mu_);
    if (auto it = save_fail_.find(std::string(name)); it != save_fail_.end() && it->second) {
      return it->second;
    }
    entries_[std::string(name)] = std::vector<uint8_t>(secret.begin(), secret.end());
    ++saves_[std::string(name)];
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> entries_;
  std::map<std::string, base::Error> load_fail_;
  std::map<std::string, base::Error> save_fail_;
  std::map<std::string, int> saves_;
};

}  // namespace kestrova::keystore
