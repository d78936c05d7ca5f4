// The binary interface of libOrvelleMusicRecognition.so, as an application sees it.
//
// Two runtime classes, reached through activation (orvelle/activation.h):
//
//   "OrvelleMusicRecognition.MelodyRecognizer"  activatable without arguments
//                                               (RoActivateInstance or the factory's
//                                               ActivateInstance); default interface
//                                               __IMelodyRecognizerPublicNonVirtuals.
//   "OrvelleMusicRecognition.MelodyCapturer"    made only by its factory's
//                                               __IMelodyCapturerFactory::CreateInstance with
//                                               the application's IMelodyCaptureSink
//                                               (ActivateInstance gives E_NOTIMPL); default
//                                               interface __IMelodyCapturerPublicNonVirtuals.
//
// Both classes also implement IClosable (Close releases everything; afterwards the default
// interface's methods fail with RO_E_CLOSED; the release of the last reference closes too),
// IWeakReferenceSource and IAgileObject: every method may be called from any thread.
//
// Conventions: every method returns an HRESULT (negative on failure) and never throws. Byte
// arrays cross as a 32-bit byte count and a pointer; an array passed in is only read during the
// call; an array handed out is allocated with CoTaskMemAlloc and freed by the caller with
// CoTaskMemFree (null and 0 for an empty array). Interface slots count from IUnknown's
// QueryInterface (slot 0); IInspectable takes slots 3 to 5, so each interface's first method
// below is slot 6. The identifiers below are fixed and published: they never change.
//
// Needs only the headers of include/orvelle/ (IInspectable, IClosable, GUID, HRESULT).
//
// From C the same interfaces are structs of function pointers (orvelle/unknown.h), the
// statuses CaptureStatus_* constants and the identifiers IID_* constants.
#pragma once

#include "orvelle/closable.h"
#include "orvelle/memory.h"
#include "orvelle/unknown.h"

#ifndef __cplusplus
#include <stdint.h>

#define RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer \
  u"OrvelleMusicRecognition.MelodyRecognizer"
#define RuntimeClass_OrvelleMusicRecognition_MelodyCapturer \
  u"OrvelleMusicRecognition.MelodyCapturer"

typedef int32_t CaptureStatus;
enum {
  CaptureStatus_Ok = 0,
  CaptureStatus_Failed = 1,
  CaptureStatus_WrongState = 2,
  CaptureStatus_NoDevice = 3,
  CaptureStatus_AccessDenied = 4,
};

ORVELLE_C_INTERFACE(__IMelodyRecognizerPublicNonVirtuals);
struct __IMelodyRecognizerPublicNonVirtualsVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(__IMelodyRecognizerPublicNonVirtuals);
  HRESULT (*AddPcmData)
  (__IMelodyRecognizerPublicNonVirtuals* This, uint32_t length, const uint8_t* data);
  HRESULT (*GetFingerprint)
  (__IMelodyRecognizerPublicNonVirtuals* This, int32_t type, uint32_t* length, uint8_t** data);
  HRESULT (*Reset)(__IMelodyRecognizerPublicNonVirtuals* This);
};
ORVELLE_C_INTERFACE(IMelodyCaptureSink);
struct IMelodyCaptureSinkVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(IMelodyCaptureSink);
  HRESULT (*OnAudioData)
  (IMelodyCaptureSink* This, uint32_t length, uint8_t* data, int32_t offset, int32_t count);
};
ORVELLE_C_INTERFACE(__IMelodyCapturerPublicNonVirtuals);
struct __IMelodyCapturerPublicNonVirtualsVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(__IMelodyCapturerPublicNonVirtuals);
  HRESULT (*SetFormat)
  (__IMelodyCapturerPublicNonVirtuals* This, uint16_t channels, uint32_t sampleRate,
   uint16_t bitsPerSample);
  HRESULT (*Start)(__IMelodyCapturerPublicNonVirtuals* This, int32_t* status);
  HRESULT (*Stop)(__IMelodyCapturerPublicNonVirtuals* This, int32_t* status);
};
ORVELLE_C_INTERFACE(__IMelodyCapturerFactory);
struct __IMelodyCapturerFactoryVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(__IMelodyCapturerFactory);
  HRESULT (*CreateInstance)
  (__IMelodyCapturerFactory* This, IMelodyCaptureSink* sink,
   __IMelodyCapturerPublicNonVirtuals** result);
};

