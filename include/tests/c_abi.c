// A C program's use of the libraries: only the public headers, interfaces called through their
// vtables, and a capture sink implemented in C.
#include "c_abi.h"

#include <stddef.h>
#include <string.h>

#include "orvelle/OrvelleKel.h"
#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activation.h"
#include "orvelle/closable.h"
#include "orvelle/memory.h"
#include "orvelle/weak_reference.h"
#include "orvelle/winstring.h"

// Drives the libraries from C and exposes what it finds to a C++ caller: two tables of declared
// values, and three functions that exercise a recognizer, an upload task and a capturer. Each
// function gets a factory through factory_of, creates its object, releases the factory at once,
// then chains calls that run only while hr is a success. The first failing HRESULT is what it
// returns. The capturer function also passes in a Sink, whose table of static functions lets the
// library call back into C.
const GUID* const c_abi_iids[] = {
    &IID_IUnknown,
    &IID_IInspectable,
    &IID_IAgileObject,
    &IID_IClosable,
    &IID_IWeakReference,
    &IID_IWeakReferenceSource,
    &IID_IActivationFactory,
    &IID_IKelUploadProgressCallback,
    &IID___IKelFileUploadTaskPublicNonVirtuals,
    &IID_IKelUploadFailureInfo,
    &IID___IKelFileUploadTaskFactory,
    &IID___IKelUploadInputStreamPublicNonVirtuals,
    &IID___IMelodyRecognizerPublicNonVirtuals,
    &IID_IMelodyCaptureSink,
    &IID___IMelodyCapturerPublicNonVirtuals,
    &IID___IMelodyCapturerFactory,
};
// Computed here because the header declares the array without a size, so other files cannot apply
// sizeof to it.
const size_t c_abi_iid_count = sizeof c_abi_iids / sizeof c_abi_iids[0];

// Entries are compared by position, so a new one must go at the same place in the C++ table.
// Static initializers in C must be constant expressions, which the HRESULT_FROM_WIN32 entries
// therefore have to be as well.
const int32_t c_abi_constants[] = {
    S_OK,
    S_FALSE,
    E_NOTIMPL,
    E_NOINTERFACE,
    E_POINTER,
    E_ABORT,
    E_FAIL,
    E_UNEXPECTED,
    E_ILLEGAL_STATE_CHANGE,
    E_ILLEGAL_METHOD_CALL,
    RO_E_CLOSED,
    E_ACCESSDENIED,
    E_OUTOFMEMORY,
    E_INVALIDARG,
    CLASS_E_CLASSNOTAVAILABLE,
    REGDB_E_CLASSNOTREG,
    HRESULT_FROM_WIN32(ERROR_CANCELLED),
    HRESULT_FROM_WIN32(ERROR_SUCCESS),
    (int32_t)ERROR_INVALID_HANDLE,
    (int32_t)ERROR_NOT_ENOUGH_MEMORY,
    (int32_t)ERROR_NOT_SUPPORTED,
    (int32_t)ERROR_INVALID_PARAMETER,
    (int32_t)ERROR_NOT_OWNER,
    KelUploadStatus_RequestNotCreated,
    KelUploadStatus_Success,
    KelUploadStatus_Cancelled,
    KelUploadStatus_InvalidParameter,
    KelUploadStatus_StreamOpenFailed,
    KelUploadStatus_NoUploadHost,
    KelUploadStatus_OffsetQueryFailed,
    KelUploadStatus_PartUploadFailed,
    KelUploadStatus_EmptyFile,
    KelUploadStatus_BadReply,
    KelUploadStatus_RequestFailed,
    CaptureStatus_Ok,
    CaptureStatus_Failed,
    CaptureStatus_WrongState,
    CaptureStatus_NoDevice,
    CaptureStatus_AccessDenied,
    BaseTrust,
    PartialTrust,
    FullTrust,
};
const size_t c_abi_constant_count = sizeof c_abi_constants / sizeof c_abi_constants[0];

// A new HSTRING of a NUL-terminated literal.
static HSTRING string_of(const char16_t* text) {
  // Counts char16_t units up to the terminator: u"token" gives 5.
  uint32_t length = 0;
  while (text[length] != 0) ++length;
  HSTRING string = NULL;
  WindowsCreateString(text, length, &string);
  return string;
}

// The name is needed only during the lookup, so it is deleted whatever the result. On success the
// caller owns the factory reference.
static HRESULT factory_of(const char16_t* class_name, const GUID* iid, void** factory) {
  HSTRING name = string_of(class_name);
  const HRESULT hr = RoGetActivationFactory(name, iid, factory);
  WindowsDeleteString(name);
  return hr;
}

