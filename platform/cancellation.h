// Cancellation tokens: how a cancel request reaches running work.
//
// A cancellation_source is cancelled once; its tokens then report is_canceled() and every
// registered callback runs, once, on the cancelling thread (a callback registered after the
// cancel runs at once on the registering thread). Callbacks must not throw. Unregistering
// does not wait for a callback that is already running elsewhere, so a callback should hold
// what it touches (shared ownership), not borrow it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace orvelle {

namespace detail {
struct cancellation_state {
  std::mutex m;
  bool canceled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};
}  // namespace detail

class cancellation_token final {
 public:
  // A token that is never cancelled.
  cancellation_token() = default;

  bool is_canceled() const noexcept {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->canceled;
  }

  // Runs `callback` when cancellation is requested (at once if it already was). Returns an id
  // for unregister(); 0 when the callback has already run or can never run.
  uint64_t register_callback(std::function<void()> callback) const {
    if (!state_) return 0;
    {
      std::lock_guard<std::mutex> lock(state_->m);
      if (!state_->canceled) {
        const uint64_t id = state_->next_id++;
        state_->callbacks.emplace(id, std::move(callback));
        return id;
      }
    }
    callback();
    return 0;
  }
  void unregister(uint64_t id) const {
    if (!state_ || id == 0) return;
    std::lock_guard<std::mutex> lock(state_->m);
    state_->callbacks.erase(id);
  }

 private:
  friend class cancellation_source;
  explicit cancellation_token(std::shared_ptr<detail::cancellation_state> s)
      : state_(std::move(s)) {}
  std::shared_ptr<detail::cancellation_state> state_;
};

class cancellation_source final {
 public:
  cancellation_source() : state_(std::make_shared<detail::cancellation_state>()) {}

  cancellation_token token() const { return cancellation_token(state_); }

  // Returns true for the call that cancelled.
  bool cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(state_->m);
      if (state_->canceled) return false;
      state_->canceled = true;
      run.swap(state_->callbacks);
    }
    for (auto& entry : run) entry.second();
    return true;
  }

 private:
  std::shared_ptr<detail::cancellation_state> state_;
};

}  // namespace orvelle
