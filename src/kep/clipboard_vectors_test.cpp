// The viewer page carries its own clipboard splitter and assembler (assets/src/kep/clipboard.ts).
// This test writes what the program's splitter, writer, reader and assembler make of a set of
// texts and messages into assets/src/kep/clipboard_vectors.json, and fails when the committed
// file differs; the page's tests check their copy against the same file. Run the test with
// KESTROVA_WRITE_VECTORS=1 to rewrite it after a deliberate change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kep/clipboard.h"
#include "kep/jcs.h"
#include "kep/vectors_test_util.h"

namespace kestrova::kep {
namespace {

using testutil::Quote;

// A text described as pieces repeated, so that long texts stay short in the file.
using Pieces = std::vector<std::pair<std::string, size_t>>;

std::string Build(const Pieces& pieces) {
  std::string out;
  for (const auto& [s, n] : pieces) {
    for (size_t i = 0; i < n; ++i) out += s;
  }
  return out;
}

std::string PiecesJSON(const Pieces& pieces) {
  std::string out = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += "[" + Quote(pieces[i].first) + ", " + std::to_string(pieces[i].second) + "]";
  }
  return out + "]";
}

struct SplitCase {
  int64_t seq;
  Pieces text;
};

std::vector<SplitCase> SplitCases() {
  const std::string smile = "\xF0\x9F\x98\x80";
  return {
      {1, {}},
      {1, {{"hello", 1}}},
      {7, {{"line\n\"quoted\"\t\\", 1}, {"\x01", 2}, {"\xC3\xA9", 3}}},
      {2, {{"a", 61440}}},
      {2, {{"a", 61441}}},
      {3, {{"\n", 30720}, {"a", 1}}},
      {3, {{"\x1f", 10240}, {"b", 1}}},
      {4, {{"a", 61438}, {smile, 2}}},
      {4, {{"\xE2\x82\xAC", 20480}, {"x", 1}}},
      {5, {{"z", 1048576}}},
      {5, {{"z", 1048577}}},
      {9007199254740991, {{"max", 1}}},
      {9007199254740992, {{"over", 1}}},
      {-1, {{"neg", 1}}},
  };
}

// Message sequences fed to a fresh assembler; each step's outcome is recorded.
std::vector<std::vector<std::string>> AssemblyCases() {
  auto msg = [](int64_t seq, int64_t part, int64_t parts, std::string_view text) {
    return "{\"t\":\"clipboard.text\",\"seq\":" + std::to_string(seq) +
           ",\"part\":" + std::to_string(part) + ",\"parts\":" + std::to_string(parts) +
           ",\"text\":" + Quote(text) + "}";
  };
  return {
      {msg(1, 0, 1, "one")},
      {msg(1, 0, 2, "ab"), msg(1, 1, 2, "cd")},
      {msg(1, 0, 2, "ab"), msg(2, 0, 1, "new"), msg(1, 1, 2, "cd")},
      {msg(1, 0, 2, "ab"), msg(1, 0, 2, "ab"), msg(1, 1, 2, "cd")},
      {msg(3, 0, 1, "x"), msg(2, 0, 1, "old"), msg(3, 0, 1, "again"), msg(4, 0, 1, "next")},
      {msg(1, 0, 2, "ab"), msg(1, 1, 3, "cd")},
      {msg(1, 1, 2, "cd")},
      {msg(0, 0, 1, "")},
      {R"({"t":"clipboard.text","seq":1,"part":0,"parts":0,"text":""})"},
      {R"({"t":"clipboard.text","seq":1,"part":0,"parts":65537,"text":""})"},
      {R"({"t":"clipboard.text","seq":-1,"part":0,"parts":1,"text":""})"},
      {R"({"t":"clipboard.other","seq":1,"part":0,"parts":1,"text":""})"},
      {R"({"t":"clipboard.text","seq":1,"part":0,"parts":1})"},
      {R"({"t":"clipboard.text","seq":1,"part":0,"parts":1,"text":"a","text":"b"})"},
      {R"({"t":"clipboard.text","seq":1.5,"part":0,"parts":1,"text":""})"},
      {R"({"t":"clipboard.text","seq":1,"part":0,"parts":1,"text":"\ud800"})"},
      {R"(not json)"},
      {msg(5, 0, 3, "a"), msg(5, 1, 3, "b"), R"({"t":"clipboard.text","seq":5,"part":2})",
       msg(5, 2, 3, "c"), msg(6, 0, 1, "d")},
  };
}

std::string Generate() {
  std::string out = "{\n";
  out += "  \"max_text\": " + std::to_string(kClipboardMaxText) + ",\n";
  out += "  \"part_budget\": " + std::to_string(kClipboardPartBudget) + ",\n";
  out += "  \"split\": [\n";
  const auto splits = SplitCases();
  for (size_t i = 0; i < splits.size(); ++i) {
    const SplitCase& c = splits[i];
    const std::string text = Build(c.text);
    std::string entry =
        "    {\"seq\": " + std::to_string(c.seq) + ", \"text\": " + PiecesJSON(c.text);
    auto parts = SplitClipboardText(c.seq, text);
    if (parts.has_value()) {
      entry += ", \"ok\": true, \"part_bytes\": [";
      for (size_t k = 0; k < parts->size(); ++k) {
        if (k > 0) entry += ", ";
        entry += std::to_string((*parts)[k].text.size());
      }
      entry += "]";
      // The exact messages for texts short enough to keep in the file.
      if (text.size() <= 256) {
        entry += ", \"messages\": [";
        for (size_t k = 0; k < parts->size(); ++k) {
          auto m = MarshalClipboard((*parts)[k]);
          EXPECT_TRUE(m.has_value());
          if (k > 0) entry += ", ";
          entry += Quote(m.has_value() ? *m : "");
        }
        entry += "]";
      }
    } else {
      entry += ", \"ok\": false";
    }
    entry += i + 1 < splits.size() ? "},\n" : "}\n";
    out += entry;
  }
  out += "  ],\n  \"assemble\": [\n";
  const auto cases = AssemblyCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    ClipboardAssembler a;
    std::string entry = "    [";
    for (size_t k = 0; k < cases[i].size(); ++k) {
      const std::string& in = cases[i][k];
      std::string outcome;
      auto part = ParseClipboard(in);
      if (!part.has_value()) {
        outcome = "{\"in\": " + Quote(in) + ", \"result\": \"refused\"}";
      } else {
        auto got = a.Add(*part);
        if (!got.has_value()) {
          outcome = "{\"in\": " + Quote(in) + ", \"result\": \"dropped\"}";
        } else if (got->has_value()) {
          outcome =
              "{\"in\": " + Quote(in) + ", \"result\": \"text\", \"text\": " + Quote(**got) + "}";
        } else {
          outcome = "{\"in\": " + Quote(in) + ", \"result\": \"more\"}";
        }
      }
      if (k > 0) entry += ", ";
      entry += outcome;
    }
    entry += i + 1 < cases.size() ? "],\n" : "]\n";
    out += entry;
  }
  out += "  ]\n}\n";
  return out;
}

TEST(ClipboardVectors, PageCopyVectorsMatchTheProgramsSplitterAndAssembler) {
  testutil::CheckPageVectors("clipboard_vectors.json", Generate());
}

}  // namespace
}  // namespace kestrova::kep
