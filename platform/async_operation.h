// Asynchronous operation objects, and create_async, which runs a callable as one.
//
// async_operation<Interface> implements Interface (IAsyncAction, IAsyncOperation<T> or
// IAsyncOperationWithProgress<T, P>) and IAsyncInfo with the contract of platform/async.h.
// Whoever produces the result holds a reference and ends the operation once, from any thread:
//
//   auto op = make<async_operation<IAsyncOperation<uint32_t>>>();
//   op->token().register_callback([...] { /* stop the transfer */ });
//   ... later, on some thread:  op->complete(42);   or  op->fail(hr);
//
// complete/fail/complete_canceled return false when the operation had already ended. Once
// Cancel was called, whatever the producer ends with is reported as Canceled (a result is
// dropped). Inside the operation a result of ABI type T is held as async_value<T>::storage:
// com_ptr<I> for I*, hstring for HSTRING, T itself otherwise.
//
//   com_ptr<IAsyncOperationWithProgress<IBuffer*, uint32_t>> op =
//       create_async<IAsyncOperationWithProgress<IBuffer*, uint32_t>>(
//           [=](progress_reporter<uint32_t> progress, cancellation_token cancel) {
//             progress.report(0);
//             ...
//             return buffer;  // com_ptr<IBuffer>
//           });
//
// create_async queues the callable on the pool and returns the operation at once. The callable
// takes (progress_reporter<P>, cancellation_token) for an operation with progress, or
// (cancellation_token), or nothing, and returns the result's storage type (nothing for an
// action). It ends the operation by returning (Completed), by throwing hresult_canceled
// (Canceled) or by throwing anything else (Error, with to_hresult()). A Cancel before the
// callable starts means it never runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "platform/async.h"
#include "platform/cancellation.h"
#include "platform/implements.h"
#include "platform/thread_pool.h"

namespace orvelle {

// How an operation keeps a result of ABI type T: copy_out hands the caller a copy it owns,
// adopt takes over a value received from GetResults.
template <class T, class = void>
struct async_value {
  using storage = T;
  static HRESULT copy_out(const storage& value, T* out) noexcept {
    *out = value;
    return S_OK;
  }
  static storage adopt(T value) noexcept { return value; }
};
template <class I>
struct async_value<I*, std::enable_if_t<std::is_base_of_v<IUnknown, I>>> {
  using storage = com_ptr<I>;
  static HRESULT copy_out(const storage& value, I** out) noexcept {
    value.copy_to(out);
    return S_OK;
  }
  static storage adopt(I* value) noexcept { return storage(value, take_ownership); }
};
template <>
struct async_value<HSTRING> {
  using storage = hstring;
  static HRESULT copy_out(const storage& value, HSTRING* out) noexcept {
    return WindowsDuplicateString(value.get(), out);
  }
  static storage adopt(HSTRING value) noexcept {
    storage s;
    s.attach(value);
    return s;
  }
};
template <>
struct async_value<void> {
  using storage = std::monostate;
};

// Storage type of what Interface produces: std::monostate for an action.
template <class Interface>
using async_result_t = typename async_value<typename async_traits<Interface>::result>::storage;

// Lets the work of an operation with progress report it. Reports made after the operation
// ended are dropped.
template <class P>
class progress_reporter final {
 public:
  progress_reporter() = default;
  explicit progress_reporter(std::function<void(const P&)> sink) : sink_(std::move(sink)) {}
  void report(const P& value) const {
    if (sink_) sink_(value);
  }

 private:
  std::function<void(const P&)> sink_;
};

namespace detail {

inline uint32_t next_async_id() noexcept {
  static std::atomic<uint32_t> counter{0};
  uint32_t id;
  do id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  while (id == 0);
  return id;
}

template <class D, class Interface>
class async_core : public implements<D, Interface, IAsyncInfo> {
  using traits = async_traits<Interface>;
  using handler_type = typename traits::completed_handler;

 public:
  using interface_type = Interface;
  using value_type = async_result_t<Interface>;

