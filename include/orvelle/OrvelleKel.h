// The binary interface of libOrvelleKel.so, as an application sees it.
//
// One activatable runtime class:
//
//   "OrvelleKel.KelFileUploadTask"    made only by its factory's
//                                     __IKelFileUploadTaskFactory::CreateInstance (the factory
//                                     is obtained with RoGetActivationFactory for the class
//                                     name; ActivateInstance gives E_NOTIMPL); default
//                                     interface __IKelFileUploadTaskPublicNonVirtuals.
//
// and one class the library makes for itself and never hands to the application:
//
//   "OrvelleKel.KelUploadInputStream" the request body of a part upload as an IInputStream;
//                                     default interface __IKelUploadInputStreamPublicNonVirtuals
//                                     (no activation factory).
//
// KelFileUploadTask also implements IKelUploadFailureInfo (what the last Upload failed on),
// IClosable (Close releases everything; afterwards Upload and Cancel fail with RO_E_CLOSED; the
// release of the last reference closes too),
// IWeakReferenceSource and IAgileObject: every method may be called from any thread.
//
// Conventions: every method returns an HRESULT (negative on failure) and never throws. A method
// that gives back a value takes it as its last out-parameter. Interface slots count from
// IUnknown's QueryInterface (slot 0); IInspectable takes slots 3 to 5, so each interface's first
// method below is slot 6. The identifiers below are fixed and published: they never change.
//
// Strings are HSTRING (orvelle/winstring.h; null is the empty string). KelUploadRecord crosses
// by value: a record passed in (CreateInstance, OnProgress) stays owned by the caller and is
// only read during the call; a record handed out (Upload) holds new strings that the receiver
// releases, for example with KelUploadRecordClear.
//
// Needs only the headers of include/orvelle/ and libOrvellePlatform.so.
//
// From C the same interfaces are structs of function pointers (orvelle/unknown.h), the
// statuses KelUploadStatus_* constants and the identifiers IID_* constants.
#pragma once

#include "orvelle/closable.h"
#include "orvelle/unknown.h"
#include "orvelle/winstring.h"

#ifndef __cplusplus
#include <stddef.h>
#include <stdint.h>

#define RuntimeClass_OrvelleKel_KelFileUploadTask u"OrvelleKel.KelFileUploadTask"
#define RuntimeClass_OrvelleKel_KelUploadInputStream u"OrvelleKel.KelUploadInputStream"

typedef struct KelUploadRecord {
  HSTRING Token;
  HSTRING ObjectName;
  HSTRING BucketName;
  HSTRING Context;
  HSTRING Extra;
} KelUploadRecord;

static inline void KelUploadRecordClear(KelUploadRecord* record) {
  if (record == NULL) return;
  HSTRING* fields[] = {&record->Token, &record->ObjectName, &record->BucketName, &record->Context,
                       &record->Extra};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    WindowsDeleteString(*fields[i]);
    *fields[i] = NULL;
  }
}

typedef int32_t KelUploadStatus;
enum {
  KelUploadStatus_RequestNotCreated = -1,
  KelUploadStatus_Success = 0,
  KelUploadStatus_Cancelled = 1,
  KelUploadStatus_InvalidParameter = 2,
  KelUploadStatus_StreamOpenFailed = 4,
  KelUploadStatus_NoUploadHost = 6,
  KelUploadStatus_OffsetQueryFailed = 7,
  KelUploadStatus_PartUploadFailed = 8,
  KelUploadStatus_EmptyFile = 9,
  KelUploadStatus_BadReply = 10,
  KelUploadStatus_RequestFailed = 11,
};

static inline const char* KelUploadStatusName(int32_t status) {
  switch (status) {
    case KelUploadStatus_RequestNotCreated:
      return "request-not-created";
    case KelUploadStatus_Success:
      return "success";
    case KelUploadStatus_Cancelled:
      return "cancelled";
    case KelUploadStatus_InvalidParameter:
      return "invalid-parameter";
    case KelUploadStatus_StreamOpenFailed:
      return "stream-open-failed";
    case KelUploadStatus_NoUploadHost:
      return "no-upload-host";
    case KelUploadStatus_OffsetQueryFailed:
      return "offset-query-failed";
    case KelUploadStatus_PartUploadFailed:
      return "part-upload-failed";
    case KelUploadStatus_EmptyFile:
      return "empty-file";
    case KelUploadStatus_BadReply:
      return "bad-reply";
    case KelUploadStatus_RequestFailed:
      return "request-failed";
  }
  return "unknown";
}