static const GUID IID___IMelodyRecognizerPublicNonVirtuals = {
    0x40B91060, 0xAC9F, 0x4256, {0xB5, 0x69, 0xEC, 0x77, 0x15, 0xFC, 0x3C, 0x16}};
static const GUID IID_IMelodyCaptureSink = {
    0x5D7DEE99, 0xC6FB, 0x42CC, {0xB2, 0x55, 0x50, 0xE4, 0xA4, 0xF7, 0x81, 0x65}};
static const GUID IID___IMelodyCapturerPublicNonVirtuals = {
    0x340C86F2, 0x4C60, 0x413C, {0xB0, 0x94, 0x11, 0x7B, 0x79, 0xD0, 0x8C, 0x96}};
static const GUID IID___IMelodyCapturerFactory = {
    0x2251FFB1, 0xC007, 0x4604, {0x98, 0xCE, 0x64, 0x81, 0x94, 0x3F, 0x91, 0x77}};

#else  // C++

#include <cstdint>

// Runtime class names.
inline constexpr const char16_t* RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer =
    u"OrvelleMusicRecognition.MelodyRecognizer";
inline constexpr const char16_t* RuntimeClass_OrvelleMusicRecognition_MelodyCapturer =
    u"OrvelleMusicRecognition.MelodyCapturer";

// The result of MelodyCapturer's Start and Stop, returned as a 32-bit integer.
enum class CaptureStatus : int32_t {
  Ok = 0,
  Failed = 1,        // any other failure: an unsupported format, a device that fails, ...
  WrongState = 2,    // Start while capturing, Stop while not capturing
  NoDevice = 3,      // there is no default capture device
  AccessDenied = 4,  // access to the capture device is refused
};

// ---------------------------------------------------------------------------------------------
// MelodyRecognizer: turns 16-bit PCM (little-endian, mono, 8000 Hz) into audio fingerprints.
//
// Each recognizer holds one recording: AddPcmData appends to it, GetFingerprint builds the
// fingerprint of its first 3, 6, 9, 12 or 15 seconds and ends it, Reset drops it. Recognizers
// are independent of each other. Its methods may be called from any threads, also at the same
// time: the calls on one recognizer take turns (a feed waits while a fingerprint is built, and
// Close waits for a call in progress; calls after Close fail with RO_E_CLOSED).
struct __IMelodyRecognizerPublicNonVirtuals : IInspectable {
  // {40B91060-AC9F-4256-B569-EC7715FC3C16}
  static constexpr GUID iid = {
      0x40B91060, 0xAC9F, 0x4256, {0xB5, 0x69, 0xEC, 0x77, 0x15, 0xFC, 0x3C, 0x16}};

  // Slot 6. Appends `length` bytes of 16-bit little-endian PCM to the recording; a trailing odd
  // byte is ignored, so 0 or 1 byte feeds nothing. `data` may be null only when length is 0
  // (E_INVALIDARG otherwise). The bytes are not checked or converted: they must be mono at
  // 8000 Hz.
  virtual HRESULT AddPcmData(uint32_t length, const uint8_t* data) noexcept = 0;

  // Slot 7. The fingerprint of the first seconds of the recording: type 1 to 5 for 3, 6, 9, 12
  // or 15 seconds. On success *data is a CoTaskMemAlloc'd array of *length bytes (a 4-byte
  // stage code followed by a gzip stream) that the caller frees with CoTaskMemFree, or null and
  // 0 when there is no fingerprint: a type outside 1 to 5, fewer seconds recorded than the type
  // needs, or nothing usable in them (silence). Every successful call ends the recording: the
  // next AddPcmData starts a new one. A failing call (E_OUTOFMEMORY) keeps the recording and
  // leaves null and 0. E_INVALIDARG for a null `length` or `data`.
  virtual HRESULT GetFingerprint(int32_t type, uint32_t* length, uint8_t** data) noexcept = 0;

