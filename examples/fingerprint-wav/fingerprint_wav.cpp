// fingerprint_wav FILE [TYPE]: prints the fingerprint of the first 3, 6, 9, 12 or 15 seconds
// (TYPE 1 to 5, default 5) of a WAV file at 8000 Hz as one line of hex. Several channels are
// averaged into one; other rates are refused (convert first, e.g. sox IN -r 8000 OUT.wav).
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activate.h"
#include "orvelle/com_ptr.h"
#include "orvelle/memory.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: fingerprint_wav FILE [TYPE]\n");
    return 2;
  }
  const int type = argc == 3 ? std::atoi(argv[2]) : 5;

  SF_INFO info{};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "fingerprint_wav: %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  if (info.samplerate != 8000 || info.channels < 1) {
    std::fprintf(stderr, "fingerprint_wav: %s is %d Hz; the recognizer takes 8000 Hz\n", argv[1],
                 info.samplerate);
    sf_close(file);
    return 1;
  }

  try {
    // Activation loads libOrvelleMusicRecognition from beside libOrvellePlatform.
    auto recognizer = orvelle::activate<__IMelodyRecognizerPublicNonVirtuals>(
        RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer);

    // 16-bit little-endian mono PCM, fed in blocks of any size.
    std::vector<short> frames(4096 * static_cast<size_t>(info.channels));
    std::vector<uint8_t> pcm;
    sf_count_t got;
    while ((got = sf_readf_short(file, frames.data(), 4096)) > 0) {
      pcm.clear();
      for (sf_count_t i = 0; i < got; ++i) {
        int sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += frames[i * info.channels + c];
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(sum / info.channels));
        pcm.push_back(static_cast<uint8_t>(sample & 0xFF));
        pcm.push_back(static_cast<uint8_t>(sample >> 8));
      }
      orvelle::check_hresult(recognizer->AddPcmData(static_cast<uint32_t>(pcm.size()), pcm.data()));
    }
    sf_close(file);
    file = nullptr;

    uint32_t length = 0;
    uint8_t* fingerprint = nullptr;
    orvelle::check_hresult(recognizer->GetFingerprint(type, &length, &fingerprint));
    if (length == 0) {
      std::fprintf(stderr, "fingerprint_wav: no fingerprint (too short, or silent)\n");
      return 1;
    }
    for (uint32_t i = 0; i < length; ++i) std::printf("%02x", fingerprint[i]);
    std::printf("\n");
    CoTaskMemFree(fingerprint);  // arrays from the library are the caller's to free
    return 0;
  } catch (const orvelle::hresult_error& e) {
    if (file != nullptr) sf_close(file);
    std::fprintf(stderr, "fingerprint_wav: %s (ORVELLE_DEBUG_OUTPUT=1 shows more)\n", e.what());
    return 1;
  }
}
