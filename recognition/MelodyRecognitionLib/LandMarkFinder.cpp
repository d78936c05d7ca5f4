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

  feature_.resize(boost::extents[nFrames][nValidFreqBands]);
  for (int64_t f = 0; f < nFrames; ++f) {
    const float* in = &spectrum[f][low];
    float* out = &feature_[f][0];
    for (int64_t j = 0; j < nValidFreqBands; ++j) out[j] = in[j];
  }
  spectrum.resize(boost::extents[0][0]);

  float* data = feature_.data();
  const size_t count = feature_.num_elements();
  float peak = data[0];
  for (size_t i = 1; i < count; ++i) {
    if (data[i] > peak) peak = data[i];
  }
  if (static_cast<double>(peak) < DBL_MIN) return false;

  const float floor = static_cast<float>(static_cast<double>(peak) / 1000000.0);
  const float logFloor = static_cast<float>(std::log(static_cast<double>(floor)));
  for (size_t i = 0; i < count; ++i) {
    const float x = data[i];
    data[i] = x >= floor ? static_cast<float>(std::log(static_cast<double>(x))) : logFloor;
  }

  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += data[i];
  const double mean = sum / static_cast<double>(nFrames) / static_cast<double>(nValidFreqBands);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<float>(data[i] - mean);
  return true;
}

std::vector<FP_Landmark> LandMarkFinder::find(FP_Matrix& spectrum) {
  if (!prepare(spectrum) || feature_.shape()[1] < 2) return {};
  PeakFinder peaks(static_cast<int32_t>(feature_.shape()[1]));
  return peaks.find(feature_);
}
