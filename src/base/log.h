// Structured logging as JSON lines.
//
// Each entry is one line, one JSON object, with its keys in this order:
//   {"time":"2026-01-02T15:04:05.000Z","level":"info","msg":"...",<fields in the order given>}
// time is the Logger's clock in RFC 3339 UTC with milliseconds; level is "info", "warning"
// or "error". Fields use short keys ("err", "peer", "code", "reason", "id", "offset").
// Strings (keys included) are escaped for JSON; control characters become escapes and
// invalid UTF-8 becomes U+FFFD, so every line is valid JSON whatever a field holds.
//
//   logger.Warn("reconnect failed", {{"peer", id}, {"attempt", n}, {"err", err}});
//
// Loggers are cheap to copy and safe to use from any thread; each entry reaches its sink in
// one write, never interleaved with another.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::base {

enum class Level { kInfo, kWarning, kError };
// "info", "warning", "error".
std::string_view LevelName(Level level);

// One key and its value. Errors are written as their text; durations as Go prints them
// ("1.5s").
class Field {
 public:
  enum class Kind { kString, kInt, kUint, kBool };

  Field(std::string_view key, std::string_view v) : key_(key), kind_(Kind::kString), s_(v) {}
  Field(std::string_view key, const std::string& v) : key_(key), kind_(Kind::kString), s_(v) {}
  Field(std::string_view key, const char* v) : key_(key), kind_(Kind::kString), s_(v ? v : "") {}
  Field(std::string_view key, bool v) : key_(key), kind_(Kind::kBool), b_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view key, T v) : key_(key), kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view key, T v) : key_(key), kind_(Kind::kUint), u_(v) {}
  Field(std::string_view key, const Error& v) : key_(key), kind_(Kind::kString), s_(v.Text()) {}
  Field(std::string_view key, Duration v);

  std::string_view key() const { return key_; }
  // Appends "key":value to out.
  void AppendTo(std::string& out) const;
  // The value in its plain text form: a string as it is, a number in decimal, "true"/"false".
  std::string Text() const;

 private:
  std::string key_;
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
};

// Appends s as a JSON string literal (with its quotes).
void AppendJSONString(std::string& out, std::string_view s);

// Where log lines go. Write receives one complete line ending in '\n'; implementations must
// be thread safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // One entry: fields are the logger's attributes (With) followed by the entry's own. The
  // default writes the JSON line; a sink with a record format of its own overrides it.
  virtual void Entry(Time time, Level level, std::string_view msg, std::span<const Field> fields);
};

// Appends to a file opened O_APPEND, created with mode 0600 (an existing file keeps its
// mode). The parent folder must exist. Each line goes out in a single write(2).
class FileSink final : public Sink {
 public:
  static Result<std::shared_ptr<FileSink>> Open(const std::filesystem::path& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void Write(std::string_view line) override;

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

// Keeps the lines in memory, for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  // The lines written so far, without their newlines.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DiscardSink final : public Sink {
 public:
  void Write(std::string_view) override {}
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  // Writes to sink with timestamps from clock (which must outlive the logger).
  explicit Logger(std::shared_ptr<Sink> sink, Clock& clock = SystemClock());

  // A logger on the same sink whose entries carry attrs before their own fields.
  Logger With(std::initializer_list<Field> attrs) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarning, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }

 private:
  std::shared_ptr<Sink> sink_;
  Clock* clock_;
  std::shared_ptr<const std::vector<Field>> attrs_;  // null: none
};

// The process-wide default log, for packages given none: JSON lines on standard error, each in a
// single write.
Logger StderrLogger();

}  // namespace kestrova::base
