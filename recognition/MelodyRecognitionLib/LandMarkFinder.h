#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FP_Landmark.h"
#include "FP_Matrix.h"
#include "FP_Params.h"

// Turns the spectrum matrix of one shift (frames x FFT bins) into that shift's landmarks. Only
// the bins lowCutBands .. nBins - highCutBands - 1 are kept (40 to 442 for 513 bins); band j of
// the result is FFT bin j + lowCutBands. The magnitudes are compressed logarithmically relative
// to the loudest bin of the matrix, with a floor 120 dB below it, and the mean of the matrix is
// removed before peak picking.
//
// One object serves one thread; it may handle several shifts one after the other.
class LandMarkFinder final {
 public:
  LandMarkFinder();
  ~LandMarkFinder();
  LandMarkFinder(const LandMarkFinder&) = delete;
  LandMarkFinder& operator=(const LandMarkFinder&) = delete;

  // prepare(spectrum), then peak picking. Empty when prepare() fails. Consumes `spectrum`: it is
  // 0 x 0 afterwards.
  std::vector<FP_Landmark> find(FP_Matrix& spectrum);

  // Fills the feature matrix from `spectrum` (crop, log, mean removal) and releases the
  // spectrum's storage. False, with the feature matrix holding the cropped magnitudes, when
  // the spectrum has no usable level (all zero); false also when it has no frame or too few
  // bins to crop.
  bool prepare(FP_Matrix& spectrum);

  // The landmarks of a spectrum that is already cropped to the valid bands: `frames` rows of
  // `bands` floats at `rows`, row-major. The rows are turned into the feature values in place
  // (log, mean removal) and then searched, with the same results as find() on the full
  // spectrum. Empty when the rows have no usable level. The feature matrix is not touched.
  std::vector<FP_Landmark> findCropped(float* rows, int32_t frames, int32_t bands);

  // The feature matrix of the last prepare().
  const FP_Matrix& feature() const { return feature_; }

 private:
  // Log compression relative to the largest of the `count` values at `data`, then mean removal,
  // in place. False, with the values unchanged, when that largest value is zero or subnormal.
  static bool compress(float* data, size_t count, int64_t frames, int64_t bands);

  std::shared_ptr<const FP_Params> params_;
  FP_Matrix feature_;
};