  // IAsyncInfo
  HRESULT get_Id(uint32_t* id) noexcept override {
    if (!id) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (info_closed_) return E_ILLEGAL_METHOD_CALL;
    *id = id_;
    return S_OK;
  }
  HRESULT get_Status(AsyncStatus* status) noexcept override {
    if (!status) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (info_closed_) return E_ILLEGAL_METHOD_CALL;
    *status = reported_status_locked();
    return S_OK;
  }
  HRESULT get_ErrorCode(HRESULT* errorCode) noexcept override {
    if (!errorCode) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (info_closed_) return E_ILLEGAL_METHOD_CALL;
    const AsyncStatus s = reported_status_locked();
    *errorCode = s == AsyncStatus::Error ? error_ : s == AsyncStatus::Canceled ? E_CANCELLED : S_OK;
    return S_OK;
  }
  HRESULT Cancel() noexcept override {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (info_closed_) return E_ILLEGAL_METHOD_CALL;
      if (status_ != AsyncStatus::Started || cancel_requested_) return S_OK;
      cancel_requested_ = true;
    }
    cancel_source_.cancel();
    return S_OK;
  }
  HRESULT Close() noexcept override {
    com_ptr<handler_type> handler;
    [[maybe_unused]] value_type value{};  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> lock(m_);
      if (info_closed_) return S_OK;
      if (reported_status_locked() == AsyncStatus::Started) return E_ILLEGAL_STATE_CHANGE;
      info_closed_ = true;
      // Closed after Cancel while the work still runs: the completed handler still gets its
      // Canceled call when the work stops, so nobody waiting on it is left hanging.
      if (status_ != AsyncStatus::Started) handler = std::move(handler_);
      value = std::move(value_);
    }
    static_cast<D*>(this)->drop_progress_handler();
    return S_OK;
  }

  // Interface: completion handler
  HRESULT put_Completed(handler_type* handler) noexcept override {
    if (!handler) return E_POINTER;
    AsyncStatus ended;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (info_closed_ || handler_set_) return E_ILLEGAL_METHOD_CALL;
      handler_set_ = true;
      if (status_ == AsyncStatus::Started) {
        handler_ = com_ptr<handler_type>(handler);
        return S_OK;
      }
      ended = status_;
    }
    handler->Invoke(self_interface(), ended);
    return S_OK;
  }
  HRESULT get_Completed(handler_type** handler) noexcept override {
    if (!handler) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (info_closed_) return E_ILLEGAL_METHOD_CALL;
    handler_.copy_to(handler);
    return S_OK;
  }

  // Producer side.
  bool complete(value_type value = value_type{}) {
    return finish(AsyncStatus::Completed, S_OK, std::move(value));
  }
  bool fail(HRESULT error) {
    return finish(AsyncStatus::Error, FAILED(error) ? error : E_FAIL, value_type{});
  }
  bool complete_canceled() { return finish(AsyncStatus::Canceled, S_OK, value_type{}); }
  bool cancel_requested() const {
    std::lock_guard<std::mutex> lock(m_);
    return cancel_requested_;
  }
  // Cancelled when Cancel is called.
  cancellation_token token() const { return cancel_source_.token(); }

  // Runs `work` as the operation's body (see create_async).
  template <class F>
  void run(F& work) noexcept {
    if (cancel_requested()) {
      complete_canceled();
      return;
    }
    try {
      if constexpr (std::is_same_v<value_type, std::monostate>) {
        invoke(work);
        complete();
      } else {
        complete(value_type(invoke(work)));
      }
    } catch (const hresult_canceled&) {
      complete_canceled();
    } catch (...) {
      fail(to_hresult());
    }
  }

 protected:
  // Result of GetResults in the current state; `copy` writes out the value when Completed.
  template <class Copy>
  HRESULT read_results(Copy copy) const noexcept {
    std::lock_guard<std::mutex> lock(m_);
    if (info_closed_) return E_ILLEGAL_METHOD_CALL;
    switch (reported_status_locked()) {
      case AsyncStatus::Completed:
        return copy(value_);
      case AsyncStatus::Error:
        return error_;
      default:
        return E_ILLEGAL_METHOD_CALL;
    }
  }
  bool ended_or_closed() const {
    std::lock_guard<std::mutex> lock(m_);
    return info_closed_ || status_ != AsyncStatus::Started;
  }
  Interface* self_interface() noexcept { return static_cast<Interface*>(static_cast<D*>(this)); }
  // Operations with progress hide this to drop their progress handler once ended or closed.
  void drop_progress_handler() noexcept {}

 private:
  template <class F>
  auto invoke(F& work) {
    using P = typename traits::progress;
    if constexpr (!std::is_void_v<P>) {
      if constexpr (std::is_invocable_v<F&, progress_reporter<P>, cancellation_token>)
        return work(static_cast<D*>(this)->reporter(), token());
      else
        return invoke_plain(work);
    } else {
      return invoke_plain(work);
    }
  }
  template <class F>
  auto invoke_plain(F& work) {
    if constexpr (std::is_invocable_v<F&, cancellation_token>)
      return work(token());
    else
      return work();
  }

  AsyncStatus reported_status_locked() const {
    return status_ == AsyncStatus::Started && cancel_requested_ ? AsyncStatus::Canceled : status_;
  }

  bool finish(AsyncStatus status, HRESULT error, value_type value) {
    com_ptr<D> keep = this->get_strong();  // the handler may drop the last other reference
    com_ptr<handler_type> handler;
    AsyncStatus ended;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (status_ != AsyncStatus::Started) return false;
      ended = cancel_requested_ ? AsyncStatus::Canceled : status;
      status_ = ended;
      if (ended == AsyncStatus::Error) error_ = error;
      if (ended == AsyncStatus::Completed && !info_closed_) value_ = std::move(value);
      handler = std::move(handler_);
    }
    static_cast<D*>(this)->drop_progress_handler();
    if (handler) handler->Invoke(self_interface(), ended);
    return true;
  }

  mutable std::mutex m_;
  const uint32_t id_ = next_async_id();
  AsyncStatus status_ = AsyncStatus::Started;
  HRESULT error_ = S_OK;
  bool cancel_requested_ = false;
  bool handler_set_ = false;
  bool info_closed_ = false;
  com_ptr<handler_type> handler_;
  value_type value_{};
  cancellation_source cancel_source_;
};

}  // namespace detail

