#pragma once

#include <cstdint>
#include <memory>

// The fingerprint engine's constants. One record exists per process while any engine (or any
// other holder) needs it: the first acquire() creates it, and it goes away when the last
// shared_ptr returned by acquire() is dropped. Its values never change.
//
// Thread safety: acquire() may be called from any thread; the record itself is immutable.
struct FP_Params {
  int32_t sampleRate = 8000;     // samples per second of the PCM fed to the engine
  int32_t fftSize = 1024;        // frame length in samples, FFT length
  int32_t overlap = 512;         // samples shared by consecutive frames (hop = 512)
  int32_t lowCutBands = 40;      // FFT bins dropped at the low end before landmark search
  int32_t highCutBands = 70;     // FFT bins dropped at the high end
  double freqSigma = 20.0;       // width in bins of the frequency Gaussian of peak picking
  double timeSigma = 36.0;       // width in frames of the time Gaussian of peak picking
  int32_t maxPeaksPerFrame = 5;  // most landmarks accepted in one frame

  // Returns the process-wide record, creating it when no holder is left. Never null.
  static std::shared_ptr<const FP_Params> acquire();
};