  // Slot 8. Drops the recording; the next AddPcmData starts a new one.
  virtual HRESULT Reset() noexcept = 0;

 protected:
  ~__IMelodyRecognizerPublicNonVirtuals() = default;
};

// ---------------------------------------------------------------------------------------------
// IMelodyCaptureSink: implemented by the application, receives what a MelodyCapturer records.
struct IMelodyCaptureSink : IInspectable {
  // {5D7DEE99-C6FB-42CC-B255-50E4A4F78165}
  static constexpr GUID iid = {
      0x5D7DEE99, 0xC6FB, 0x42CC, {0xB2, 0x55, 0x50, 0xE4, 0xA4, 0xF7, 0x81, 0x65}};

  // Slot 6. One packet of audio in the capturer's format: `length` bytes at `data`, of which
  // the `count` bytes from `offset` are the packet (the capturer passes offset 0 and count ==
  // length). Called on the capturer's thread, one packet at a time. The bytes are lent for the
  // call only: a sink that keeps them copies them. A failing HRESULT ends the capture (nothing
  // more is delivered until the capturer is stopped and started again).
  virtual HRESULT OnAudioData(uint32_t length, uint8_t* data, int32_t offset,
                              int32_t count) noexcept = 0;

 protected:
  ~IMelodyCaptureSink() = default;
};

// ---------------------------------------------------------------------------------------------
// MelodyCapturer: records from the default audio capture device and hands the PCM, packet by
// packet, to its sink.
struct __IMelodyCapturerPublicNonVirtuals : IInspectable {
  // {340C86F2-4C60-413C-B094-117B79D08C96}
  static constexpr GUID iid = {
      0x340C86F2, 0x4C60, 0x413C, {0xB0, 0x94, 0x11, 0x7B, 0x79, 0xD0, 0x8C, 0x96}};

  // Slot 6. The PCM format of the next Start (default 1 channel, 8000 Hz, 16 bits). Not
  // checked here: a format the device cannot give makes Start report Failed. A capture that is
  // running keeps its format.
  virtual HRESULT SetFormat(uint16_t channels, uint32_t sampleRate,
                            uint16_t bitsPerSample) noexcept = 0;

  // Slot 7. Opens the default capture device and starts delivering packets to the sink on a
  // thread of the capturer. Blocks until the device is open. *status is a CaptureStatus: Ok,
  // WrongState when already capturing, NoDevice, AccessDenied, or Failed; the call itself fails
  // only for errors of the platform (and E_INVALIDARG for a null `status`).
  virtual HRESULT Start(int32_t* status) noexcept = 0;

  // Slot 8. Stops the capture and releases the device: *status is Ok, or WrongState when not
  // capturing.
  virtual HRESULT Stop(int32_t* status) noexcept = 0;

 protected:
  ~__IMelodyCapturerPublicNonVirtuals() = default;
};

// The capturer's factory interface, obtained with RoGetActivationFactory for
// "OrvelleMusicRecognition.MelodyCapturer".
struct __IMelodyCapturerFactory : IInspectable {
  // {2251FFB1-C007-4604-98CE-6481943F9177}
  static constexpr GUID iid = {
      0x2251FFB1, 0xC007, 0x4604, {0x98, 0xCE, 0x64, 0x81, 0x94, 0x3F, 0x91, 0x77}};

  // Slot 6. A new capturer delivering to `sink` (which it keeps a reference to until Close; null
  // is accepted, and then nothing is delivered), in *result.
  virtual HRESULT CreateInstance(IMelodyCaptureSink* sink,
                                 __IMelodyCapturerPublicNonVirtuals** result) noexcept = 0;

 protected:
  ~__IMelodyCapturerFactory() = default;
};

// The same declarations under the library's namespace.
namespace OrvelleMusicRecognition {
using ::__IMelodyCapturerFactory;
using ::__IMelodyCapturerPublicNonVirtuals;
using ::__IMelodyRecognizerPublicNonVirtuals;
using ::CaptureStatus;
using ::IMelodyCaptureSink;
}  // namespace OrvelleMusicRecognition

#endif  // __cplusplus
