#include "LandMarkFinder.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "FP_Log.h"
#include "findPeak.h"

namespace {

// The largest of data[0 .. count), count > 0, as a scan in storage order that replaces only on a
// strictly greater value would find it. maxps(x, m) is exactly "x > m ? x : m" per lane, so the
// lanes skip a NaN just as the scan does, and start from data[0] as it does (a NaN there stays).
// Lanes may settle on another of several equal values, which are the same number except for the
// sign of a zero, and a zero maximum means silence either way.
float largest(const float* data, size_t count) {
  float peak = data[0];
  size_t i = 0;
#if defined(__SSE2__)
  if (count >= 8) {
    __m128 a = _mm_set1_ps(peak), b = a;
    for (; i + 8 <= count; i += 8) {
      a = _mm_max_ps(_mm_loadu_ps(data + i), a);
      b = _mm_max_ps(_mm_loadu_ps(data + i + 4), b);
    }
    float lanes[8];
    _mm_storeu_ps(lanes, a);
    _mm_storeu_ps(lanes + 4, b);
    for (const float x : lanes) peak = x > peak ? x : peak;
  }
#endif
  for (; i < count; ++i) peak = data[i] > peak ? data[i] : peak;
  return peak;
}

// data[i] = (float)((double)data[i] - mean).
void subtract(float* data, size_t count, double mean) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128d m = _mm_set1_pd(mean);
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(data + i);
    const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(_mm_cvtps_pd(x), m));
    const __m128 hi = _mm_cvtpd_ps(_mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), m));
    _mm_storeu_ps(data + i, _mm_movelh_ps(lo, hi));
  }
#endif
  for (; i < count; ++i) data[i] = static_cast<float>(data[i] - mean);
}

}  // namespace

LandMarkFinder::LandMarkFinder() : params_(FP_Params::acquire()), feature_(boost::extents[0][0]) {}

LandMarkFinder::~LandMarkFinder() = default;

bool LandMarkFinder::compress(float* data, size_t count, int64_t frames, int64_t bands) {
  const float peak = largest(data, count);
  if (static_cast<double>(peak) < DBL_MIN) return false;

  // Log compression with a floor 120 dB below the peak; the sum runs in storage order.
  const float floor = static_cast<float>(static_cast<double>(peak) / 1000000.0);
  const float logFloor = static_cast<float>(std::log(static_cast<double>(floor)));
  const double sum = FP_Log::table().floored(data, count, floor, logFloor);

  subtract(data, count, sum / static_cast<double>(frames) / static_cast<double>(bands));
  return true;
}

bool LandMarkFinder::prepare(FP_Matrix& spectrum) {
  const int64_t nFrames = static_cast<int64_t>(spectrum.shape()[0]);
  const int64_t nFreqBands = static_cast<int64_t>(spectrum.shape()[1]);
  const int64_t low = params_->lowCutBands;
  const int64_t nValidFreqBands = nFreqBands - (params_->highCutBands + low);
  assert((nFrames == 0 || nValidFreqBands > 0) && "nValidFreqBands > 0");
  if (nValidFreqBands <= 0 || nFrames == 0) {
    spectrum.resize(boost::extents[0][0]);
    feature_.resize(boost::extents[0][0]);
    return false;
  }

  if (feature_.shape()[0] != static_cast<size_t>(nFrames) ||
      feature_.shape()[1] != static_cast<size_t>(nValidFreqBands)) {
    feature_.resize(boost::extents[0][0]);  // nothing to carry over
    feature_.resize(boost::extents[nFrames][nValidFreqBands]);
  }

  float* data = feature_.data();
  for (int64_t f = 0; f < nFrames; ++f) {
    std::memcpy(data + f * nValidFreqBands, &spectrum[f][low],
                sizeof(float) * static_cast<size_t>(nValidFreqBands));
  }
  spectrum.resize(boost::extents[0][0]);
  return compress(data, feature_.num_elements(), nFrames, nValidFreqBands);
}

std::vector<FP_Landmark> LandMarkFinder::find(FP_Matrix& spectrum) {
  if (!prepare(spectrum) || feature_.shape()[1] < 2) return {};
  PeakFinder peaks(static_cast<int32_t>(feature_.shape()[1]));
  return peaks.find(feature_);
}

std::vector<FP_Landmark> LandMarkFinder::findCropped(float* rows, int32_t frames, int32_t bands) {
  if (rows == nullptr || frames <= 0 || bands < 2) return {};
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(bands);
  if (!compress(rows, count, frames, bands)) return {};
  PeakFinder peaks(bands);
  return peaks.find(rows, frames, bands);
}
