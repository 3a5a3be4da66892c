#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/child_process.h"

namespace {

// Loads the KEY=VALUE lines that the CTest fixtures this program requires have written
// (scripts/fixtures.sh), so a test finds its display, session bus or sound server the same way
// under ctest on any machine. KESTROVA_FIXTURES names them, comma-separated; a missing file
// while tests run means the fixture failed, and the tests that need it will say so.
void LoadFixtureEnvironment() {
  const char* dir = std::getenv("KESTROVA_FIXTURE_DIR");
  const char* names = std::getenv("KESTROVA_FIXTURES");
  if (dir == nullptr || names == nullptr) return;
  std::stringstream list(names);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (name.empty()) continue;
    std::ifstream in(std::string(dir) + "/" + name + ".env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  LoadFixtureEnvironment();
  // A test binary re-executed as a child runs only the child entry it was asked for.
  if (int rc = kestrova::testing::RunChildIfRequested(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
