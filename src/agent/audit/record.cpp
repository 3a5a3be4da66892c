#include <charconv>
#include <chrono>
#include <cstring>

#include "agent/audit/record_internal.h"
#include "base/format.h"
#include "base/utf8.h"
#include "kep/b64u.h"
#include "kep/jcs.h"

namespace kestrova::audit {

bool UTF16Less::operator()(std::string_view a, std::string_view b) const {
  return kep::compareUTF16(a, b) < 0;
}

namespace internal {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate bases without the guide.
template <class... F>
overloaded(F...) -> overloaded<F...>;

base::Error outOfRange(int64_t n) {
  return base::Errorf("integer %d out of range: %w", n, ErrNoCanonicalForm);
}

base::Error appendUint(std::string& buf, uint64_t n) {
  if (n > kMaxInt) return base::Errorf("integer %d out of range: %w", n, ErrNoCanonicalForm);
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, n);
  buf.append(tmp, res.ptr);
  return {};
}

base::Error tooDeep() {
  return base::Errorf("nesting deeper than %d: %w", kMaxDepth, ErrNoCanonicalForm);
}

// Converts the protocol reader's tree. Its numbers are integers within ±(2^53-1) already;
// they become the literal decimal text a record keeps.
Value fromJSON(kep::jsonValue&& j) {
  switch (j.kind) {
    case kep::jsonKind::kNull:
      return Value();
    case kep::jsonKind::kBool:
      return Value(j.b);
    case kep::jsonKind::kNumber: {
      char tmp[24];
      auto res = std::to_chars(tmp, tmp + sizeof tmp, j.n);
      return Value(Number{std::string(tmp, res.ptr)});
    }
    case kep::jsonKind::kString:
      return Value(std::move(j.s));
    case kep::jsonKind::kArray: {
      Array a;
      a.reserve(j.arr.size());
      for (auto& e : j.arr) a.push_back(fromJSON(std::move(e)));
      return Value(std::move(a));
    }
    case kep::jsonKind::kObject: {
      Object o;
      for (auto& m : j.obj) o.emplace_hint(o.end(), std::move(m.key), fromJSON(std::move(m.value)));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace

int compareUTF16(std::string_view a, std::string_view b) { return kep::compareUTF16(a, b); }

base::Error appendInt(std::string& buf, int64_t n) {
  if (n > static_cast<int64_t>(kMaxInt) || n < -static_cast<int64_t>(kMaxInt)) {
    return outOfRange(n);
  }
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, n);
  buf.append(tmp, res.ptr);
  return {};
}

base::Error appendString(std::string& buf, std::string_view text) {
  if (!base::ValidUTF8(text)) {
    return base::Errorf("invalid UTF-8 in string: %w", ErrNoCanonicalForm);
  }
  // The protocol's string form is the same RFC 8785 form.
  kep::appendJSONString(buf, text);
  return {};
}

base::Error appendObject(std::string& buf, const Object& o, int depth) {
  if (depth > kMaxDepth - 1) return tooDeep();
  buf += '{';
  bool first = true;
  for (const auto& [name, val] : o) {
    if (!first) buf += ',';
    first = false;
    if (base::Error err = appendString(buf, name)) return err;
    buf += ':';
    if (base::Error err = appendValue(buf, val, depth + 1)) return err;
  }
  buf += '}';
  return {};
}

base::Error appendValue(std::string& buf, const Value& v, int depth) {
  return std::visit(overloaded{
                        [&](std::nullptr_t) -> base::Error {
                          buf += "null";
                          return {};
                        },
                        [&](bool b) -> base::Error {
                          buf += b ? "true" : "false";
                          return {};
                        },
                        [&](int64_t n) -> base::Error { return appendInt(buf, n); },
                        [&](uint64_t n) -> base::Error { return appendUint(buf, n); },
                        [&](double) -> base::Error {
                          return base::Errorf("unsupported type %T: %w", base::TypeName{"float64"},
                                              ErrNoCanonicalForm);
                        },
                        [&](const Number& num) -> base::Error {
                          int64_t n = 0;
                          const char* first = num.text.data();
                          const char* last = first + num.text.size();
                          if (first != last && *first == '+') ++first;
                          auto res = std::from_chars(first, last, n);
                          if (num.text.empty() || res.ec != std::errc() || res.ptr != last) {
                            return base::Errorf("number %q is not an integer: %w", num.text,
                                                ErrNoCanonicalForm);
                          }
                          return appendInt(buf, n);
                        },
                        [&](const std::string& s) -> base::Error { return appendString(buf, s); },
                        [&](const Object& o) -> base::Error { return appendObject(buf, o, depth); },
                        [&](const Array& a) -> base::Error {
                          if (depth > kMaxDepth - 1) return tooDeep();
                          buf += '[';
                          for (size_t i = 0; i < a.size(); ++i) {
                            if (i) buf += ',';
                            if (base::Error err = appendValue(buf, a[i], depth + 1)) return err;
                          }
                          buf += ']';
                          return {};
                        },
                    },
                    v.v);
}

base::Result<std::string> encodeCanonical(const Value& v) {
  std::string out;
  if (base::Error err = appendValue(out, v)) return base::Fail(err);
  return out;
}

// The protocol's strict reader does the tokenising: its rules for strings, escapes, UTF-8 and
// duplicate names are those of a record. It differs in two ways that the canonical
// comparison below absorbs: it refuses integers beyond ±(2^53-1) and non-integers itself
// (where a record's encoder would refuse them a step later, with the same errMalformed
// outcome), and it allows 64 levels of nesting where a record allows 8 (the encoder refuses
// the ninth level, so a deep line still fails as not canonical).
base::Result<Object> decodeCanonicalObject(std::string_view data) {
  bool endOfInput = false;
  auto parsed = kep::parseJSONPrefix(data, endOfInput);
  if (!parsed) {
    if (endOfInput && !data.empty() && data.front() == '{') {
      return base::Fail(base::Errorf("%w: %w: %v", errMalformed, errIncomplete, parsed.error()));
    }
    return base::Fail(base::Errorf("%w: %v", errMalformed, parsed.error()));
  }
  // The reader takes exactly one value and refuses anything after it but white space, which
  // the byte comparison refuses in turn.
  if (parsed->kind != kep::jsonKind::kObject) {
    return base::Fail(base::Errorf("%w: not an object", errMalformed));
  }
  Value v = fromJSON(std::move(*parsed));
  std::string enc;
  enc.reserve(data.size());
  if (base::Error err = appendValue(enc, v, 0)) {
    return base::Fail(base::Errorf("%w: %v", errMalformed, err));
  }
  if (enc != data) return base::Fail(base::Errorf("%w: not in canonical form", errMalformed));
  return std::move(std::get<Object>(v.v));
}

std::optional<crypto::Bytes> decodeB64(std::string_view text, size_t n) {
  if (text.size() != (n * 8 + 5) / 6) return std::nullopt;
  auto got = kep::DecodeB64uSize(text, n);
  if (!got) return std::nullopt;
  if (kep::EncodeB64u(*got) != text) return std::nullopt;
  return std::move(*got);
}

std::string encodeB64(crypto::ByteView data) { return kep::EncodeB64u(data); }

base::Result<uint64_t> uintField(const Object& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return base::Fail(base::Errorf("%w: missing %s", errMalformed, name));
  const Value& v = it->second;
  if (const auto* u = v.get<uint64_t>()) {
    if (*u > kMaxInt) return base::Fail(base::Errorf("%w: bad %s", errMalformed, name));
    return *u;
  }
  if (const auto* i = v.get<int64_t>()) {
    if (*i < 0 || static_cast<uint64_t>(*i) > kMaxInt) {
      return base::Fail(base::Errorf("%w: bad %s", errMalformed, name));
    }
    return static_cast<uint64_t>(*i);
  }
  const auto* num = v.get<Number>();
  if (!num) return base::Fail(base::Errorf("%w: missing %s", errMalformed, name));
  uint64_t n = 0;
  const char* first = num->text.data();
  const char* last = first + num->text.size();
  auto res = std::from_chars(first, last, n);
  if (num->text.empty() || res.ec != std::errc() || res.ptr != last || n > kMaxInt) {
    return base::Fail(base::Errorf("%w: bad %s", errMalformed, name));
  }
  return n;
}

base::Result<Mac> macField(const Object& obj, std::string_view name) {
  auto it = obj.find(name);
  const std::string* s = it == obj.end() ? nullptr : it->second.get<std::string>();
  if (!s) return base::Fail(base::Errorf("%w: missing %s", errMalformed, name));
  auto raw = decodeB64(*s, 32);
  if (!raw) return base::Fail(base::Errorf("%w: bad %s", errMalformed, name));
  Mac m;
  std::memcpy(m.data(), raw->data(), m.size());
  return m;
}

std::string formatTS(base::Time t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::optional<base::Time> parseTS(std::string_view s) {
  using namespace std::chrono;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (s.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  const int hh = num(11, 2), mm = num(14, 2), ss = num(17, 2), mmm = num(20, 3);
  if (!ymd.ok() || num(0, 4) < 1 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // The program's time is nanoseconds in 64 bits (1678..2261): a stamp outside that range was
  // never written by us and cannot be held, so it is refused rather than overflowing.
  if (num(0, 4) < 1678 || num(0, 4) > 2261) return std::nullopt;
  const base::Time t = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{mmm};
  if (formatTS(t) != s) return std::nullopt;
  return t;
}

base::Time truncMS(base::Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

base::Result<record> parseRecord(std::string_view line) {
  if (line.size() > kMaxLine) {
    return base::Fail(base::Errorf("%w: line longer than %d bytes", errMalformed, kMaxLine));
  }
  auto obj = decodeCanonicalObject(line);
  if (!obj) return base::Fail(obj.error());
  record r;
  auto seq = uintField(*obj, "seq");
  if (!seq) return base::Fail(seq.error());
  if (*seq == 0) return base::Fail(base::Errorf("%w: seq must be positive", errMalformed));
  r.seq = *seq;
  auto ts = obj->find("ts");
  const std::string* tss = ts == obj->end() ? nullptr : ts->second.get<std::string>();
  if (!tss) return base::Fail(base::Errorf("%w: missing ts", errMalformed));
  auto t = parseTS(*tss);
  if (!t) return base::Fail(base::Errorf("%w: bad ts", errMalformed));
  r.ts = *t;
  auto ev = obj->find("event");
  const std::string* evs = ev == obj->end() ? nullptr : ev->second.get<std::string>();
  if (!evs || evs->empty()) return base::Fail(base::Errorf("%w: missing event", errMalformed));
  r.event = *evs;
  auto prev = macField(*obj, "prev");
  if (!prev) return base::Fail(prev.error());
  r.prev = *prev;
  auto mac = macField(*obj, "mac");
  if (!mac) return base::Fail(mac.error());
  r.mac = *mac;
  // Without "mac" the line is the body: taking the member out of the canonical text leaves
  // the canonical text of the rest, which the encoder confirms.
  auto macNode = obj->extract("mac");
  if (base::Error err = appendObject(r.body, *obj, 0)) {
    return base::Fail(base::Errorf("%w: %v", errMalformed, err));
  }
  obj->insert(std::move(macNode));
  r.fields = std::move(*obj);
  return r;
}

Mac sealer::sum(crypto::ByteView a, crypto::ByteView b) {
  in_.clear();
  in_.insert(in_.end(), a.begin(), a.end());
  in_.insert(in_.end(), b.begin(), b.end());
  Mac out = crypto::HmacSha256(key_.span(), in_);
  // The input held a record body or the anchor; nothing secret, but no reason to keep it.
  std::memset(in_.data(), 0, in_.size());
  return out;
}

bool sealer::authentic(const record& rec) {
  const Mac want = sum(rec.prev, crypto::AsBytes(rec.body));
  return crypto::ConstantTimeEqual(want, rec.mac);
}

base::Result<std::pair<std::string, Mac>> sealer::seal(Object& rec, uint64_t seq, const Mac& prev) {
  rec.erase("mac");
  rec.insert_or_assign("seq", Value(seq));
  rec.insert_or_assign("prev", Value(encodeB64(prev)));
  buf_.clear();
  if (base::Error err = appendObject(buf_, rec, 0)) {
    return base::Fail(base::Errorf("encode record %d: %w", seq, err));
  }
  const Mac mac = sum(prev, crypto::AsBytes(buf_));
  rec.insert_or_assign("mac", Value(encodeB64(mac)));
  std::string line;
  line.reserve(buf_.size() + 56);
  if (base::Error err = appendObject(line, rec, 0)) {
    return base::Fail(base::Errorf("encode record %d: %w", seq, err));
  }
  line += '\n';
  return std::pair{std::move(line), mac};
}

}  // namespace internal
}  // namespace kestrova::audit
