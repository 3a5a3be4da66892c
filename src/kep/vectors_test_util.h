// The pages carry TypeScript copies of parts of the wire code. Each copy is checked against a
// JSON file of cases that a test here writes from the program's own code: the test fails when
// the committed file differs, and KESTROVA_WRITE_VECTORS=1 rewrites it after a deliberate change.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "kep/jcs.h"

namespace kestrova::kep::testutil {

// s as a JSON string, quotes included.
inline std::string Quote(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

// Expects assets/src/kep/<name> to hold want, after writing it there when asked to.
inline void CheckPageVectors(std::string_view name, const std::string& want) {
  const std::filesystem::path path =
      std::filesystem::path(KESTROVA_ASSETS_DIR) / "src" / "kep" / std::string(name);
  const char* write = std::getenv("KESTROVA_WRITE_VECTORS");
  if (write != nullptr && std::string_view(write) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open()) << path;
    out << want;
    ASSERT_TRUE(out.good()) << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << path;
  const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(have, want) << "the page's copy of " << name
                        << " is out of date: run this test with KESTROVA_WRITE_VECTORS=1, then "
                           "the pages' tests";
}

}  // namespace kestrova::kep::testutil
