// Tasks: values that become available later, with continuations and blocking waits.
//
//   task<com_ptr<IRandomAccessStream>> t = create_task(file->OpenReadAsync());
//   t.then([](com_ptr<IRandomAccessStream> s) { ... })   // runs on a pool worker
//    .wait();                                             // blocks; re-raises a failure
//
// A task ends once: with a value, with an error (an exception), or cancelled. Continuations
// always run on a pool worker, never inline in `then`. A value-based continuation (taking T,
// or nothing for task<void>) runs only after success; after an error or a cancellation it is
// skipped and its task ends the same way. A task-based continuation (taking task<T>) always
// runs and sees the outcome through get(). A continuation that returns a task<U> or an
// asynchronous operation (com_ptr<IAsyncOperation<X>> and the like) yields a task<U> (or the
// operation's value) that ends when that inner work ends. A continuation that throws
// hresult_canceled cancels its task; any other exception becomes the task's error.
//
// get() waits and returns the value, re-raises the error (as an hresult_error with the
// failure's HRESULT), or raises hresult_canceled
// (E_CANCELLED) for a cancelled task. wait() waits, re-raises the error, and returns
// task_status::completed or task_status::canceled. Both mark a pool worker as blocked
// while they wait (platform/thread_pool.h), so waiting inside a continuation is allowed.
//
// create_task(op) over an asynchronous operation takes the operation's completed handler (so
// the operation must not have one yet) and keeps the operation alive until it ends. The value
// type is async_result_t<Interface>: com_ptr<I> for I*, hstring for HSTRING, void for actions.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async.h"
#include "platform/async_operation.h"
#include "platform/delegate.h"
#include "platform/thread_pool.h"

namespace orvelle {

enum class task_status { completed, canceled };

template <class T>
class task;

namespace detail {

template <class T>
using task_stored_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

inline void run_on_pool(std::function<void()> fn) {
  try {
    submit_work(fn);
  } catch (...) {
    fn();  // no worker could be started: run here rather than lose the continuation
  }
}

template <class S>
class task_state final {
 public:
  enum class phase { pending, completed, error, canceled };

  void set_value(S value) {
    settle(phase::completed, [&] { value_.emplace(std::move(value)); });
  }
  // A task's failure is kept as its HRESULT and raised afresh by every waiter, rather than as a
  // std::exception_ptr shared between threads: the exception's reference count lives in the
  // uninstrumented C++ runtime, which ThreadSanitizer cannot see, and every consumer turns the
  // error into an HRESULT at the binary boundary anyway.
  void set_error(HRESULT error) {
    settle(phase::error, [&] { error_ = FAILED(error) ? error : E_FAIL; });
  }
  void set_canceled() {
    settle(phase::canceled, [] {});
  }

  // Runs `fn` once the task has ended: on a pool worker, or on the ending thread when
  // `run_inline` (only for short bookkeeping).
  void on_done(std::function<void()> fn, bool run_inline) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (phase_ == phase::pending) {
        next_.emplace_back(std::move(fn), run_inline);
        return;
      }
    }
    if (run_inline)
      fn();
    else
      run_on_pool(std::move(fn));
  }

  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    if (phase_ != phase::pending) return;
    lock.unlock();
    blocking_region blocked;
    lock.lock();
    cv_.wait(lock, [this] { return phase_ != phase::pending; });
  }

  bool done() const {
    std::lock_guard<std::mutex> lock(m_);
    return phase_ != phase::pending;
  }

  // Valid once the task has ended.
  phase outcome() const {
    std::lock_guard<std::mutex> lock(m_);
    return phase_;
  }
  const S& value() const { return *value_; }
  HRESULT error() const { return error_; }

  // Kept alive until the task ends (the operation the task waits for).
  void hold(com_ptr<IUnknown> source) {
    std::lock_guard<std::mutex> lock(m_);
    if (phase_ == phase::pending) source_ = std::move(source);
  }

 private:
  template <class Fill>
  void settle(phase p, Fill fill) {
    std::vector<std::pair<std::function<void()>, bool>> next;
    com_ptr<IUnknown> source;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (phase_ != phase::pending) return;
      fill();
      phase_ = p;
      next.swap(next_);
      source = std::move(source_);
    }
    cv_.notify_all();
    for (auto& [fn, run_inline] : next) {
      if (run_inline)
        fn();
      else
        run_on_pool(std::move(fn));
    }
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  phase phase_ = phase::pending;
  std::optional<S> value_;
  HRESULT error_ = S_OK;
  std::vector<std::pair<std::function<void()>, bool>> next_;
  com_ptr<IUnknown> source_;
};

// Makes `to` end the way `from` ends.
template <class S>
void forward_outcome(const std::shared_ptr<task_state<S>>& from,
                     const std::shared_ptr<task_state<S>>& to) {
  from->on_done(
      [from, to] {
        switch (from->outcome()) {
          case task_state<S>::phase::completed:
            to->set_value(from->value());
            break;
          case task_state<S>::phase::error:
            to->set_error(from->error());
            break;
          default:
            to->set_canceled();
        }
      },
      true);
}

template <class Interface>
using task_value_t = std::conditional_t<std::is_void_v<typename async_traits<Interface>::result>,
                                        void, async_result_t<Interface>>;

template <class R, class = void>
struct continuation_result {
  using type = R;
};
template <class U>
struct continuation_result<task<U>> {
  using type = U;
};
template <class I>
struct continuation_result<com_ptr<I>, std::enable_if_t<is_async_interface<I>::value>> {
  using type = task_value_t<I>;
};

template <class R>
struct is_task : std::false_type {};
template <class U>
struct is_task<task<U>> : std::true_type {};

}  // namespace detail