template <class Interface>
class async_operation;

template <>
class async_operation<IAsyncAction> final
    : public detail::async_core<async_operation<IAsyncAction>, IAsyncAction> {
 public:
  HRESULT GetResults() noexcept override {
    return read_results([](const std::monostate&) { return S_OK; });
  }
};

template <class T>
class async_operation<IAsyncOperation<T>> final
    : public detail::async_core<async_operation<IAsyncOperation<T>>, IAsyncOperation<T>> {
 public:
  HRESULT GetResults(T* results) noexcept override {
    if (!results) return E_POINTER;
    *results = T{};
    return this->read_results([results](const typename async_value<T>::storage& value) {
      return async_value<T>::copy_out(value, results);
    });
  }
};

template <class T, class P>
class async_operation<IAsyncOperationWithProgress<T, P>> final
    : public detail::async_core<async_operation<IAsyncOperationWithProgress<T, P>>,
                                IAsyncOperationWithProgress<T, P>> {
  using progress_handler = AsyncOperationProgressHandler<T, P>;

 public:
  HRESULT GetResults(T* results) noexcept override {
    if (!results) return E_POINTER;
    *results = T{};
    return this->read_results([results](const typename async_value<T>::storage& value) {
      return async_value<T>::copy_out(value, results);
    });
  }
  HRESULT put_Progress(progress_handler* handler) noexcept override {
    if (!handler) return E_POINTER;
    if (this->ended_or_closed()) return E_ILLEGAL_METHOD_CALL;
    std::lock_guard<std::mutex> lock(progress_m_);
    if (progress_set_) return E_ILLEGAL_METHOD_CALL;
    progress_set_ = true;
    progress_ = com_ptr<progress_handler>(handler);
    return S_OK;
  }
  HRESULT get_Progress(progress_handler** handler) noexcept override {
    if (!handler) return E_POINTER;
    std::lock_guard<std::mutex> lock(progress_m_);
    progress_.copy_to(handler);
    return S_OK;
  }

  // Calls the progress handler on this thread, unless the operation has ended.
  void report_progress(const P& value) {
    if (this->ended_or_closed()) return;
    com_ptr<progress_handler> handler;
    {
      std::lock_guard<std::mutex> lock(progress_m_);
      handler = progress_;
    }
    if (handler) handler->Invoke(this->self_interface(), value);
  }
  progress_reporter<P> reporter() {
    com_ptr<async_operation> self = this->get_strong();
    return progress_reporter<P>([self](const P& value) { self->report_progress(value); });
  }

  void drop_progress_handler() noexcept {
    com_ptr<progress_handler> handler;
    std::lock_guard<std::mutex> lock(progress_m_);
    handler = std::move(progress_);
  }

 private:
  std::mutex progress_m_;
  bool progress_set_ = false;
  com_ptr<progress_handler> progress_;
};

// Queues `work` on the pool as the body of a new operation of type Interface and returns the
// operation. `work` may be move-only.
template <class Interface, class F>
com_ptr<Interface> create_async(F&& work, WorkItemPriority priority = WorkItemPriority::Normal) {
  com_ptr<async_operation<Interface>> op = make<async_operation<Interface>>();
  auto body = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
  submit_work([op, body] { op->run(*body); }, priority);
  return op;
}

}  // namespace orvelle
