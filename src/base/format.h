// Printf-style formatting with Go's verbs, so that error and message texts can be written
// once with their placeholders: %s %d %q %v %w %x %X %t %c %f %e %g %T, the flags '#', '0',
// '-', '+', ' ', width and precision (for example %08X, %#02x, %#04x, %.2f) and %%.
//
// %q quotes like Go's strconv.Quote; %v of a duration prints like "1.5s", of a float its
// shortest form, of an error its text. Errorf's %w prints the error's text and keeps it
// matchable through Is and As.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::base {

// What %T prints for an argument. Pass TypeName{"string"} to control it.
struct TypeName {
  std::string_view name;
};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// One argument of a format call, captured by value.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kBytes, kError, kDuration, kTypeName };

  FmtArg(bool v) : kind_(Kind::kBool), b_(v), type_("bool") {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_(SignedName<T>()) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v), type_(UnsignedName<T>()) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)), type_("float64") {}
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v), type_("string") {}
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v), type_("string") {}
  FmtArg(const char* v) : kind_(Kind::kString), s_(v ? v : ""), type_("string") {}
  FmtArg(std::span<const uint8_t> v)
      : kind_(Kind::kBytes),
        s_(reinterpret_cast<const char*>(v.data()), v.size()),
        type_("[]uint8") {}
  FmtArg(const std::vector<uint8_t>& v) : FmtArg(std::span<const uint8_t>(v)) {}
  FmtArg(const Error& v) : kind_(Kind::kError), err_(v), type_("*errors.errorString") {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_("time.Duration") {}
  FmtArg(TypeName t) : kind_(Kind::kTypeName), s_(t.name), type_(t.name) {}
  template <Stringer T>
  FmtArg(const T& v) : kind_(Kind::kString), s_(std::string(v.String())), type_("string") {}
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v)
      : kind_(std::is_signed_v<std::underlying_type_t<T>> ? Kind::kInt : Kind::kUint),
        i_(static_cast<int64_t>(v)),
        u_(static_cast<uint64_t>(v)),
        type_("int") {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  const std::string& s() const { return s_; }
  const Error& err() const { return err_; }
  std::string_view type() const { return type_; }

 private:
  template <class T>
  static constexpr std::string_view SignedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  }
  template <class T>
  static constexpr std::string_view UnsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }

  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string s_;
  Error err_;
  std::string_view type_;
};

// Formats args by fmt. When wrapped is non-null, the errors of %w verbs are appended to it.
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return FormatArgs(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// A new error whose text is fmt formatted with args; every %w argument becomes a cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  std::vector<Error> wrapped;
  std::string text = FormatArgs(fmt, std::span<const FmtArg>(list, sizeof...(A)), &wrapped);
  return Error::Wrap(std::move(text), std::move(wrapped));
}

// Go's strconv.Quote: double quotes, backslash escapes, \x for invalid UTF-8 and controls,
// \u and \U for other non-printable characters.
std::string Quote(std::string_view s);
// Go's strconv.QuoteRune form, as %q prints an integer.
std::string QuoteRune(int64_t r);
// The shortest decimal text of a double as %v prints it ("0.1", "1e+06", "1.5e-07").
std::string FormatFloatShortest(double v);
// Reports whether Go's unicode.IsPrint would accept r (printable, or the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace kestrova::base