template <class Interface>
task<detail::task_value_t<Interface>> create_task(com_ptr<Interface> op);

template <class T>
class task final {
 public:
  using result_type = T;
  using stored_type = detail::task_stored_t<T>;
  using state_type = detail::task_state<stored_type>;

  // An empty task; every member but valid() raises E_ILLEGAL_METHOD_CALL.
  task() = default;
  explicit task(std::shared_ptr<state_type> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_done() const { return checked().done(); }

  task_status wait() const {
    state_type& s = checked();
    s.wait();
    switch (s.outcome()) {
      case state_type::phase::error:
        throw_hresult(s.error());
      case state_type::phase::canceled:
        return task_status::canceled;
      default:
        return task_status::completed;
    }
  }

  T get() const {
    if (wait() == task_status::canceled) throw hresult_canceled();
    if constexpr (!std::is_void_v<T>) return state_->value();
  }

  template <class F>
  auto then(F continuation) const {
    constexpr bool task_based = std::is_invocable_v<F&, task<T>>;
    using R = typename decltype(result_of_continuation<F, task_based>())::type;
    using U = typename detail::continuation_result<R>::type;
    using next_state = detail::task_state<detail::task_stored_t<U>>;
    checked();
    auto next = std::make_shared<next_state>();
    task self = *this;
    state_->on_done(
        [self, next, fn = std::make_shared<F>(std::move(continuation))] {
          F& f = *fn;  // shared, so that a move-only continuation fits in std::function
          if constexpr (!task_based) {
            const auto outcome = self.state_->outcome();
            if (outcome == state_type::phase::error) return next->set_error(self.state_->error());
            if (outcome == state_type::phase::canceled) return next->set_canceled();
          }
          try {
            if constexpr (std::is_void_v<R>) {
              self.template call<task_based>(f);
              next->set_value(std::monostate{});
            } else if constexpr (detail::is_task<R>::value) {
              R inner = self.template call<task_based>(f);
              detail::forward_outcome(inner.state(), next);
            } else if constexpr (!std::is_same_v<R, U>) {
              auto inner = create_task(self.template call<task_based>(f));
              detail::forward_outcome(inner.state(), next);
            } else {
              next->set_value(self.template call<task_based>(f));
            }
          } catch (const hresult_canceled&) {
            next->set_canceled();
          } catch (...) {
            next->set_error(to_hresult());
          }
        },
        false);
    return task<U>(next);
  }

  const std::shared_ptr<state_type>& state() const noexcept { return state_; }

 private:
  template <class>
  friend class task;

  template <class R>
  struct type_tag {
    using type = R;
  };
  template <class F, bool task_based>
  static auto result_of_continuation() {
    if constexpr (task_based)
      return type_tag<std::invoke_result_t<F&, task<T>>>{};
    else if constexpr (std::is_void_v<T>)
      return type_tag<std::invoke_result_t<F&>>{};
    else
      return type_tag<std::invoke_result_t<F&, T>>{};
  }

  template <bool task_based, class F>
  decltype(auto) call(F& f) const {
    if constexpr (task_based)
      return f(*this);
    else if constexpr (std::is_void_v<T>)
      return f();
    else
      return f(T(state_->value()));
  }

  state_type& checked() const {
    if (!state_) throw_hresult(E_ILLEGAL_METHOD_CALL);
    return *state_;
  }

  std::shared_ptr<state_type> state_;
};

// A task that has already succeeded with `value`.
template <class T>
task<std::decay_t<T>> task_from_result(T&& value) {
  auto s = std::make_shared<detail::task_state<std::decay_t<T>>>();
  s->set_value(std::forward<T>(value));
  return task<std::decay_t<T>>(s);
}
inline task<void> task_from_result() {
  auto s = std::make_shared<detail::task_state<std::monostate>>();
  s->set_value(std::monostate{});
  return task<void>(s);
}

template <class Interface>
task<detail::task_value_t<Interface>> create_task(com_ptr<Interface> op) {
  using traits = async_traits<Interface>;
  using result = typename traits::result;
  using S = async_result_t<Interface>;
  if (!op) throw_hresult(E_POINTER);
  auto state = std::make_shared<detail::task_state<S>>();
  state->hold(op.template as<IUnknown>());
  auto handler =
      make_delegate<typename traits::completed_handler>([state](Interface* o, AsyncStatus status) {
        if (status == AsyncStatus::Completed) {
          if constexpr (std::is_void_v<result>) {
            const HRESULT hr = o->GetResults();
            if (FAILED(hr))
              state->set_error(hr);
            else
              state->set_value(std::monostate{});
          } else {
            result r{};
            const HRESULT hr = o->GetResults(&r);
            if (FAILED(hr))
              state->set_error(hr);
            else
              state->set_value(async_value<result>::adopt(r));
          }
        } else if (status == AsyncStatus::Canceled) {
          state->set_canceled();
        } else {
          HRESULT code = E_FAIL;
          com_ptr<IAsyncInfo> info;
          if (SUCCEEDED(o->QueryInterface(guid_of<IAsyncInfo>(), info.put_void())) && info)
            info->get_ErrorCode(&code);
          state->set_error(code);
        }
      });
  check_hresult(op->put_Completed(handler.get()));
  return task<detail::task_value_t<Interface>>(state);
}

// The same over a borrowed pointer (AddRef'd for the task).
template <class Interface, class = std::enable_if_t<is_async_interface<Interface>::value>>
task<detail::task_value_t<Interface>> create_task(Interface* op) {
  return create_task(com_ptr<Interface>(op));
}

}  // namespace orvelle
