// Helpers shared by the audit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "agent/audit/audit.h"
#include "agent/audit/fake.h"
#include "agent/audit/files_internal.h"
#include "base/clock.h"
#include "base/format.h"
#include "testing/temp_dir.h"

namespace kestrova::audit::testutil {

inline const base::Error& ErrTestNotFound = ErrFakeKeyNotFound;
using MemStore = FakeKeyStore;

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void appendFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << data;
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Clears the fault hook when a test ends.
struct HookGuard {
  explicit HookGuard(internal::faultHook h) { internal::setFaultHook(std::move(h)); }
  ~HookGuard() { internal::setFaultHook(nullptr); }
};

inline Options opts(base::Clock& clock) {
  Options o;
  o.KeyNotFound = ErrTestNotFound;
  o.Now = &clock;
  return o;
}

inline base::Time at(const char* ts) { return *internal::parseTS(ts); }

inline Probe probe() { return Probe{}; }

}  // namespace kestrova::audit::testutil
