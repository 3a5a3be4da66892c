// Internals of the event catalogue that tests reach.
#pragma once

#include <string>
#include <string_view>

#include "agent/audit/events.h"

namespace kestrova::audit::internal {

// Bytes kept of free text.
inline constexpr size_t kPathLimit = 4096;
inline constexpr size_t kRawPathLimit = 512;
inline constexpr size_t kFileNameLimit = 255;

// Replaces control, bidirectional-override and (for file names) separator characters with
// U+FFFD, counts each invalid byte as one U+FFFD, and cuts at a code point so the result
// holds at most limit bytes.
std::string sanitizeText(std::string_view text, size_t limit, bool fileName);

// The map being filled for one record and its first failure.
class fieldSet {
 public:
  explicit fieldSet(Object& m) : m_(m) {}

  // Keeps only the first failure: "%w: %s: %v" of ErrInvalidEvent, key and cause text.
  void fail(std::string_view key, const base::Error& cause);
  template <class T>
  void putToken(std::string_view key, const T& v, bool optional) {
    if (optional && v.empty()) return;
    if (base::Error err = v.valid()) return fail(key, err);
    m_.insert_or_assign(std::string(key), Value(v.value));
  }
  void putText(std::string_view key, std::string_view v, size_t limit, bool fileName,
               bool optional);
  void putUint(std::string_view key, uint64_t v);
  void putBool(std::string_view key, bool v) { m_.insert_or_assign(std::string(key), Value(v)); }
  void putHex(std::string_view key, const Digest& d) {
    m_.insert_or_assign(std::string(key), Value(d.String()));
  }
  void putObject(std::string_view key, Object o) {
    m_.insert_or_assign(std::string(key), Value(std::move(o)));
  }
  const base::Error& err() const { return err_; }

 private:
  Object& m_;
  base::Error err_;
};

}  // namespace kestrova::audit::internal
