#include "platform/alsa_audio_client.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelle/debug_output.h"
#include "orvelle/memory.h"
#include "platform/alsa_error.h"
#include "platform/audio_client.h"
#include "platform/capture_ring.h"
#include "platform/implements.h"

namespace orvelle {

namespace {

constexpr REFERENCE_TIME kUnitsPerSecond = 10'000'000;
constexpr REFERENCE_TIME kDefaultPeriod = 100'000;  // 10 ms
constexpr REFERENCE_TIME kMinimumPeriod = 30'000;   // 3 ms
constexpr REFERENCE_TIME kLongestBuffer = 10 * kUnitsPerSecond;
constexpr unsigned kDeviceBufferMicroseconds = 200'000;  // ALSA's own buffer behind the ring
// Longest a reader waits for the device before it looks at its stop request again; a stop
// also wakes it at once through its eventfd.
constexpr int kPollMilliseconds = 100;
constexpr uint32_t kKnownStreamFlags =
    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_RATEADJUST |
    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

uint64_t monotonic_100ns() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100);
}

// The ALSA sample format of a PCM or float format block, or SND_PCM_FORMAT_UNKNOWN when the
// block describes nothing we can capture.
snd_pcm_format_t alsa_format_of(const WAVEFORMATEX& f) {
  if (f.nChannels == 0 || f.nSamplesPerSec == 0) return SND_PCM_FORMAT_UNKNOWN;
  const uint32_t block = static_cast<uint32_t>(f.nChannels) * (f.wBitsPerSample / 8);
  if (f.wBitsPerSample % 8 != 0 || f.nBlockAlign != block ||
      f.nAvgBytesPerSec != static_cast<uint64_t>(f.nSamplesPerSec) * block)
    return SND_PCM_FORMAT_UNKNOWN;
  if (f.wFormatTag == WAVE_FORMAT_PCM) {
    switch (f.wBitsPerSample) {
      case 8:
        return SND_PCM_FORMAT_U8;
      case 16:
        return SND_PCM_FORMAT_S16_LE;
      case 24:
        return SND_PCM_FORMAT_S24_3LE;
      case 32:
        return SND_PCM_FORMAT_S32_LE;
    }
  } else if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32) {
    return SND_PCM_FORMAT_FLOAT_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

snd_pcm_t* open_capture(const std::string& device) {
  route_alsa_messages();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking: a busy device fails the open instead of holding it, and reads never block
  // the reader past its stop request.
  check_alsa(snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK),
             ("opening capture device " + device).c_str());
  return pcm;
}

// `device` behind ALSA's plug layer, which converts format, channels and rate. The plug is
// defined in a private copy of the configuration, so this works whatever the system's
// configuration defines.
snd_pcm_t* open_converting_capture(const std::string& device) {
  route_alsa_messages();
  std::string text = "pcm.orvelle_autoconvert { type plug slave.pcm \"";
  for (char c : device) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += "\" }\n";
  snd_config_t* top = nullptr;
  check_alsa(snd_config_update_ref(&top), "reading the ALSA configuration");
  snd_config_t* config = nullptr;
  int err = snd_config_copy(&config, top);
  snd_config_unref(top);
  check_alsa(err, "copying the ALSA configuration");
  std::unique_ptr<snd_config_t, int (*)(snd_config_t*)> owned(config, &snd_config_delete);
  snd_input_t* input = nullptr;
  check_alsa(snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())),
             "defining the converting device");
  err = snd_config_load(config, input);
  snd_input_close(input);
  check_alsa(err, "defining the converting device");
  snd_pcm_t* pcm = nullptr;
  check_alsa(snd_pcm_open_lconf(&pcm, "orvelle_autoconvert", SND_PCM_STREAM_CAPTURE,
                                SND_PCM_NONBLOCK, config),
             ("opening capture device " + device + " with conversion").c_str());
  return pcm;
}

