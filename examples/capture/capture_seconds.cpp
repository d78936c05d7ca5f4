// capture_seconds SECONDS OUTPUT: records SECONDS (1 to 60) seconds of 8000 Hz mono 16-bit
// audio from the default capture device through the capturer and writes the raw samples
// (little-endian) to OUTPUT. Exit 0 when all of them arrived, 1 otherwise.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activate.h"
#include "orvelle/app_implements.h"

namespace {

// The application's sink. The capturer calls OnAudioData on its own thread, one packet at a
// time; the bytes are lent for the call, so the sink copies what it keeps.
class Recording final : public orvelle::app_implements<Recording, IMelodyCaptureSink> {
 public:
  explicit Recording(size_t wanted) : wanted_(wanted) {}

  HRESULT OnAudioData(uint32_t length, uint8_t* data, int32_t offset,
                      int32_t count) noexcept override {
    if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) + count > length) {
      return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t take = std::min(static_cast<size_t>(count), wanted_ - bytes_.size());
    bytes_.insert(bytes_.end(), data + offset, data + offset + take);
    if (bytes_.size() == wanted_) full_.notify_all();
    return S_OK;
  }

  // Waits until the recording is complete or `timeout` passed; the bytes recorded so far.
  std::vector<uint8_t> wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    full_.wait_for(hold, timeout, [&] { return bytes_.size() == wanted_; });
    return bytes_;
  }

 private:
  const size_t wanted_;
  std::mutex mutex_;
  std::condition_variable full_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc == 3 ? std::atoi(argv[1]) : 0;
  if (seconds < 1 || seconds > 60) {
    std::fprintf(stderr, "usage: capture_seconds SECONDS OUTPUT\n");
    return 2;
  }
  try {
    constexpr uint32_t kRate = 8000;
    auto sink = orvelle::make_app_object<Recording>(size_t{kRate} * 2 * seconds);
    auto factory = orvelle::get_activation_factory<__IMelodyCapturerFactory>(
        RuntimeClass_OrvelleMusicRecognition_MelodyCapturer);
    orvelle::com_ptr<__IMelodyCapturerPublicNonVirtuals> capturer;
    orvelle::check_hresult(factory->CreateInstance(sink.get(), capturer.put()));
    orvelle::check_hresult(capturer->SetFormat(1, kRate, 16));

    int32_t status = 0;
    orvelle::check_hresult(capturer->Start(&status));
    if (status != static_cast<int32_t>(CaptureStatus::Ok)) {
      std::fprintf(stderr, "capture_seconds: the capture does not start (status %d)\n", status);
      return 1;
    }
    // A real device delivers in real time; allow it a few seconds more.
    const std::vector<uint8_t> recorded = sink->wait(std::chrono::seconds(seconds + 5));
    orvelle::check_hresult(capturer->Stop(&status));  // returns once the sink is left alone
    capturer.as<IClosable>()->Close();

    std::FILE* out = std::fopen(argv[2], "wb");
    const bool written =
        out != nullptr && std::fwrite(recorded.data(), 1, recorded.size(), out) == recorded.size();
    if (out != nullptr && std::fclose(out) != 0) return 1;
    if (!written) {
      std::fprintf(stderr, "capture_seconds: cannot write %s\n", argv[2]);
      return 1;
    }
    std::printf("%zu bytes\n", recorded.size());
    return recorded.size() == size_t{kRate} * 2 * seconds ? 0 : 1;
  } catch (const orvelle::hresult_error& e) {
    std::fprintf(stderr, "capture_seconds: %s (ORVELLE_DEBUG_OUTPUT=1 shows more)\n", e.what());
    return 1;
  }
}
