#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "info";
}

Field::Field(std::string_view key, Duration v)
    : key_(key), kind_(Kind::kString), s_(FormatDuration(v)) {}

void Field::AppendTo(std::string& out) const {
  AppendJSONString(out, key_);
  out += ':';
  switch (kind_) {
    case Kind::kString:
      AppendJSONString(out, s_);
      break;
    case Kind::kInt:
      out += std::to_string(i_);
      break;
    case Kind::kUint:
      out += std::to_string(u_);
      break;
    case Kind::kBool:
      out += b_ ? "true" : "false";
      break;
  }
}

std::string Field::Text() const {
  switch (kind_) {
    case Kind::kString:
      return s_;
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kBool:
      return b_ ? "true" : "false";
  }
  return s_;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, width] = DecodeRune(s.substr(i));
      if (r == kRuneError && width == 1) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
      } else {
        out.append(s.substr(i, width));
      }
      i += width;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return Fail(Error::FromErrno(e, "open " + path.string()));
  }
  return std::shared_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

void FileSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not take its caller down
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

class stderrSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot be written must not take its caller down
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

Logger StderrLogger() {
  static const Logger logger(std::make_shared<stderrSink>());
  return logger;
}

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

Logger::Logger() : sink_(std::make_shared<DiscardSink>()), clock_(&SystemClock()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Clock& clock)
    : sink_(sink ? std::move(sink) : std::make_shared<DiscardSink>()), clock_(&clock) {}

void Sink::Entry(Time time, Level level, std::string_view msg, std::span<const Field> fields) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "{\"time\":\"";
  line += FormatRFC3339Milli(time);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  for (const Field& f : fields) {
    line += ',';
    f.AppendTo(line);
  }
  line += "}\n";
  Write(line);
}

Logger Logger::With(std::initializer_list<Field> attrs) const {
  Logger out = *this;
  auto all = std::make_shared<std::vector<Field>>();
  if (attrs_) *all = *attrs_;
  all->insert(all->end(), attrs.begin(), attrs.end());
  out.attrs_ = std::move(all);
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!attrs_) {
    sink_->Entry(clock_->Now(), level, msg, std::span<const Field>(fields.begin(), fields.size()));
    return;
  }
  std::vector<Field> all = *attrs_;
  all.insert(all.end(), fields.begin(), fields.end());
  sink_->Entry(clock_->Now(), level, msg, all);
}

}  // namespace kestrova::base