// What the device prefers: its channel count and rate nearest to stereo at 48 kHz, in 16-bit
// integer samples when it has them.
WAVEFORMATEX device_format(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  check_alsa(snd_pcm_hw_params_any(pcm, hw), "reading the device's formats");
  unsigned channels = 2, rate = 48000;
  int dir = 0;
  check_alsa(snd_pcm_hw_params_set_channels_near(pcm, hw, &channels), "choosing channels");
  check_alsa(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir), "choosing a rate");
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  const struct {
    snd_pcm_format_t alsa;
    uint16_t tag, bits;
  } preferred[] = {{SND_PCM_FORMAT_S16_LE, WAVE_FORMAT_PCM, 16},
                   {SND_PCM_FORMAT_S32_LE, WAVE_FORMAT_PCM, 32},
                   {SND_PCM_FORMAT_FLOAT_LE, WAVE_FORMAT_IEEE_FLOAT, 32},
                   {SND_PCM_FORMAT_S24_3LE, WAVE_FORMAT_PCM, 24},
                   {SND_PCM_FORMAT_U8, WAVE_FORMAT_PCM, 8}};
  bool found = false;
  for (const auto& p : preferred) {
    if (snd_pcm_hw_params_test_format(pcm, hw, p.alsa) == 0) {
      f.wFormatTag = p.tag;
      f.wBitsPerSample = p.bits;
      found = true;
      break;
    }
  }
  if (!found) throw_hresult(AUDCLNT_E_UNSUPPORTED_FORMAT);
  f.nChannels = static_cast<uint16_t>(channels);
  f.nSamplesPerSec = rate;
  f.nBlockAlign = static_cast<uint16_t>(channels * (f.wBitsPerSample / 8));
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

class AlsaAudioClient;

// The packet side of an initialized stream; keeps its audio client alive.
class AlsaCaptureClient final : public implements<AlsaCaptureClient, IAudioCaptureClient> {
 public:
  explicit AlsaCaptureClient(com_ptr<AlsaAudioClient> client) : client_(std::move(client)) {}

  HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* devicePosition,
                    uint64_t* qpcPosition) noexcept override;
  HRESULT ReleaseBuffer(uint32_t frames) noexcept override;

 private:
  com_ptr<AlsaAudioClient> client_;
};

