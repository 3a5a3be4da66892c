// The viewer page carries its own writer of the binary input channel and its own copy of the key
// table (assets/src/kep/input.ts, keys.ts). This test writes what the program's decoder makes of
// a set of messages into assets/src/kep/input_vectors.json and the key table's rows into
// assets/src/kep/keys.json, and fails when the committed files differ; the page's tests check
// their copies against the same files. Run the test with KESTROVA_WRITE_VECTORS=1 to rewrite
// them after a deliberate change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/input.h"
#include "kep/jcs.h"
#include "kep/keymap.h"
#include "kep/vectors_test_util.h"

namespace kestrova::kep {
namespace {

using testutil::Quote;

std::string Hex(const std::vector<uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<uint8_t> VectorBytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int c : v) out.push_back(static_cast<uint8_t>(c));
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> TextEvent(std::string_view text) {
  std::vector<uint8_t> out = {5, static_cast<uint8_t>(text.size() & 0xFF),
                              static_cast<uint8_t>(text.size() >> 8)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Messages the page writes or must never write, decoded by the program.
std::vector<std::vector<uint8_t>> Messages() {
  const std::string smile = "\xF0\x9F\x98\x80";
  std::string full_smiles;
  for (int i = 0; i < 128; ++i) full_smiles += smile;
  return {
      VectorBytes({1, 0, 0, 0, 0, 0}),
      VectorBytes({1, 2, 0xFF, 0xFF, 0x34, 0x12}),
      VectorBytes({2, 0, 1}),
      VectorBytes({2, 1, 0}),
      VectorBytes({2, 4, 1}),
      VectorBytes({3, 0x00, 0x80, 0xFF, 0x7F}),
      VectorBytes({3, 0, 0, 0xC4, 0xFF}),
      VectorBytes({4, 224, 0, 1}),
      VectorBytes({4, 0x04, 0, 3}),
      VectorBytes({4, 0x04, 0, 0}),
      VectorBytes({4, 0xFF, 0xFF, 1}),
      TextEvent("a"),
      TextEvent(""),
      TextEvent("h\xC3\xA9llo " + smile),
      TextEvent(full_smiles),
      VectorBytes({6}),
      VectorBytes({7, 0, 0, 0x10, 0x00, 0x20, 0x00}),
      VectorBytes({7, 3, 9, 0xFF, 0xFF, 0xFF, 0xFF}),
      VectorBytes({8, 1}),
      VectorBytes({8, 7}),
      // the combos the page sends as one message each
      VectorBytes(
          {4, 224, 0, 1, 4, 226, 0, 1, 4, 76, 0, 1, 4, 76, 0, 0, 4, 226, 0, 0, 4, 224, 0, 0}),
      VectorBytes({4, 226, 0, 1, 4, 43, 0, 1, 4, 43, 0, 0, 4, 226, 0, 0}),
      Join({VectorBytes({6}), VectorBytes({1, 0, 1, 0, 2, 0}), TextEvent("xy"),
            VectorBytes({3, 1, 0, 2, 0})}),
      Join({TextEvent(std::string(512, 'a')), TextEvent(std::string(506, 'b'))}),
      // refused: the page must never write these
      {},
      Join({TextEvent(std::string(512, 'a')), TextEvent(std::string(507, 'b'))}),
      VectorBytes({0}),
      VectorBytes({9}),
      VectorBytes({1, 0, 0, 0, 0}),
      VectorBytes({2, 5, 1}),
      VectorBytes({2, 0, 2}),
      VectorBytes({4, 4, 0, 2 | 4}),
      VectorBytes({5, 0x01, 0x02}),
      VectorBytes({5, 2, 0, 0xC3}),
      VectorBytes({5, 1, 0, 0xFF}),
      VectorBytes({5, 3, 0, 0xED, 0xA0, 0x80}),
      VectorBytes({7, 4, 0, 0, 0, 0, 0}),
      VectorBytes({7, 0, 10, 0, 0, 0, 0}),
      VectorBytes({8, 0}),
      VectorBytes({8, 8}),
      Join({VectorBytes({6}), VectorBytes({9})}),
  };
}

std::string EventJSON(const InputEvent& e) {
  auto n = [](auto v) { return std::to_string(static_cast<int64_t>(v)); };
  switch (e.type) {
    case InputType::MouseMove:
      return "{\"type\": \"MouseMove\", \"monitor\": " + n(e.monitor) + ", \"x\": " + n(e.x) +
             ", \"y\": " + n(e.y) + "}";
    case InputType::MouseButton:
      return "{\"type\": \"MouseButton\", \"button\": " + n(e.button) +
             ", \"down\": " + (e.down ? "true" : "false") + "}";
    case InputType::Wheel:
      return "{\"type\": \"Wheel\", \"dx\": " + n(e.dx) + ", \"dy\": " + n(e.dy) + "}";
    case InputType::Key:
      return "{\"type\": \"Key\", \"usage\": " + n(e.usage) + ", \"flags\": " + n(e.flags) + "}";
    case InputType::Text:
      return "{\"type\": \"Text\", \"text\": " + Quote(e.text) + "}";
    case InputType::ReleaseAll:
      return "{\"type\": \"ReleaseAll\"}";
    case InputType::Touch:
      return "{\"type\": \"Touch\", \"action\": " + n(e.action) + ", \"pointer\": " + n(e.pointer) +
             ", \"x\": " + n(e.x) + ", \"y\": " + n(e.y) + "}";
    case InputType::SystemAction:
      return "{\"type\": \"SystemAction\", \"action\": " + n(e.action) + "}";
  }
  return "{}";
}

std::string RefusalText(const base::Error& err) {
  if (base::Is(err, ErrMessageTooLarge)) return "too_large";
  if (base::Is(err, ErrUnknownInput)) return "unknown";
  if (base::Is(err, ErrBadInput)) return "bad";
  ADD_FAILURE() << err.Text();
  return "";
}

std::string GenerateInput() {
  std::string out = "{\n";
  out += "  \"max_message\": " + std::to_string(kInputMaxMessage) + ",\n";
  out += "  \"max_text\": " + std::to_string(kInputMaxText) + ",\n";
  out += "  \"messages\": [\n";
  const auto messages = Messages();
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string entry = "    {\"hex\": " + Quote(Hex(messages[i]));
    auto events = DecodeInput(messages[i]);
    if (events.has_value()) {
      entry += ", \"ok\": true, \"events\": [";
      for (size_t k = 0; k < events->size(); ++k) {
        if (k > 0) entry += ", ";
        entry += EventJSON((*events)[k]);
      }
      entry += "]";
    } else {
      entry += ", \"ok\": false, \"refusal\": " + Quote(RefusalText(events.error()));
    }
    entry += i + 1 < messages.size() ? "},\n" : "}\n";
    out += entry;
  }
  out += "  ]\n}\n";
  return out;
}

std::string GenerateKeys() {
  std::string out = "[\n";
  const auto table = KeyTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const KeyDef& k = table[i];
    out += "  {\"usage\": " + std::to_string(k.usage) + ", \"name\": " + Quote(k.name) +
           ", \"code\": " + Quote(k.web_code) + "}";
    out += i + 1 < table.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

TEST(InputVectors, PageCopyVectorsMatchTheProgramsDecoder) {
  testutil::CheckPageVectors("input_vectors.json", GenerateInput());
}

TEST(InputVectors, PageKeyTableMatchesTheProgramsTable) {
  testutil::CheckPageVectors("keys.json", GenerateKeys());
}

}  // namespace
}  // namespace kestrova::kep
