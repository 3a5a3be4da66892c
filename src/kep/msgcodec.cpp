#include "kep/msgcodec.h"

#include "base/utf8.h"
#include "kep/b64u.h"

namespace kestrova::kep {

base::Result<jsonValue> parseObjectMode(std::string_view data, size_t limit, std::string_view label,
                                        bool floatMode) {
  if (data.size() > limit) {
    return base::Fail(
        base::Errorf("%s: %d bytes, limit %d: %w", label, data.size(), limit, ErrMessageTooLarge));
  }
  auto v = parseJSONMode(data, floatMode);
  if (!v) return base::Fail(base::Errorf("%s: %w: %w", label, ErrBadMessage, v.error()));
  if (v->kind != jsonKind::kObject) {
    return base::Fail(base::Errorf("%s: not a JSON object: %w", label, ErrBadMessage));
  }
  return v;
}

base::Result<jsonValue> parseObject(std::string_view data, size_t limit, std::string_view label) {
  return parseObjectMode(data, limit, label, false);
}

const jsonValue* member(const jsonValue& obj, std::string_view key) {
  for (const jsonMember& m : obj.obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::vector<Feature> toFeatures(const std::vector<std::string>& list) {
  std::vector<Feature> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

const jsonValue* fieldDecoder::value(const jsonValue& obj, std::string_view key, bool required) {
  if (err_) return nullptr;
  const jsonValue* v = member(obj, key);
  if (!v && required) fail(key, "missing");
  return v;
}

std::string fieldDecoder::str(const jsonValue& obj, std::string_view key) {
  const jsonValue* v = value(obj, key, true);
  if (!v) return {};
  if (v->kind != jsonKind::kString) {
    fail(key, "must be a string");
    return {};
  }
  return v->s;
}

std::string fieldDecoder::optStr(const jsonValue& obj, std::string_view key) {
  const jsonValue* v = value(obj, key, false);
  if (!v) return {};
  if (v->kind != jsonKind::kString) {
    fail(key, "must be a string");
    return {};
  }
  return v->s;
}

int64_t fieldDecoder::checkInt(const jsonValue& v, std::string_view key, int64_t min, int64_t max) {
  if (err_) return 0;
  if (v.kind != jsonKind::kNumber || v.isFloat) {
    fail(key, "must be an integer");
    return 0;
  }
  if (v.n < min || v.n > max) {
    fail(key, "%d outside [%d, %d]", v.n, min, max);
    return 0;
  }
  return v.n;
}

int64_t fieldDecoder::integer(const jsonValue& obj, std::string_view key, int64_t min,
                              int64_t max) {
  const jsonValue* v = value(obj, key, true);
  if (!v) return 0;
  return checkInt(*v, key, min, max);
}

std::optional<int64_t> fieldDecoder::optInteger(const jsonValue& obj, std::string_view key,
                                                int64_t min, int64_t max) {
  const jsonValue* v = value(obj, key, false);
  if (!v) return std::nullopt;
  const int64_t n = checkInt(*v, key, min, max);
  if (err_) return std::nullopt;
  return n;
}

bool fieldDecoder::boolean(const jsonValue& obj, std::string_view key, bool required) {
  const jsonValue* v = value(obj, key, required);
  if (!v) return false;
  if (v->kind != jsonKind::kBool) {
    fail(key, "must be a boolean");
    return false;
  }
  return v->b;
}

std::optional<bool> fieldDecoder::optBoolean(const jsonValue& obj, std::string_view key) {
  const jsonValue* v = value(obj, key, false);
  if (!v) return std::nullopt;
  if (v->kind != jsonKind::kBool) {
    fail(key, "must be a boolean");
    return std::nullopt;
  }
  return v->b;
}

const jsonValue* fieldDecoder::object(const jsonValue& obj, std::string_view key, bool required) {
  const jsonValue* v = value(obj, key, required);
  if (!v) return nullptr;
  if (v->kind != jsonKind::kObject) {
    fail(key, "must be an object");
    return nullptr;
  }
  return v;
}

const std::vector<jsonValue>* fieldDecoder::array(const jsonValue& obj, std::string_view key,
                                                  size_t max) {
  const jsonValue* v = value(obj, key, true);
  if (!v) return nullptr;
  if (v->kind != jsonKind::kArray) {
    fail(key, "must be an array");
    return nullptr;
  }
  if (v->arr.size() > max) {
    fail(key, "%d items, limit %d", v->arr.size(), max);
    return nullptr;
  }
  return &v->arr;
}

const jsonValue* fieldDecoder::element(const std::vector<jsonValue>& list, std::string_view key,
                                       size_t index) {
  if (err_ || index >= list.size()) return nullptr;
  const jsonValue& v = list[index];
  if (v.kind != jsonKind::kObject) {
    fail(key, "item %d must be an object", index);
    return nullptr;
  }
  return &v;
}

std::vector<std::string> fieldDecoder::strings(const jsonValue& obj, std::string_view key,
                                               bool required, size_t max) {
  const jsonValue* v = value(obj, key, required);
  if (!v) return {};
  if (v->kind != jsonKind::kArray) {
    fail(key, "must be an array");
    return {};
  }
  if (v->arr.size() > max) {
    fail(key, "%d items, limit %d", v->arr.size(), max);
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->arr.size());
  for (size_t i = 0; i < v->arr.size(); ++i) {
    if (v->arr[i].kind != jsonKind::kString) {
      fail(key, "item %d must be a string", i);
      return {};
    }
    out.push_back(v->arr[i].s);
  }
  return out;
}

crypto::Bytes fieldDecoder::b64u(const jsonValue& obj, std::string_view key, size_t size) {
  const std::string s = str(obj, key);
  if (err_) return {};
  auto b = DecodeB64uSize(s, size);
  if (!b) {
    fail(key, "%v", b.error());
    return {};
  }
  return std::move(*b);
}

std::vector<crypto::Bytes> fieldDecoder::chain(const jsonValue& obj, std::string_view key,
                                               bool emptyAllowed) {
  const std::vector<std::string> list = strings(obj, key, true, kMaxChainItems);
  if (err_) return {};
  if (list.empty() && !emptyAllowed) {
    fail(key, "must not be empty");
    return {};
  }
  std::vector<crypto::Bytes> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto b = DecodeB64u(list[i]);
    if (!b) {
      fail(key, "item %d: %v", i, b.error());
      return {};
    }
    if (b->empty() || b->size() > kMaxChainItemSize) {
      fail(key, "item %d is %d bytes, want 1..%d", i, b->size(), kMaxChainItemSize);
      return {};
    }
    out.push_back(std::move(*b));
  }
  return out;
}

double fieldDecoder::real(const jsonValue& obj, std::string_view key, double min, double max) {
  const jsonValue* v = value(obj, key, true);
  if (!v) return 0;
  if (v->kind != jsonKind::kNumber) {
    fail(key, "must be a number");
    return 0;
  }
  const double f = v->isFloat ? v->f : static_cast<double>(v->n);
  if (!(f >= min && f <= max)) {
    fail(key, "%v outside [%v, %v]", f, min, max);
    return 0;
  }
  return f;
}

bool isUnsafeRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

namespace {

// Counts the code points of s when it is valid UTF-8 without unsafe characters; -1 otherwise.
int64_t SafeRunes(std::string_view s) {
  int64_t count = 0;
  while (!s.empty()) {
    const auto [r, w] = base::DecodeRune(s);
    if (r == base::kRuneError && w == 1) return -1;  // malformed (a real U+FFFD is 3 bytes)
    if (isUnsafeRune(r)) return -1;
    s.remove_prefix(w);
    ++count;
  }
  return count;
}

template <class T>
std::string_view TextOf(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return v;
  } else {
    return v.String();
  }
}

template <class T>
bool RepeatsEarlier(std::span<const T> list, size_t i) {
  for (size_t j = 0; j < i; ++j) {
    if (TextOf(list[j]) == TextOf(list[i])) return true;
  }
  return false;
}

}  // namespace

bool validDisplayName(std::string_view s) {
  const int64_t n = SafeRunes(s);
  return n >= 1 && n <= 64;
}

bool validLogText(std::string_view s) { return s.size() <= 1024 && SafeRunes(s) >= 0; }

bool validToken(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (i > 0 && (c == '-' || c == '.' || c == '_')) continue;
    return false;
  }
  return true;
}

bool validPrintable(std::string_view s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool validProto(std::string_view s) {
  constexpr std::string_view kPrefix = "kep/";
  if (!s.starts_with(kPrefix)) return false;
  const std::string_view v = s.substr(kPrefix.size());
  if (v.empty() || v.size() > 9 || v[0] == '0') return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Error checkProtos(std::string_view context, std::span<const std::string> protos) {
  if (protos.empty() || protos.size() > kMaxProtos) {
    return base::Errorf("%s: protos has %d items, want 1..%d: %w", context, protos.size(),
                        kMaxProtos, ErrBadMessage);
  }
  for (size_t i = 0; i < protos.size(); ++i) {
    if (!validProto(protos[i])) {
      return base::Errorf("%s: protos: %q is not kep/N: %w", context, protos[i], ErrBadMessage);
    }
    if (RepeatsEarlier(protos, i)) {
      return base::Errorf("%s: protos: duplicate %q: %w", context, protos[i], ErrBadMessage);
    }
  }
  return {};
}

base::Error checkFeatures(std::string_view context, std::span<const Feature> features) {
  if (features.size() > kMaxFeatures) {
    return base::Errorf("%s: features has %d items, limit %d: %w", context, features.size(),
                        kMaxFeatures, ErrBadMessage);
  }
  for (size_t i = 0; i < features.size(); ++i) {
    if (!validToken(features[i].String())) {
      return base::Errorf("%s: features: invalid %q: %w", context, features[i], ErrBadMessage);
    }
    if (RepeatsEarlier(features, i)) {
      return base::Errorf("%s: features: duplicate %q: %w", context, features[i], ErrBadMessage);
    }
  }
  return {};
}

base::Error checkCaps(std::string_view context, std::string_view memberName,
                      std::span<const Cap> caps) {
  if (caps.size() > kMaxCaps) {
    return base::Errorf("%s: %s has %d items, limit %d: %w", context, memberName, caps.size(),
                        kMaxCaps, ErrBadMessage);
  }
  for (size_t i = 0; i < caps.size(); ++i) {
    if (!caps[i].Valid()) {
      return base::Errorf("%s: %s: unknown capability %q: %w", context, memberName, caps[i],
                          ErrBadMessage);
    }
    if (RepeatsEarlier(caps, i)) {
      return base::Errorf("%s: %s: duplicate %q: %w", context, memberName, caps[i], ErrBadMessage);
    }
  }
  return {};
}

base::Error checkChain(std::string_view context, std::span<const crypto::Bytes> chain,
                       bool required) {
  if (chain.size() > kMaxChainItems || (required && chain.empty())) {
    return base::Errorf("%s: chain has %d items: %w", context, chain.size(), ErrBadMessage);
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].empty() || chain[i].size() > kMaxChainItemSize) {
      return base::Errorf("%s: chain item %d is %d bytes, want 1..%d: %w", context, i,
                          chain[i].size(), kMaxChainItemSize, ErrBadMessage);
    }
  }
  return {};
}

}  // namespace kestrova::kep