class AlsaAudioClient final : public implements<AlsaAudioClient, IAudioClient2> {
 public:
  AlsaAudioClient(std::string device, snd_pcm_t* pcm, const WAVEFORMATEX& mix)
      : device_(std::move(device)), pcm_(pcm), mix_(mix) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw_hresult(HRESULT_FROM_WIN32(static_cast<uint32_t>(errno)));
  }

  ~AlsaAudioClient() {
    stop_reader();
    if (pcm_) snd_pcm_close(pcm_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, uint32_t streamFlags,
                     REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                     const WAVEFORMATEX* format, const GUID*) noexcept override try {
    if (!format) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (ring_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!pcm_) return AUDCLNT_E_DEVICE_INVALIDATED;  // a conversion that failed to open
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if ((streamFlags & ~kKnownStreamFlags) != 0 || periodicity != 0 || bufferDuration < 0)
      return E_INVALIDARG;
    if (bufferDuration > kLongestBuffer) return AUDCLNT_E_BUFFER_SIZE_ERROR;
    const WAVEFORMATEX f = *format;
    const snd_pcm_format_t sample = alsa_format_of(f);
    if (sample == SND_PCM_FORMAT_UNKNOWN) return AUDCLNT_E_UNSUPPORTED_FORMAT;

    const bool convert = (streamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (convert) {
      // The device was opened as it is; conversion needs it behind the plug layer.
      snd_pcm_close(std::exchange(pcm_, nullptr));
      pcm_ = open_converting_capture(device_);
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    check_alsa(snd_pcm_hw_params_any(pcm_, hw), "reading the device's formats");
    check_alsa(snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
               "interleaved access");
    check_alsa(snd_pcm_hw_params_set_rate_resample(pcm_, hw, convert ? 1 : 0), "resampling");
    if (snd_pcm_hw_params_set_format(pcm_, hw, sample) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, hw, f.nChannels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm_, hw, f.nSamplesPerSec, 0) < 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(
        1, static_cast<snd_pcm_uframes_t>(f.nSamplesPerSec) * kDefaultPeriod / kUnitsPerSecond);
    int dir = 0;
    check_alsa(snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir), "period size");
    unsigned buffer_time = kDeviceBufferMicroseconds;
    dir = 0;
    check_alsa(snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_time, &dir), "buffer time");
    check_alsa(snd_pcm_hw_params(pcm_, hw), "setting the stream format");
    check_alsa(snd_pcm_hw_params_get_period_size(hw, &period, &dir), "reading the period");
    if (period == 0) period = 1;

    // The ring holds bufferDuration of audio, at least three periods.
    const uint64_t frames = static_cast<uint64_t>(bufferDuration) * f.nSamplesPerSec /
                            static_cast<uint64_t>(kUnitsPerSecond);
    const size_t slots = std::max<uint64_t>(3, (frames + period - 1) / period);
    ring_ = std::make_unique<capture_ring>(slots, static_cast<uint32_t>(period), f.nBlockAlign);
    format_ = f;
    event_driven_ = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) noexcept override {
    if (!format) return E_POINTER;
    *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!*format) return E_OUTOFMEMORY;
    std::memcpy(*format, &mix_, sizeof(WAVEFORMATEX));
    return S_OK;
  }

  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                          REFERENCE_TIME* minimumPeriod) noexcept override {
    if (!defaultPeriod && !minimumPeriod) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (defaultPeriod)
      *defaultPeriod = ring_ ? static_cast<REFERENCE_TIME>(ring_->slot_frames()) * kUnitsPerSecond /
                                   format_.nSamplesPerSec
                             : kDefaultPeriod;
    if (minimumPeriod) *minimumPeriod = kMinimumPeriod;
    return S_OK;
  }

  HRESULT Start() noexcept override try {
    std::lock_guard<std::mutex> lock(m_);
    if (!ring_) return AUDCLNT_E_NOT_INITIALIZED;
    if (reader_.joinable()) return AUDCLNT_E_NOT_STOPPED;
    if (event_driven_ && !event_.load(std::memory_order_acquire))
      return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    // The reader is not running, so this thread may use the device.
    if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED)
      check_alsa(snd_pcm_prepare(pcm_), "preparing the stream");
    check_alsa(snd_pcm_start(pcm_), "starting the stream");
    stopping_.store(false, std::memory_order_relaxed);
    ring_->resume();
    reader_ = std::thread([this] { read_device(); });
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  HRESULT Stop() noexcept override {
    std::lock_guard<std::mutex> lock(m_);
    return stop_reader() ? S_OK : S_FALSE;
  }

  HRESULT SetEventHandle(HANDLE eventHandle) noexcept override {
    if (!eventHandle) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_);
    if (!ring_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!event_driven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    event_.store(eventHandle, std::memory_order_release);
    return S_OK;
  }

  HRESULT GetService(const GUID& iid, void** service) noexcept override try {
    if (!service) return E_POINTER;
    *service = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!ring_) return AUDCLNT_E_NOT_INITIALIZED;
    }
    if (!(iid == guid_of<IAudioCaptureClient>())) return E_NOINTERFACE;
    *service = static_cast<IAudioCaptureClient*>(make<AlsaCaptureClient>(get_strong()).detach());
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  // The consumer side, for AlsaCaptureClient. One consumer at a time.
  HRESULT get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* position,
                     uint64_t* time) noexcept {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    std::lock_guard<std::mutex> lock(consumer_m_);
    if (held_) return AUDCLNT_E_OUT_OF_ORDER;
    capture_ring::packet p;
    if (!ring_->front(&p)) return AUDCLNT_S_BUFFER_EMPTY;
    *data = p.data;
    *frames = p.frames;
    *flags = p.flags;
    if (position) *position = p.position;
    if (time) *time = p.time;
    held_ = true;
    held_frames_ = p.frames;
    return S_OK;
  }

  HRESULT release_buffer(uint32_t frames) noexcept {
    std::lock_guard<std::mutex> lock(consumer_m_);
    if (!held_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    if (frames != 0 && frames != held_frames_) return AUDCLNT_E_INVALID_SIZE;
    held_ = false;
    if (frames == 0) return S_OK;  // kept for the next GetBuffer
    // One signal per packet is the contract; packets that piled up behind this one get theirs
    // again so that a consumer taking one packet per wake-up never falls behind for good.
    if (ring_->pop() > 0) signal();
    return S_OK;
  }

 private:
  void signal() {
    if (HANDLE e = event_.load(std::memory_order_acquire)) SetEvent(e);
  }

  // Ends the reader and waits for its thread; false when none was running. The reader's every
  // wait ends on the stop request, its poll after kPollMilliseconds at the latest.
  bool stop_reader() {
    if (!reader_.joinable()) return false;
    stopping_.store(true, std::memory_order_release);
    ring_->cancel();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wake_fd_, &one, sizeof one);
    reader_.join();
    uint64_t drained;
    [[maybe_unused]] ssize_t r = read(wake_fd_, &drained, sizeof drained);
    return true;
  }

  // Waits until the device may have data, the stop request comes, or kPollMilliseconds pass.
  void wait_for_device() {
    const int n = snd_pcm_poll_descriptors_count(pcm_);
    std::vector<pollfd> fds(static_cast<size_t>(std::max(n, 0)) + 1);
    fds[0] = pollfd{wake_fd_, POLLIN, 0};
    const int got =
        n > 0 ? snd_pcm_poll_descriptors(pcm_, fds.data() + 1, static_cast<unsigned>(n)) : 0;
    if (poll(fds.data(), static_cast<nfds_t>(std::max(got, 0) + 1), kPollMilliseconds) > 0 &&
        got > 0) {
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, static_cast<unsigned>(got), &revents);
    }
  }

  // The reader thread: the only user of the device while the stream runs.
  void read_device() {
    bool discontinuity = false;
    while (!stopping_.load(std::memory_order_acquire)) {
      uint8_t* slot = ring_->acquire();  // waits while the consumer is behind
      if (!slot) break;
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, slot, ring_->slot_frames());
      if (n > 0) {
        const uint32_t flags = discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
        ring_->commit(static_cast<uint32_t>(n), flags, position_, monotonic_100ns());
        position_ += static_cast<uint64_t>(n);
        discontinuity = false;
        signal();
      } else if (n == 0 || n == -EAGAIN) {
        wait_for_device();
      } else if (n == -EPIPE || n == -ESTRPIPE) {
        // Overrun (the device outran the reader) or suspend: audio was lost.
        OutputDebugStringA(n == -EPIPE ? "audio: capture overrun, recovering\n"
                                       : "audio: capture suspended, recovering\n");
        int err =
            n == -EPIPE ? snd_pcm_recover(pcm_, static_cast<int>(n), 1) : snd_pcm_resume(pcm_);
        if (err < 0) err = snd_pcm_prepare(pcm_);
        if (err >= 0) err = snd_pcm_start(pcm_);
        if (err < 0 && err != -EBADFD) {
          check_alsa_quietly(err, "recovering the stream");
          break;
        }
        discontinuity = true;
      } else {
        check_alsa_quietly(static_cast<int>(n), "reading the stream");
        break;  // the device is gone: no more packets
      }
    }
    snd_pcm_drop(pcm_);
  }

  static void check_alsa_quietly(int err, const char* what) {
    try {
      check_alsa(err, what);
    } catch (...) {
      // Logged by check_alsa; the reader ends.
    }
  }

  const std::string device_;
  std::mutex m_;  // the stream state below, and the device while the reader is not running
  snd_pcm_t* pcm_;
  const WAVEFORMATEX mix_;
  WAVEFORMATEX format_{};
  bool event_driven_ = false;
  std::unique_ptr<capture_ring> ring_;  // set once by Initialize
  std::atomic<HANDLE> event_{nullptr};
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  uint64_t position_ = 0;  // the reader's
  std::mutex consumer_m_;
  bool held_ = false;  // a packet is out between GetBuffer and ReleaseBuffer
  uint32_t held_frames_ = 0;
};

HRESULT AlsaCaptureClient::GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                                     uint64_t* devicePosition, uint64_t* qpcPosition) noexcept {
  return client_->get_buffer(data, frames, flags, devicePosition, qpcPosition);
}

HRESULT AlsaCaptureClient::ReleaseBuffer(uint32_t frames) noexcept {
  return client_->release_buffer(frames);
}

}  // namespace

com_ptr<IUnknown> open_alsa_audio_client(const std::string& device) {
  snd_pcm_t* pcm = open_capture(device);
  try {
    const WAVEFORMATEX mix = device_format(pcm);
    com_ptr<AlsaAudioClient> client = make<AlsaAudioClient>(device, pcm, mix);
    return com_ptr<IUnknown>(client->identity());
  } catch (...) {
    snd_pcm_close(pcm);
    throw;
  }
}

}  // namespace orvelle
