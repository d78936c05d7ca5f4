// Asynchronous operations: the binary interfaces.
//
// An operation starts in Started and ends exactly once in Completed, Canceled or Error. The
// completed handler is called once, on the thread that ends the operation, or at once (on the
// caller's thread) when it is set after the end; it may be set only once (a second set gives
// E_ILLEGAL_METHOD_CALL). After Cancel the status reads Canceled at once; the completed
// handler runs, with Canceled, when the work has stopped. GetResults succeeds only in
// Completed; in Error it returns the operation's error, otherwise E_ILLEGAL_METHOD_CALL.
// Close is refused (E_ILLEGAL_STATE_CHANGE) while the status is Started; afterwards the
// operation drops its result and progress handler, and every method but Close gives
// E_ILLEGAL_METHOD_CALL. A completed handler set before a Cancel still runs when the work
// stops, even if the operation was closed in between.
//
// Results of interface type are handed out AddRef'd, HSTRING results duplicated: the caller
// owns what GetResults stores. A generic interface's identifier derives from its base
// identifier and its type arguments (orvelle/guid.h); a new result or progress type needs a
// type_guid (interfaces and the integer types and HSTRING have one already).
#pragma once

#include <cstdint>
#include <type_traits>

#include "orvelle/guid.h"
#include "orvelle/hresult.h"
#include "orvelle/unknown.h"
#include "orvelle/winstring.h"

enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

struct IAsyncInfo : IInspectable {
  static constexpr GUID iid = {0x00000036, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  // A process-unique, non-zero id.
  virtual HRESULT get_Id(uint32_t* id) noexcept = 0;
  virtual HRESULT get_Status(AsyncStatus* status) noexcept = 0;
  // S_OK unless the status is Error (the operation's failure) or Canceled (E_CANCELLED).
  virtual HRESULT get_ErrorCode(HRESULT* errorCode) noexcept = 0;
  // Requests cancellation: the running work is told through its cancellation token. No
  // effect once the operation has ended.
  virtual HRESULT Cancel() noexcept = 0;
  virtual HRESULT Close() noexcept = 0;

 protected:
  IAsyncInfo() = default;
  ~IAsyncInfo() = default;
};

struct IAsyncAction;

struct AsyncActionCompletedHandler : IUnknown {
  static constexpr GUID iid = {
      0xA4ED5C81, 0x76C9, 0x40BD, {0x8B, 0xE6, 0xB1, 0xD9, 0x0F, 0xB2, 0x0A, 0xE7}};
  virtual HRESULT Invoke(IAsyncAction* asyncInfo, AsyncStatus status) noexcept = 0;

 protected:
  AsyncActionCompletedHandler() = default;
  ~AsyncActionCompletedHandler() = default;
};

struct IAsyncAction : IInspectable {
  static constexpr GUID iid = {
      0x5A648006, 0x843A, 0x4DA9, {0x86, 0x5B, 0x9D, 0x26, 0xE5, 0xDF, 0xAD, 0x7B}};
  virtual HRESULT put_Completed(AsyncActionCompletedHandler* handler) noexcept = 0;
  virtual HRESULT get_Completed(AsyncActionCompletedHandler** handler) noexcept = 0;
  virtual HRESULT GetResults() noexcept = 0;

 protected:
  IAsyncAction() = default;
  ~IAsyncAction() = default;
};

template <class T>
struct IAsyncOperation;

template <class T>
struct AsyncOperationCompletedHandler : IUnknown {
  virtual HRESULT Invoke(IAsyncOperation<T>* asyncInfo, AsyncStatus status) noexcept = 0;

 protected:
  AsyncOperationCompletedHandler() = default;
  ~AsyncOperationCompletedHandler() = default;
};

template <class T>
struct IAsyncOperation : IInspectable {
  virtual HRESULT put_Completed(AsyncOperationCompletedHandler<T>* handler) noexcept = 0;
  virtual HRESULT get_Completed(AsyncOperationCompletedHandler<T>** handler) noexcept = 0;
  virtual HRESULT GetResults(T* results) noexcept = 0;

 protected:
  IAsyncOperation() = default;
  ~IAsyncOperation() = default;
};

template <class T, class P>
struct IAsyncOperationWithProgress;

template <class T, class P>
struct AsyncOperationProgressHandler : IUnknown {
  virtual HRESULT Invoke(IAsyncOperationWithProgress<T, P>* asyncInfo, P progressInfo) noexcept = 0;

 protected:
  AsyncOperationProgressHandler() = default;
  ~AsyncOperationProgressHandler() = default;
};

template <class T, class P>
struct AsyncOperationWithProgressCompletedHandler : IUnknown {
  virtual HRESULT Invoke(IAsyncOperationWithProgress<T, P>* asyncInfo,
                         AsyncStatus status) noexcept = 0;

