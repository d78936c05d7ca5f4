// The audio client: a capture stream on one device, opened through ActivateAudioInterfaceAsync
// (platform/audio_activation.h), and the client that hands out its packets.
//
// Life of a stream: activate the device, ask for IAudioClient2, read the device's own format
// with GetMixFormat, Initialize with the format wanted (shared mode; with
// AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM the device's data is converted into it), give it an event
// with SetEventHandle (event-driven streams), get the IAudioCaptureClient with GetService, then
// Start. From Start to Stop a reader thread moves the device's periods into the stream's
// buffer, one packet per period, and signals the event once per packet. The consumer takes
// packets in order with GetBuffer and gives each back with ReleaseBuffer. While the buffer is
// full the reader waits: a device that is not paced in real time loses nothing, and a real
// device that overruns meanwhile is recovered and the next packet carries
// AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY.
//
// Both interfaces derive from IUnknown; their methods follow in the slot order written beside
// them. The objects are free-threaded; one thread at a time consumes packets.
#pragma once

#include <cstdint>

#include "orvelle/unknown.h"
#include "platform/wait_handle.h"

// Durations in units of 100 ns.
using REFERENCE_TIME = int64_t;

// A PCM format description with the standard packed 18-byte layout. Blocks handed out by
// GetMixFormat are allocated with CoTaskMemAlloc; cbSize counts bytes that follow the 18.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX keeps its packed layout");

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

enum AUDCLNT_SHAREMODE : int32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Stream flags of Initialize.
constexpr uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr uint32_t AUDCLNT_STREAMFLAGS_RATEADJUST = 0x00100000;
constexpr uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
constexpr uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Packet flags of GetBuffer.
constexpr uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// Results of the audio client.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = 0x08890001;
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = static_cast<HRESULT>(0x8889000A);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = static_cast<HRESULT>(0x8889000E);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = static_cast<HRESULT>(0x88890016);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890011);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890014);

struct IAudioClient2 : IUnknown {
  // {726778CD-F60A-4EDA-82DE-E47610CD78AA}
  static constexpr GUID iid = {
      0x726778CD, 0xF60A, 0x4EDA, {0x82, 0xDE, 0xE4, 0x76, 0x10, 0xCD, 0x78, 0xAA}};

  // Slot 3. Opens the stream in `format`. Only AUDCLNT_SHAREMODE_SHARED is offered
  // (AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED otherwise), with periodicity 0 (E_INVALIDARG
  // otherwise). `streamFlags` may combine the four AUDCLNT_STREAMFLAGS_* above (E_INVALIDARG for
  // others); with AUTOCONVERTPCM the device's data is converted into `format`, without it the
  // device must deliver `format` as it is. `bufferDuration` is how much audio the stream holds
  // for its consumer (raised to at least three device periods; more than 10 s gives
  // AUDCLNT_E_BUFFER_SIZE_ERROR). `format` is integer PCM of 8, 16, 24 or 32 bits or 32-bit
  // float, with nBlockAlign = channels * bits / 8 and nAvgBytesPerSec = rate * nBlockAlign;
  // anything else, or a format the device cannot give, fails with
  // AUDCLNT_E_UNSUPPORTED_FORMAT. `audioSessionGuid` is ignored. Once only
  // (AUDCLNT_E_ALREADY_INITIALIZED).
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, uint32_t streamFlags,
                             REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, const GUID* audioSessionGuid) noexcept = 0;
  // Slot 4. The device's own format, in a CoTaskMemAlloc'd block (at least a WAVEFORMATEX) that
  // the caller frees with CoTaskMemFree.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) noexcept = 0;
  // Slot 5. The device period the stream uses and the shortest one; either pointer may be null.
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                  REFERENCE_TIME* minimumPeriod) noexcept = 0;
  // Slot 6. Starts the reader. AUDCLNT_E_NOT_INITIALIZED before Initialize,
  // AUDCLNT_E_NOT_STOPPED while running, AUDCLNT_E_EVENTHANDLE_NOT_SET for an event-driven
  // stream without its event.
  virtual HRESULT Start() noexcept = 0;
  // Slot 7. Stops the reader and returns once its thread has ended; packets already in the
  // buffer stay there. S_FALSE when the stream was not running.
  virtual HRESULT Stop() noexcept = 0;
  // Slot 8. The event the reader signals once per packet; the caller keeps owning it and must
  // keep it open until Stop has returned. Only for streams initialized with
  // AUDCLNT_STREAMFLAGS_EVENTCALLBACK (AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED otherwise).
  virtual HRESULT SetEventHandle(HANDLE eventHandle) noexcept = 0;
  // Slot 9. A service of the initialized stream: IAudioCaptureClient. E_NOINTERFACE for others.
  virtual HRESULT GetService(const GUID& iid, void** service) noexcept = 0;

 protected:
  IAudioClient2() = default;
  ~IAudioClient2() = default;
};

struct IAudioCaptureClient : IUnknown {
  // {C8ADBD64-E71E-48A0-A4DE-185C395CD317}
  static constexpr GUID iid = {
      0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

  // Slot 3. The oldest packet not yet released: *data points into the stream's buffer and stays
  // valid until ReleaseBuffer; *frames is its length in frames, *flags its
  // AUDCLNT_BUFFERFLAGS_*; *devicePosition the stream position of its first frame and
  // *qpcPosition the monotonic time it was read, in 100 ns (both optional). With no packet
  // waiting: AUDCLNT_S_BUFFER_EMPTY with null and 0. A second GetBuffer before ReleaseBuffer gives
  // AUDCLNT_E_OUT_OF_ORDER.
  virtual HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                            uint64_t* devicePosition, uint64_t* qpcPosition) noexcept = 0;
  // Slot 4. Gives back the packet of the last GetBuffer: `frames` is its whole length, or 0 to
  // keep it for the next GetBuffer (AUDCLNT_E_INVALID_SIZE for other values;
  // AUDCLNT_E_OUT_OF_ORDER without a GetBuffer, unless `frames` is 0).
  virtual HRESULT ReleaseBuffer(uint32_t frames) noexcept = 0;

 protected:
  IAudioCaptureClient() = default;
  ~IAudioCaptureClient() = default;
};
