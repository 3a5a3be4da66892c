// Errors as values.
//
// An Error is an immutable, cheaply copied handle. A null Error means success. Each non-null
// Error has a text, zero or more wrapped causes, and optionally a typed payload that callers
// find with As<T>. Sentinels are made once with Error::New and compared by identity through
// the whole cause tree with Is, never by text.
//
// Error and Result are [[nodiscard]]: a call returning one cannot be left unused by accident. A
// clean-up path that loses an error on purpose says so with IgnoreError (below), the one way to
// drop one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeindex>
#include <utility>
#include <vector>

namespace kestrova::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new distinct error value (a sentinel when kept in a global).
  static Error New(std::string text);
  // An error with the given text that wraps causes (Is and As look through them).
  static Error Wrap(std::string text, std::vector<Error> causes);
  // An error carrying a typed payload. The payload is found by As<T>; its causes by Is.
  template <class T>
  static Error Typed(std::string text, T payload, std::vector<Error> causes = {}) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->causes = std::move(causes);
    node->payload_type = std::type_index(typeid(T));
    node->payload = std::make_shared<const T>(std::move(payload));
    return Error(std::move(node));
  }
  // A leaf carrying an operating-system error code.
  static Error System(std::error_code code, std::string text);
  static Error FromErrno(int errnum, std::string_view op);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNull() const { return node_ == nullptr; }
  // The full text; "<nil>" for a null error.
  const std::string& Text() const;
  const std::vector<Error>& Causes() const;
  // Identity comparison: true when both refer to the same error value (or both are null).
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // The payload of this node only (not of causes) when it has type T.
  template <class T>
  const T* Payload() const {
    if (!node_ || !node_->payload || node_->payload_type != std::type_index(typeid(T))) {
      return nullptr;
    }
    return static_cast<const T*>(node_->payload.get());
  }
  std::optional<std::error_code> OwnCode() const;

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::optional<std::error_code> code;
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the Error that stands in its place. It is std::expected<T, Error> in every way but
// one: it is [[nodiscard]] like Error, so a call returning a Result cannot be left unused by
// accident either (an alias of std::expected cannot carry the attribute). Drop one on purpose
// with IgnoreError, as an Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // The constructors taking a std::expected are not inherited for a derived class: these take
  // one made elsewhere.
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Reports whether target appears anywhere in err's cause tree (depth first, err itself first).
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's cause tree (depth first), or null. The pointer stays
// valid as long as any copy of err lives.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// The first operating-system error code in err's cause tree.
std::optional<std::error_code> SystemCode(const Error& err);
// Common system conditions, looked up through the cause tree.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

// Drops err on purpose. The only way to discard an Error, so every deliberate drop is visible
// and can be found: `why` says why losing it is harmless, in a few words, for example
//
//   base::IgnoreError(f.Close(), "read-only: nothing to lose");
//   base::IgnoreError(fsutil::RemoveFile(tmp), "best effort: readers skip stray temporaries");
//
// Never use it to silence an error a caller should see; return or wrap it instead.
inline void IgnoreError(const Error& err, std::string_view why) {
  static_cast<void>(err);
  static_cast<void>(why);
}
// The same for a Result: its value, if any, is dropped with the error.
template <class T>
void IgnoreError(const Result<T>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

// Joins several errors into one whose text has one line per non-null error. Returns null when
// every input is null, and the single error itself when only one is non-null.
Error Join(std::vector<Error> errs);

}  // namespace kestrova::base
