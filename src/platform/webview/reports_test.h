// Test support: the bound service "/test.T" whose "Report"(what, data) method the test pages
// (assets/test/bridge.html) call to tell the test what they see.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/webview/webview.h"

namespace kestrova::webview {

struct Report {
  std::string window;
  std::string what;
  std::string data;

  std::string Line() const { return window + " " + what + " " + data; }
};

// What the pages report through the bound test service.
class Reports {
 public:
  Service AsService() {
    Service s;
    s.name = "/test.T";
    s.methods.emplace_back(
        "Report", [this](const CallContext& c, std::string_view args) -> base::Result<std::string> {
          auto v = base::ParseJSON(args);
          if (!v || v->items.size() != 2) return base::Fail(base::Error::New("bad report"));
          std::lock_guard lock(mu_);
          items_.push_back({c.window, v->items[0].text, std::string(v->items[1].raw)});
          cv_.notify_all();
          return "null";
        });
    return s;
  }
  // The first report of what from window, waiting for it (bounded, in case a page broke).
  std::optional<Report> Wait(std::string_view window, std::string_view what) {
    std::unique_lock lock(mu_);
    std::optional<Report> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& r : items_) {
        if (r.window == window && r.what == what) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Whether window reported data (waiting for it, bounded).
  bool WaitData(std::string_view window, std::string_view data) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const Report& r) { return r.window == window && r.data == data; });
    });
  }
  // Whether some report, written "<window> <what> <data>", contains text (waiting, bounded).
  bool WaitLine(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const Report& r) { return r.Line().find(text) != std::string::npos; });
    });
  }
  // Whether some report of any window reads exactly "<what> <data>" (waiting for it, bounded).
  bool WaitExact(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const Report& r) { return r.what + " " + r.data == text; });
    });
  }
  // Every report of any window as "<what> <data>", oldest first.
  std::vector<std::string> WhatData() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : items_) out.push_back(r.what + " " + r.data);
    return out;
  }
  // Every report as a line, for a failure message.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : items_) out.push_back(r.Line());
    return out;
  }
  std::vector<Report> All(std::string_view window) {
    std::lock_guard lock(mu_);
    std::vector<Report> out;
    for (const auto& r : items_) {
      if (r.window == window) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> items_;
};

}  // namespace kestrova::webview