ORVELLE_C_INTERFACE(IKelUploadProgressCallback);
struct IKelUploadProgressCallbackVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(IKelUploadProgressCallback);
  HRESULT (*OnProgress)
  (IKelUploadProgressCallback* This, int64_t progress, KelUploadRecord record, int32_t* result);
};
ORVELLE_C_INTERFACE(__IKelFileUploadTaskPublicNonVirtuals);
struct __IKelFileUploadTaskPublicNonVirtualsVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(__IKelFileUploadTaskPublicNonVirtuals);
  HRESULT (*Upload)
  (__IKelFileUploadTaskPublicNonVirtuals* This, KelUploadRecord* result, int32_t* status);
  HRESULT (*Cancel)(__IKelFileUploadTaskPublicNonVirtuals* This);
};
ORVELLE_C_INTERFACE(IKelUploadFailureInfo);
struct IKelUploadFailureInfoVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(IKelUploadFailureInfo);
  HRESULT (*GetLastFailureText)(IKelUploadFailureInfo* This, HSTRING* text);
  HRESULT (*GetLastHttpStatus)(IKelUploadFailureInfo* This, int32_t* status);
  HRESULT (*GetLastTransportValue)(IKelUploadFailureInfo* This, int32_t* value);
};
ORVELLE_C_INTERFACE(__IKelFileUploadTaskFactory);
struct __IKelFileUploadTaskFactoryVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(__IKelFileUploadTaskFactory);
  HRESULT (*CreateInstance)
  (__IKelFileUploadTaskFactory* This, HSTRING path, KelUploadRecord record,
   IKelUploadProgressCallback* callback, __IKelFileUploadTaskPublicNonVirtuals** result);
};
ORVELLE_C_INTERFACE(__IKelUploadInputStreamPublicNonVirtuals);
struct __IKelUploadInputStreamPublicNonVirtualsVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(__IKelUploadInputStreamPublicNonVirtuals);
};

static const GUID IID_IKelUploadProgressCallback = {
    0x0BCA240A, 0xA602, 0x4B3D, {0xA5, 0xAE, 0xC3, 0xC2, 0xF3, 0xAC, 0x25, 0x2B}};
static const GUID IID___IKelFileUploadTaskPublicNonVirtuals = {
    0x631FC5BF, 0x0431, 0x4DB3, {0x94, 0x77, 0x28, 0x26, 0xE7, 0x68, 0xDF, 0x7C}};
static const GUID IID_IKelUploadFailureInfo = {
    0x5FECC848, 0xBAE3, 0x4D19, {0xBB, 0x27, 0x2E, 0x2F, 0x83, 0x71, 0xBE, 0x34}};
static const GUID IID___IKelFileUploadTaskFactory = {
    0x1621DE5A, 0xAB0B, 0x4D09, {0xA1, 0x65, 0x69, 0x5F, 0xC5, 0x4D, 0xAD, 0x53}};
static const GUID IID___IKelUploadInputStreamPublicNonVirtuals = {
    0xEFD81A47, 0x1EBC, 0x41A5, {0x89, 0x53, 0xA0, 0x98, 0x67, 0x1C, 0x0E, 0x60}};

#else  // C++

#include <cstdint>

// Runtime class names.
inline constexpr const char16_t* RuntimeClass_OrvelleKel_KelFileUploadTask =
    u"OrvelleKel.KelFileUploadTask";
inline constexpr const char16_t* RuntimeClass_OrvelleKel_KelUploadInputStream =
    u"OrvelleKel.KelUploadInputStream";

// The five texts of one upload, in this order (the order is part of the binary interface).
//
//   Token       the upload token; required (an empty one makes Upload return InvalidParameter)
//   ObjectName  the object's name in the bucket
//   BucketName  the bucket's name
//   Context     the upload context of an earlier, interrupted upload of the same file, to
//               resume it; empty for a new upload. Upload and OnProgress hand back the context
//               reached, which the application keeps to resume later.
//   Extra       any text; kept with the upload and read by nothing
//
// Texts travel to the storage service as UTF-8. Upload and OnProgress fill only Context; the
// other four fields are empty there.
struct KelUploadRecord {
  HSTRING Token;
  HSTRING ObjectName;
  HSTRING BucketName;
  HSTRING Context;
  HSTRING Extra;
};

