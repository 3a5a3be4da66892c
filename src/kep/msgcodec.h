// The message toolkit shared by every JSON message of the protocol: the size-limited object
// parse, the field decoder that keeps only its first failure, and the shared text rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// Size limits of the callers of parseObject.
inline constexpr size_t kMaxMessageSize = 65536;
inline constexpr size_t kMaxProofDocSize = 16384;
// Certificate chains in messages: at most 4 entries of 1..8192 bytes.
inline constexpr size_t kMaxChainItems = 4;
inline constexpr size_t kMaxChainItemSize = 8192;
// List limits of the shared list checks.
inline constexpr size_t kMaxProtos = 32;
inline constexpr size_t kMaxFeatures = 32;
inline constexpr size_t kMaxCaps = 32;

// Refuses data above limit bytes (ErrMessageTooLarge), then reads it with the strict reader
// (failures wrap both ErrBadMessage and ErrInvalidJSON) and insists on an object.
base::Result<jsonValue> parseObjectMode(std::string_view data, size_t limit, std::string_view label,
                                        bool floatMode);
base::Result<jsonValue> parseObject(std::string_view data, size_t limit, std::string_view label);

// The value of the first member whose key equals key byte for byte, or null.
const jsonValue* member(const jsonValue& obj, std::string_view key);

// The same list as features, unchecked.
std::vector<Feature> toFeatures(const std::vector<std::string>& list);

// Pulls typed members out of a parsed object. The first failure sticks: afterwards every
// operation returns its zero value without looking. Failures read
// "<label>: field "<key>": <message>: kep: bad message" and wrap ErrBadMessage.
class fieldDecoder {
 public:
  explicit fieldDecoder(std::string label) : label_(std::move(label)) {}

  // The member, or null when absent ("missing" when required) or after a failure.
  const jsonValue* value(const jsonValue& obj, std::string_view key, bool required);
  std::string str(const jsonValue& obj, std::string_view key);
  std::string optStr(const jsonValue& obj, std::string_view key);
  int64_t integer(const jsonValue& obj, std::string_view key, int64_t min, int64_t max);
  std::optional<int64_t> optInteger(const jsonValue& obj, std::string_view key, int64_t min,
                                    int64_t max);
  // v is the member's value node, key its name for the error.
  int64_t checkInt(const jsonValue& v, std::string_view key, int64_t min, int64_t max);
  bool boolean(const jsonValue& obj, std::string_view key, bool required);
  std::optional<bool> optBoolean(const jsonValue& obj, std::string_view key);
  const jsonValue* object(const jsonValue& obj, std::string_view key, bool required);
  // A required array of at most max elements; null on failure.
  const std::vector<jsonValue>* array(const jsonValue& obj, std::string_view key, size_t max);
  // Element index of the list read from member key, which must be an object.
  const jsonValue* element(const std::vector<jsonValue>& list, std::string_view key, size_t index);
  std::vector<std::string> strings(const jsonValue& obj, std::string_view key, bool required,
                                   size_t max);
  crypto::Bytes b64u(const jsonValue& obj, std::string_view key, size_t size);
  std::vector<crypto::Bytes> chain(const jsonValue& obj, std::string_view key, bool emptyAllowed);
  // A required number, integer or not, within [min, max].
  double real(const jsonValue& obj, std::string_view key, double min, double max);

  // Records "<label>: field <key>: <message>" unless an error is already recorded.
  template <class... A>
  void fail(std::string_view key, std::string_view format, const A&... args) {
    if (err_) return;
    err_ = base::Errorf("%s: field %q: %s: %w", label_, key, base::Sprintf(format, args...),
                        ErrBadMessage);
  }

  // The first failure, or null.
  const base::Error& err() const { return err_; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  base::Error err_;
};

// Shared text rules.

// C0 and C1 controls with DEL, the Arabic letter mark, the directional marks, the line and
// paragraph separators, the bidirectional embeddings, overrides and isolates.
bool isUnsafeRune(char32_t r);
// 1..64 code points of valid UTF-8, none unsafe.
bool validDisplayName(std::string_view s);
// At most 1024 bytes of valid UTF-8, none unsafe; the empty text passes.
bool validLogText(std::string_view s);
// 1..64 bytes of a-z and 0-9, or '-', '.', '_' anywhere but first.
bool validToken(std::string_view s);
// Every byte printable ASCII without space (0x21..0x7E); callers bound the length.
bool validPrintable(std::string_view s);
// "kep/" followed by 1..9 ASCII digits, the first not 0.
bool validProto(std::string_view s);

// The list checks report the first entry that is invalid or repeats an earlier one; every
// error wraps ErrBadMessage.
base::Error checkProtos(std::string_view context, std::span<const std::string> protos);
base::Error checkFeatures(std::string_view context, std::span<const Feature> features);
base::Error checkCaps(std::string_view context, std::string_view memberName,
                      std::span<const Cap> caps);
base::Error checkChain(std::string_view context, std::span<const crypto::Bytes> chain,
                       bool required);

}  // namespace kestrova::kep
