// The main page checks device IDs with its own copy of ValidID and groups them like FormatID
// (assets/src/pages/main/id.ts). This test writes what the program's own functions answer for a
// set of IDs into assets/src/kep/id_vectors.json and fails when the committed file differs; the
// page's tests check their copy against the same file. Run the test with KESTROVA_WRITE_VECTORS=1
// to rewrite the file after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kep/id.h"
#include "kep/jcs.h"
#include "kep/vectors_test_util.h"

namespace kestrova::kep {
namespace {

using testutil::Quote;

// The first n nine-digit numbers from start that pass or fail the check, as asked.
std::vector<std::string> Scan(int start, size_t n, bool valid) {
  std::vector<std::string> out;
  for (int v = start; out.size() < n && v <= 999999999; ++v) {
    std::string id = std::to_string(v);
    if (ValidID(id) == valid) out.push_back(id);
  }
  return out;
}

std::vector<std::string> Inputs() {
  std::vector<std::string> in = {
      "",          "12345678",   "1234567890", "012345674", "000000000",          "999999999",
      "12345678a", "123 456 78", "123-456-78", " 23456789", "１２３４５６７８９",
  };
  // Every check digit after one body, and every single changed digit of one valid ID.
  for (char d = '0'; d <= '9'; ++d) in.push_back(std::string("12345678") + d);
  std::vector<std::string> valid = Scan(100000000, 1, true);
  for (size_t pos = 0; pos < 9; ++pos) {
    for (char d = '0'; d <= '9'; ++d) {
      std::string id = valid[0];
      if (id[pos] == d) continue;
      id[pos] = d;
      in.push_back(id);
    }
  }
  // Swapped neighbours of another valid ID.
  std::string other = Scan(314159260, 1, true)[0];
  for (size_t pos = 0; pos + 1 < 9; ++pos) {
    std::string id = other;
    std::swap(id[pos], id[pos + 1]);
    if (id != other) in.push_back(id);
  }
  for (const auto& id : Scan(100000000, 20, true)) in.push_back(id);
  for (const auto& id : Scan(987654300, 20, true)) in.push_back(id);
  for (const auto& id : Scan(555555500, 10, false)) in.push_back(id);
  return in;
}

std::string GenerateIDVectors() {
  std::string out = "{\n  \"ids\": [\n";
  std::vector<std::string> in = Inputs();
  for (size_t i = 0; i < in.size(); ++i) {
    out += "    {\"in\": " + Quote(in[i]) + ", \"valid\": " + (ValidID(in[i]) ? "true" : "false") +
           ", \"formatted\": " + Quote(FormatID(in[i])) + "}";
    out += i + 1 < in.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

TEST(IDVectors, PageCopyVectorsMatchTheProgramsCheck) {
  testutil::CheckPageVectors("id_vectors.json", GenerateIDVectors());
}

}  // namespace
}  // namespace kestrova::kep