// Releases the five strings of a record handed out by Upload and leaves them null.
inline void KelUploadRecordClear(KelUploadRecord* record) noexcept {
  if (record == nullptr) return;
  HSTRING* fields[] = {&record->Token, &record->ObjectName, &record->BucketName, &record->Context,
                       &record->Extra};
  for (HSTRING* field : fields) {
    WindowsDeleteString(*field);
    *field = nullptr;
  }
}

// The status returned by Upload.
enum class KelUploadStatus : int32_t {
  RequestNotCreated = -1,  // no request could be made, or the host lookup was cancelled; also
                           // an object whose upload could not be set up
  Success = 0,             // the file is completely uploaded
  Cancelled = 1,           // stopped by Cancel or by a negative OnProgress
  InvalidParameter = 2,    // a required value is missing: token, or the file's name or
                           // extension (the path's part after its last "/" and last ".")
  StreamOpenFailed = 4,    // the file did not open (missing, unreadable)
  NoUploadHost = 6,        // no load-balancing endpoint gave upload hosts
  OffsetQueryFailed = 7,   // no upload host answered the offset query of a resumed upload
  PartUploadFailed = 8,    // a part failed to upload (also a transport failure of the host
                           // lookup)
  EmptyFile = 9,           // the file is empty
  BadReply = 10,           // a reply of the service was not what the protocol expects
  RequestFailed = 11,      // a part request failed without a response
};

