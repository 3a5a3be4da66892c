// What the page tests share: a record of the calls that reached their fake services and the
// settings answer the main page needs before it draws its shell.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.h"

namespace kestrova::webview::testfakes {

// The calls that reached the fake services, as "<method> <arguments as JSON>".
class Calls {
 public:
  void Add(std::string method, std::string_view args) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(method) + " " + std::string(args));
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (at most a minute: the browser runs on its own time) for a call starting with prefix.
  bool Wait(std::string_view prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(calls_.begin(), calls_.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A method that records its call and answers result.
inline Method Recording(Calls& calls, std::string name, std::string result = "null") {
  return [&calls, name = std::move(name), result = std::move(result)](
             const CallContext&, std::string_view args) -> base::Result<std::string> {
    calls.Add(name, args);
    return result;
  };
}

// The host's settings as GetSettings answers them: English, light, every switch off.
inline constexpr const char* kSettings =
    R"({"general":{"device_name":"desk","language":"en","theme":"light",)"
    R"("sound_on_request":false,"hide_ip":false,"chat_mute":false,"chat_off":false,)"
    R"("annotations_on":false,"hardware_encoding_off":false},)"
    R"("security":{"blocked_ids":[],"known_devices":[]}})";

}  // namespace kestrova::webview::testfakes