HRESULT c_abi_fingerprint(const uint8_t* pcm, uint32_t length, int32_t type, uint8_t** data,
                          uint32_t* data_length, char16_t name[64]) {
  IActivationFactory* factory = NULL;
  HRESULT hr = factory_of(RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer,
                          &IID_IActivationFactory, (void**)&factory);
  if (FAILED(hr)) return hr;
  IInspectable* instance = NULL;
  hr = factory->lpVtbl->ActivateInstance(factory, &instance);
  // Released before hr is tested, so the failure return below does not leak the factory.
  factory->lpVtbl->Release(factory);
  if (FAILED(hr)) return hr;

  __IMelodyRecognizerPublicNonVirtuals* recognizer = NULL;
  hr = instance->lpVtbl->QueryInterface(instance, &IID___IMelodyRecognizerPublicNonVirtuals,
                                        (void**)&recognizer);
  // QueryInterface gave `recognizer` a reference of its own, so the object outlives this release;
  // if the query failed, this drops the last reference held here.
  instance->lpVtbl->Release(instance);
  if (FAILED(hr)) return hr;

  HSTRING class_name = NULL;
  hr = recognizer->lpVtbl->GetRuntimeClassName(recognizer, &class_name);
  if (SUCCEEDED(hr)) {
    uint32_t n = 0;
    const char16_t* text = WindowsGetStringRawBuffer(class_name, &n);
    // `name` has room for 64 units, one of them the terminator: a name of 70 units is cut to 63
    // and name[63] becomes 0.
    if (n > 63) n = 63;
    memcpy(name, text, n * sizeof(char16_t));
    name[n] = 0;
    WindowsDeleteString(class_name);
  }
  // Blocks of any even size: two unequal parts.
  const uint32_t first = (length / 3) & ~1u;
  // Clearing the lowest bit keeps 16-bit samples whole: for a length of 100, 100 / 3 is 33,
  // `first` is 32, and the second call gets the other 68 bytes.
  if (SUCCEEDED(hr)) hr = recognizer->lpVtbl->AddPcmData(recognizer, first, pcm);
  if (SUCCEEDED(hr)) hr = recognizer->lpVtbl->AddPcmData(recognizer, length - first, pcm + first);
  if (SUCCEEDED(hr)) hr = recognizer->lpVtbl->GetFingerprint(recognizer, type, data_length, data);
  // The fingerprint is a separate block that the caller frees, so it stays valid after the
  // recognizer is released.
  recognizer->lpVtbl->Release(recognizer);
  return hr;
}

HRESULT c_abi_cancelled_upload(const char16_t* path, uint32_t path_length, int32_t* status) {
  __IKelFileUploadTaskFactory* factory = NULL;
  HRESULT hr = factory_of(RuntimeClass_OrvelleKel_KelFileUploadTask,
                          &IID___IKelFileUploadTaskFactory, (void**)&factory);
  if (FAILED(hr)) return hr;
  HSTRING file = NULL;
  WindowsCreateString(path, path_length, &file);
  // The record is passed by value, but its strings still belong to this function, which clears
  // them after CreateInstance whether or not that succeeded.
  KelUploadRecord in = {string_of(u"token"), string_of(u"object"), string_of(u"bucket"), NULL,
                        NULL};
  __IKelFileUploadTaskPublicNonVirtuals* task = NULL;
  hr = factory->lpVtbl->CreateInstance(factory, file, in, NULL, &task);
  factory->lpVtbl->Release(factory);
  WindowsDeleteString(file);
  KelUploadRecordClear(&in);
  if (FAILED(hr)) return hr;

  // Cancelling comes before Upload, so Upload starts on a task already cancelled and reports that
  // through `status`.
  hr = task->lpVtbl->Cancel(task);
  KelUploadRecord out;
  // Zeroed so that the clear below finds null strings even when Cancel failed and Upload was
  // skipped.
  memset(&out, 0, sizeof out);
  if (SUCCEEDED(hr)) hr = task->lpVtbl->Upload(task, &out, status);
  KelUploadRecordClear(&out);
  // A cancel before any step is no failure: the failure interface has nothing to tell.
  IKelUploadFailureInfo* failure = NULL;
  if (SUCCEEDED(hr))
    hr = task->lpVtbl->QueryInterface(task, &IID_IKelUploadFailureInfo, (void**)&failure);
  if (SUCCEEDED(hr)) {
    HSTRING text = NULL;
    // Starting at -1 means a getter that returns success without writing its result is caught by
    // the test against 0 below.
    int32_t http = -1;
    int32_t transport = -1;
    hr = failure->lpVtbl->GetLastFailureText(failure, &text);
    if (SUCCEEDED(hr)) hr = failure->lpVtbl->GetLastHttpStatus(failure, &http);
    if (SUCCEEDED(hr)) hr = failure->lpVtbl->GetLastTransportValue(failure, &transport);
    // A null text is the empty string, so the expected answer is null, 0 and 0; anything else
    // becomes an error the caller can see.
    if (SUCCEEDED(hr) && (text != NULL || http != 0 || transport != 0)) hr = E_UNEXPECTED;
    WindowsDeleteString(text);
    failure->lpVtbl->Release(failure);
  }
  task->lpVtbl->Release(task);
  return hr;
}

