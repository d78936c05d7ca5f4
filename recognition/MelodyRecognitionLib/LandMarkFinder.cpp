#include "LandMarkFinder.h"

#include <cassert>
#include <cfloat>
#include <cmath>

#include "findPeak.h"

LandMarkFinder::LandMarkFinder() : params_(FP_Params::acquire()), feature_(boost::extents[0][0]) {}

LandMarkFinder::~LandMarkFinder() = default;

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

  // Crop, and find the loudest element in storage order.
  float* data = feature_.data();
  float peak = spectrum[0][low];
  for (int64_t f = 0; f < nFrames; ++f) {
    const float* in = &spectrum[f][low];
    float* out = data + f * nValidFreqBands;
    for (int64_t j = 0; j < nValidFreqBands; ++j) {
      const float x = in[j];
      out[j] = x;
      peak = x > peak ? x : peak;
    }
  }
  spectrum.resize(boost::extents[0][0]);
  if (static_cast<double>(peak) < DBL_MIN) return false;

  // Log compression with a floor 120 dB below the peak; the sum runs in storage order.
  const size_t count = feature_.num_elements();
  const float floor = static_cast<float>(static_cast<double>(peak) / 1000000.0);
  const float logFloor = static_cast<float>(std::log(static_cast<double>(floor)));
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const float x = data[i];
    const float y = x >= floor ? static_cast<float>(std::log(static_cast<double>(x))) : logFloor;
    data[i] = y;
    sum += y;
  }

  const double mean = sum / static_cast<double>(nFrames) / static_cast<double>(nValidFreqBands);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<float>(data[i] - mean);
  return true;
}

std::vector<FP_Landmark> LandMarkFinder::find(FP_Matrix& spectrum) {
  if (!prepare(spectrum) || feature_.shape()[1] < 2) return {};
  PeakFinder peaks(static_cast<int32_t>(feature_.shape()[1]));
  return peaks.find(feature_);
}