 protected:
  AsyncOperationWithProgressCompletedHandler() = default;
  ~AsyncOperationWithProgressCompletedHandler() = default;
};

template <class T, class P>
struct IAsyncOperationWithProgress : IInspectable {
  // The progress handler is called on the reporting thread for each report made before the
  // operation ends. It may be set once, before the end (E_ILLEGAL_METHOD_CALL otherwise).
  virtual HRESULT put_Progress(AsyncOperationProgressHandler<T, P>* handler) noexcept = 0;
  virtual HRESULT get_Progress(AsyncOperationProgressHandler<T, P>** handler) noexcept = 0;
  virtual HRESULT put_Completed(
      AsyncOperationWithProgressCompletedHandler<T, P>* handler) noexcept = 0;
  virtual HRESULT get_Completed(
      AsyncOperationWithProgressCompletedHandler<T, P>** handler) noexcept = 0;
  virtual HRESULT GetResults(T* results) noexcept = 0;

 protected:
  IAsyncOperationWithProgress() = default;
  ~IAsyncOperationWithProgress() = default;
};

namespace orvelle {

// Base identifiers of the generic interfaces; instances derive theirs from these.
inline constexpr GUID async_operation_base_iid = {
    0x9FC2B0BB, 0xE446, 0x44E2, {0xAA, 0x61, 0x9C, 0xAB, 0x8F, 0x63, 0x6A, 0xF2}};
inline constexpr GUID async_operation_completed_base_iid = {
    0xFCDCF02C, 0xE5D8, 0x4478, {0x91, 0x5A, 0x4D, 0x90, 0xB7, 0x4B, 0x83, 0xA5}};
inline constexpr GUID async_operation_with_progress_base_iid = {
    0xB5D036D7, 0xE297, 0x498F, {0xBA, 0x60, 0x02, 0x89, 0xE7, 0x6E, 0x23, 0xDD}};
inline constexpr GUID async_operation_progress_base_iid = {
    0x55690902, 0x0AAB, 0x421A, {0x87, 0x78, 0xF8, 0xCE, 0x50, 0x26, 0xD7, 0x58}};
inline constexpr GUID async_operation_with_progress_completed_base_iid = {
    0xE85DF41D, 0x6AA7, 0x46E3, {0xA8, 0xE2, 0xF0, 0x09, 0xD8, 0x40, 0xC6, 0x27}};

template <class T>
struct interface_id<IAsyncOperation<T>> {
  static constexpr GUID value = derive_guid(async_operation_base_iid, {type_guid<T>::value});
};
template <class T>
struct interface_id<AsyncOperationCompletedHandler<T>> {
  static constexpr GUID value =
      derive_guid(async_operation_completed_base_iid, {type_guid<T>::value});
};
template <class T, class P>
struct interface_id<IAsyncOperationWithProgress<T, P>> {
  static constexpr GUID value = derive_guid(async_operation_with_progress_base_iid,
                                            {type_guid<T>::value, type_guid<P>::value});
};
template <class T, class P>
struct interface_id<AsyncOperationProgressHandler<T, P>> {
  static constexpr GUID value =
      derive_guid(async_operation_progress_base_iid, {type_guid<T>::value, type_guid<P>::value});
};
template <class T, class P>
struct interface_id<AsyncOperationWithProgressCompletedHandler<T, P>> {
  static constexpr GUID value = derive_guid(async_operation_with_progress_completed_base_iid,
                                            {type_guid<T>::value, type_guid<P>::value});
};

// What an asynchronous interface produces: `result` is the ABI result type (void for an
// action), `progress` the progress type (void without progress).
template <class Interface>
struct async_traits;

template <>
struct async_traits<IAsyncAction> {
  using result = void;
  using progress = void;
  using completed_handler = AsyncActionCompletedHandler;
};
template <class T>
struct async_traits<IAsyncOperation<T>> {
  using result = T;
  using progress = void;
  using completed_handler = AsyncOperationCompletedHandler<T>;
};
template <class T, class P>
struct async_traits<IAsyncOperationWithProgress<T, P>> {
  using result = T;
  using progress = P;
  using completed_handler = AsyncOperationWithProgressCompletedHandler<T, P>;
  using progress_handler = AsyncOperationProgressHandler<T, P>;
};

template <class Interface, class = void>
struct is_async_interface : std::false_type {};
template <class Interface>
struct is_async_interface<Interface, std::void_t<typename async_traits<Interface>::result>>
    : std::true_type {};

}  // namespace orvelle
