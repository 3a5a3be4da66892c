// A transport for tests of HTTP callers: nothing leaves the process. Every request is recorded,
// and the answer comes from a handler the test sets (by default an empty "204 No Content").
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/http.h"

namespace kestrova::net {

// A body over a fixed text. closed, when given, is set once the caller closes it, so tests can
// check that a caller releases what it was handed.
class FakeBody final : public Body {
 public:
  explicit FakeBody(std::string text, std::shared_ptr<bool> closed = nullptr)
      : text_(std::move(text)), closed_(std::move(closed)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= text_.size()) return base::Fail(ErrEOF);
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override {
    if (closed_) *closed_ = true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  std::shared_ptr<bool> closed_;
};

// A response with the given status and body, as a server would send it.
inline Response FakeResponse(int code, std::string body = {},
                             std::shared_ptr<bool> closed = nullptr) {
  Response r;
  r.status_code = code;
  r.status = std::to_string(code);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_unique<FakeBody>(std::move(body), std::move(closed));
  return r;
}

class FakeTransport final : public Transport {
 public:
  using Handler = std::function<base::Result<Response>(const base::Context&, const Request&)>;

  explicit FakeTransport(Handler handler = nullptr) : handler_(std::move(handler)) {}

  // Replaces the handler; safe while requests are in flight.
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Every request so far, in arrival order.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // The handler runs outside the lock, so it may block or call back into the fake.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      h = handler_;
    }
    if (!h) return FakeResponse(204);
    return h(ctx, req);
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> seen_;
};

}  // namespace kestrova::net
