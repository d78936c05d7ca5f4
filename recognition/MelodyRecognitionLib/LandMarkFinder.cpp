/*
 * Crops a spectrum to its valid bands, compresses it to logarithms, removes the mean and passes
 * the result to PeakFinder. find() does this through prepare(), which copies the crop into
 * feature_, while findCropped() works directly in the caller's rows. Both share compress(), and a
 * false result from it ends the search with no landmarks.
 */
#include "LandMarkFinder.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "FP_Kernels.h"
#include "FP_Log.h"
#include "findPeak.h"

LandMarkFinder::LandMarkFinder() : params_(FP_Params::acquire()), feature_(boost::extents[0][0]) {}

LandMarkFinder::~LandMarkFinder() = default;

bool LandMarkFinder::compress(float* data, size_t count, int64_t frames, int64_t bands) {
  const FP_Kernels& kernels = FP_Kernels::best();
  const float peak = kernels.largest(data, count);
  // An all-zero matrix stops here, before the logarithm of a zero floor is taken.
  if (static_cast<double>(peak) < DBL_MIN) return false;

  // Log compression with a floor 120 dB below the peak; the sum runs in storage order.
  const float floor = static_cast<float>(static_cast<double>(peak) / 1000000.0);
  // Natural logarithm: a peak of 1000 gives a floor of 0.001 and a logFloor of about -6.9.
  const float logFloor = static_cast<float>(std::log(static_cast<double>(floor)));
  const double sum = FP_Log::table().floored(data, count, floor, logFloor);

  // Two divisions round twice, so dividing once by the product could change the last bits of the
  // mean.
  kernels.subtractMean(data, count, sum / static_cast<double>(frames) / static_cast<double>(bands));
  return true;
}

bool LandMarkFinder::prepare(FP_Matrix& spectrum) {
  const int64_t nFrames = static_cast<int64_t>(spectrum.shape()[0]);
  const int64_t nFreqBands = static_cast<int64_t>(spectrum.shape()[1]);
  const int64_t low = params_->lowCutBands;
  // With 513 bins, 40 cut below and 70 above, 403 bands remain.
  const int64_t nValidFreqBands = nFreqBands - (params_->highCutBands + low);
  assert((nFrames == 0 || nValidFreqBands > 0) && "nValidFreqBands > 0");
  if (nValidFreqBands <= 0 || nFrames == 0) {
    spectrum.resize(boost::extents[0][0]);
    // Cleared as well, so that feature() does not show an earlier shift.
    feature_.resize(boost::extents[0][0]);
    return false;
  }

  // Shifts of equal shape reuse the storage.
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
  // Released only after the rows are copied, and before the compression, which no longer needs it.
  spectrum.resize(boost::extents[0][0]);
  return compress(data, feature_.num_elements(), nFrames, nValidFreqBands);
}

std::vector<FP_Landmark> LandMarkFinder::find(FP_Matrix& spectrum) {
  // PeakFinder throws for fewer than 2 bands, so a single band returns empty here.
  if (!prepare(spectrum) || feature_.shape()[1] < 2) return {};
  PeakFinder peaks(static_cast<int32_t>(feature_.shape()[1]));
  return peaks.find(feature_);
}

std::vector<FP_Landmark> LandMarkFinder::findCropped(float* rows, int32_t frames, int32_t bands) {
  if (rows == nullptr || frames <= 0 || bands < 2) return {};
  // Widened before multiplying, so the product is not limited to 32 bits.
  const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(bands);
  if (!compress(rows, count, frames, bands)) return {};
  PeakFinder peaks(bands);
  return peaks.find(rows, frames, bands);
}