// A short, stable, one-word name of a status ("success", "part-upload-failed", ...), for
// printing; "unknown" for a value that is none of the above.
inline constexpr const char* KelUploadStatusName(int32_t status) noexcept {
  switch (static_cast<KelUploadStatus>(status)) {
    case KelUploadStatus::RequestNotCreated:
      return "request-not-created";
    case KelUploadStatus::Success:
      return "success";
    case KelUploadStatus::Cancelled:
      return "cancelled";
    case KelUploadStatus::InvalidParameter:
      return "invalid-parameter";
    case KelUploadStatus::StreamOpenFailed:
      return "stream-open-failed";
    case KelUploadStatus::NoUploadHost:
      return "no-upload-host";
    case KelUploadStatus::OffsetQueryFailed:
      return "offset-query-failed";
    case KelUploadStatus::PartUploadFailed:
      return "part-upload-failed";
    case KelUploadStatus::EmptyFile:
      return "empty-file";
    case KelUploadStatus::BadReply:
      return "bad-reply";
    case KelUploadStatus::RequestFailed:
      return "request-failed";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// IKelUploadProgressCallback: implemented by the application, told how far an upload got.
struct IKelUploadProgressCallback : IInspectable {
  // {0BCA240A-A602-4B3D-A5AE-C3C2F3AC252B}
  static constexpr GUID iid = {
      0x0BCA240A, 0xA602, 0x4B3D, {0xA5, 0xAE, 0xC3, 0xC2, 0xF3, 0xAC, 0x25, 0x2B}};

  // Slot 6. Called on the thread that runs Upload, before each part with the share of the file
  // the service holds in thousandths (0 to 1000), and once more with 1000 at the end. `record`
  // has every field empty except Context: the upload context once a part of this Upload run has
  // been accepted (empty before that). Store a negative value in *result to stop the upload
  // (Upload then returns Cancelled); the value stored by the final call is ignored. A failing
  // HRESULT ends Upload with that HRESULT.
  virtual HRESULT OnProgress(int64_t progress, KelUploadRecord record,
                             int32_t* result) noexcept = 0;

 protected:
  ~IKelUploadProgressCallback() = default;
};

// ---------------------------------------------------------------------------------------------
// KelFileUploadTask: one resumable upload of one local file into one object of a bucket.
struct __IKelFileUploadTaskPublicNonVirtuals : IInspectable {
  // {631FC5BF-0431-4DB3-9477-2826E768DF7C}
  static constexpr GUID iid = {
      0x631FC5BF, 0x0431, 0x4DB3, {0x94, 0x77, 0x28, 0x26, 0xE7, 0x68, 0xDF, 0x7C}};

  // Slot 6. Runs the whole upload on the calling thread (which it blocks until the upload ends)
  // and stores a KelUploadStatus in *status. *result is overwritten (not released) with a record
  // whose only non-empty field may be Context, the upload context reached, which resumes the
  // upload later with a new object. Upload may run again on the same object, one call at a
  // time: it continues where the last run stopped. After Cancel every later Upload returns
  // Cancelled. Close from another thread cancels a running Upload and waits for it to return.
  // A failing HRESULT leaves *result empty and *status unchanged: E_POINTER for a null pointer,
  // RO_E_CLOSED, E_ILLEGAL_METHOD_CALL while another Upload of the object runs, E_INVALIDARG
  // for a token that cannot travel as a header, the callback's own failure, or one of the
  // platform.
  virtual HRESULT Upload(KelUploadRecord* result, int32_t* status) noexcept = 0;

  // Slot 7. Asks a running Upload, from any other thread, to stop soon; returns at once. The
  // request is never withdrawn.
  virtual HRESULT Cancel() noexcept = 0;

 protected:
  ~__IKelFileUploadTaskPublicNonVirtuals() = default;
};

// What the last Upload of a KelFileUploadTask failed on, for the application to show or log.
// Reached with QueryInterface on the task object (also made by CreateInstance). Callable from
// any thread; while an Upload runs it describes the Upload before it. A text never holds the
// upload token. After Close every method fails with RO_E_CLOSED.
struct IKelUploadFailureInfo : IInspectable {
  // {5FECC848-BAE3-4D19-BB27-2E2F8371BE34}
  static constexpr GUID iid = {
      0x5FECC848, 0xBAE3, 0x4D19, {0xBB, 0x27, 0x2E, 0x2F, 0x83, 0x71, 0xBE, 0x34}};

  // Slot 6. *text: a new string (the caller releases it) saying what failed, in English, e.g.
  //   "part upload failed: status 403 on http://h/0 (transport 0): missing or wrong x-kel-token"
  // with the step, the HTTP status, the host, the transport value and, for a 4xx reply, the
  // reason the service gave. Null (the empty string) when the last Upload succeeded, when it
  // was stopped between two steps, or when none has run. E_POINTER for a null `text`.
  virtual HRESULT GetLastFailureText(HSTRING* text) noexcept = 0;

  // Slot 7. *status: the HTTP status of the exchange the last Upload failed on; 0 when no
  // response came, or when the failure was no exchange's (a bad parameter, a file that does
  // not open, an empty file) or there was none.
  virtual HRESULT GetLastHttpStatus(int32_t* status) noexcept = 0;

  // Slot 8. *value: the transport's value for that exchange: 0 an exchange completed (its
  // status tells how), -1 cancelled, -2 the transport could not set itself up, -3 no response
  // (connection failure, time-out, lost reply); 0 as well when there was no such exchange.
  virtual HRESULT GetLastTransportValue(int32_t* value) noexcept = 0;

 protected:
  ~IKelUploadFailureInfo() = default;
};

// The factory interface of "OrvelleKel.KelFileUploadTask".
struct __IKelFileUploadTaskFactory : IInspectable {
  // {1621DE5A-AB0B-4D09-A165-695FC54DAD53}
  static constexpr GUID iid = {
      0x1621DE5A, 0xAB0B, 0x4D09, {0xA1, 0x65, 0x69, 0x5F, 0xC5, 0x4D, 0xAD, 0x53}};

  // Slot 6. A new upload of the file at `path` (a full local path; "/" separates folders) with
  // the texts of `record` (read during the call), in *result. `callback` may be null; otherwise
  // the object keeps a reference to it until Close. Nothing is opened or sent before Upload.
  // E_POINTER for a null `result`; E_INVALIDARG for a text holding an unpaired surrogate.
  virtual HRESULT CreateInstance(HSTRING path, KelUploadRecord record,
                                 IKelUploadProgressCallback* callback,
                                 __IKelFileUploadTaskPublicNonVirtuals** result) noexcept = 0;

 protected:
  ~__IKelFileUploadTaskFactory() = default;
};

// ---------------------------------------------------------------------------------------------
// KelUploadInputStream's default interface: no methods of its own (the stream is read through
// IInputStream).
struct __IKelUploadInputStreamPublicNonVirtuals : IInspectable {
  // {EFD81A47-1EBC-41A5-8953-A098671C0E60}
  static constexpr GUID iid = {
      0xEFD81A47, 0x1EBC, 0x41A5, {0x89, 0x53, 0xA0, 0x98, 0x67, 0x1C, 0x0E, 0x60}};

 protected:
  ~__IKelUploadInputStreamPublicNonVirtuals() = default;
};

// The same declarations under the library's namespace.
namespace OrvelleKel {
using ::__IKelFileUploadTaskFactory;
using ::__IKelFileUploadTaskPublicNonVirtuals;
using ::__IKelUploadInputStreamPublicNonVirtuals;
using ::IKelUploadFailureInfo;
using ::IKelUploadProgressCallback;
using ::KelUploadRecord;
using ::KelUploadStatus;
}  // namespace OrvelleKel

#endif  // __cplusplus
