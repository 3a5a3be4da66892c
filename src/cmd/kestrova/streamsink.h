// Log lines on a stream, flushed one by one: an elevated or setup process writes its records to
// the error stream, where whoever started it reads them.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

#include "base/log.h"

namespace kestrova::cmd {

// The stream must outlive the sink.
class StreamSink final : public base::Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

}  // namespace kestrova::cmd