// The capture sink, in C: a reference count and the interface table.
typedef struct Sink {
  // Must stay the first member: the library holds a pointer to `iface`, and sink_add_ref and
  // sink_release cast that same address back to Sink.
  IMelodyCaptureSink iface;
  uint32_t refs;  // single-threaded here: the capturer is never started
} Sink;

// All four identifiers get the same pointer, which works because the sink's table begins with the
// IUnknown and IInspectable slots and IAgileObject adds none of its own. Anything else, IClosable
// included, gets null and E_NOINTERFACE.
static HRESULT sink_query(IMelodyCaptureSink* self, const GUID* iid, void** object) {
  if (object == NULL) return E_POINTER;
  if (memcmp(iid, &IID_IUnknown, sizeof(GUID)) == 0 ||
      memcmp(iid, &IID_IInspectable, sizeof(GUID)) == 0 ||
      memcmp(iid, &IID_IAgileObject, sizeof(GUID)) == 0 ||
      memcmp(iid, &IID_IMelodyCaptureSink, sizeof(GUID)) == 0) {
    self->lpVtbl->AddRef(self);
    *object = self;
    return S_OK;
  }
  *object = NULL;
  return E_NOINTERFACE;
}
static uint32_t sink_add_ref(IMelodyCaptureSink* self) {
  return ++((Sink*)self)->refs;
}
// Reaching zero frees nothing, so the count is purely a record of who still holds the sink.
static uint32_t sink_release(IMelodyCaptureSink* self) {
  return --((Sink*)self)->refs;  // the sink lives on the caller's stack
}
// The array comes from CoTaskMemAlloc because the receiver frees it with CoTaskMemFree. `count` is
// left unwritten if the allocation fails.
static HRESULT sink_iids(IMelodyCaptureSink* self, uint32_t* count, GUID** iids) {
  (void)self;
  *iids = (GUID*)CoTaskMemAlloc(sizeof(GUID));
  if (*iids == NULL) return E_OUTOFMEMORY;
  **iids = IID_IMelodyCaptureSink;
  *count = 1;
  return S_OK;
}
static HRESULT sink_class_name(IMelodyCaptureSink* self, HSTRING* name) {
  (void)self;
  *name = NULL;
  return S_OK;
}
static HRESULT sink_trust(IMelodyCaptureSink* self, TrustLevel* level) {
  (void)self;
  *level = BaseTrust;
  return S_OK;
}
static HRESULT sink_audio(IMelodyCaptureSink* self, uint32_t length, uint8_t* data, int32_t offset,
                          int32_t count) {
  (void)self, (void)length, (void)data, (void)offset, (void)count;
  return S_OK;
}
// The order is the vtable layout: three IUnknown slots, three IInspectable slots, then the sink's
// own method. Calls go by slot, so swapping entries of the same type would compile and reach the
// wrong function.
static const IMelodyCaptureSinkVtbl sink_table = {
    sink_query, sink_add_ref, sink_release, sink_iids, sink_class_name, sink_trust, sink_audio,
};

HRESULT c_abi_capturer_sink(uint32_t* refs_open, uint32_t* refs_closed) {
  // The count starts at 1 for this function's own reference. The sink lives in this stack frame,
  // so the capturer must have let go of it by the time the function returns.
  Sink sink = {{&sink_table}, 1};
  __IMelodyCapturerFactory* factory = NULL;
  HRESULT hr = factory_of(RuntimeClass_OrvelleMusicRecognition_MelodyCapturer,
                          &IID___IMelodyCapturerFactory, (void**)&factory);
  if (FAILED(hr)) return hr;
  __IMelodyCapturerPublicNonVirtuals* capturer = NULL;
  hr = factory->lpVtbl->CreateInstance(factory, &sink.iface, &capturer);
  factory->lpVtbl->Release(factory);
  if (FAILED(hr)) return hr;
  hr = capturer->lpVtbl->SetFormat(capturer, 1, 8000, 16);
  *refs_open = sink.refs;

  IClosable* closable = NULL;
  if (SUCCEEDED(hr)) {
    hr = capturer->lpVtbl->QueryInterface(capturer, &IID_IClosable, (void**)&closable);
  }
  if (SUCCEEDED(hr)) {
    // Close is called while `capturer` is still referenced, and the count is read before the final
    // Release, so a drop in `refs_closed` comes from Close and not from the capturer's
    // destruction.
    hr = closable->lpVtbl->Close(closable);
    closable->lpVtbl->Release(closable);
  }
  *refs_closed = sink.refs;
  capturer->lpVtbl->Release(capturer);
  return hr;
}
