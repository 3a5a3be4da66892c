// Stand-ins for what the fuzz build's standard library (libc++ 16) lacks but the program uses:
// std::jthread and std::stop_token arrived in libc++ 18, std::atomic<std::shared_ptr> and
// std::atomic<std::weak_ptr> later still.
// Force-included into every source of the fuzz build only; the GCC builds never see this file. Just
// the parts the program calls.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 180000

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace std {

class stop_token {
 public:
  stop_token() = default;
  bool stop_requested() const noexcept { return state_ && state_->load(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  friend class stop_source;
  explicit stop_token(shared_ptr<atomic<bool>> s) : state_(std::move(s)) {}
  shared_ptr<atomic<bool>> state_;
};

class stop_source {
 public:
  stop_source() : state_(make_shared<atomic<bool>>(false)) {}
  bool request_stop() noexcept { return state_ && !state_->exchange(true); }
  bool stop_requested() const noexcept { return state_ && state_->load(); }
  stop_token get_token() const noexcept { return stop_token(state_); }

 private:
  shared_ptr<atomic<bool>> state_;
};

class jthread {
 public:
  using id = thread::id;

  jthread() noexcept = default;
  template <class F, class... Args, class = enable_if_t<!is_same_v<remove_cvref_t<F>, jthread>>>
  explicit jthread(F&& f, Args&&... args) {
    if constexpr (is_invocable_v<decay_t<F>, stop_token, decay_t<Args>...>) {
      thread_ = thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      thread_ = std::move(other.thread_);
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~jthread() { stop_and_join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  id get_id() const noexcept { return thread_.get_id(); }
  bool request_stop() noexcept { return source_.request_stop(); }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  stop_source get_stop_source() const noexcept { return source_; }

 private:
  void stop_and_join() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  stop_source source_;
  thread thread_;
};

// std::atomic<std::shared_ptr<T>> and std::atomic<std::weak_ptr<T>>: a lock around the pointer,
// which is all the program needs of them (load, store, exchange).
template <class P>
class lockedPointer {
 public:
  using value_type = P;
  lockedPointer() noexcept = default;
  lockedPointer(P v) noexcept : v_(std::move(v)) {}
  lockedPointer(const lockedPointer&) = delete;
  lockedPointer& operator=(const lockedPointer&) = delete;
  P load(memory_order = memory_order_seq_cst) const noexcept {
    lock_guard<mutex> l(mu_);
    return v_;
  }
  void store(P v, memory_order = memory_order_seq_cst) noexcept {
    lock_guard<mutex> l(mu_);
    v_.swap(v);
  }
  P exchange(P v, memory_order = memory_order_seq_cst) noexcept {
    lock_guard<mutex> l(mu_);
    v_.swap(v);
    return v;
  }
  operator P() const noexcept { return load(); }
  void operator=(P v) noexcept { store(std::move(v)); }

 private:
  mutable mutex mu_;
  P v_;
};

template <class T>
class atomic<shared_ptr<T>> : public lockedPointer<shared_ptr<T>> {
 public:
  using lockedPointer<shared_ptr<T>>::lockedPointer;
  using lockedPointer<shared_ptr<T>>::operator=;
};

template <class T>
class atomic<weak_ptr<T>> : public lockedPointer<weak_ptr<T>> {
 public:
  using lockedPointer<weak_ptr<T>>::lockedPointer;
  using lockedPointer<weak_ptr<T>>::operator=;
};

}  // namespace std

#endif
