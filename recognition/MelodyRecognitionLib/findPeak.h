#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FP_Kernels.h"
#include "FP_Landmark.h"
#include "FP_Matrix.h"
#include "FP_Params.h"

// Picks the landmarks of one shift from its feature matrix (frames x bands): spectral peaks
// that stand above a masking threshold. The threshold spreads from each accepted peak across
// bands with a Gaussian of freqSigma bins and fades over the following frames with a Gaussian of
// timeSigma frames. A forward pass accepts at most maxPeaksPerFrame peaks per frame; a backward
// pass then drops the accepted peaks that a later peak masks.
//
// One object serves one thread; it may run find() several times.
class PeakFinder final {
 public:
  // nBands: the column count of the matrices given to find(); at least 2.
  // Throws std::invalid_argument otherwise.
  explicit PeakFinder(int32_t nBands);
  ~PeakFinder();
  PeakFinder(const PeakFinder&) = delete;
  PeakFinder& operator=(const PeakFinder&) = delete;

  // The landmarks of `feature`, frames ascending and, within a frame, in the order they were
  // accepted (larger values first). Fewer than 20 frames print a warning to standard output
  // and give an empty list, as does a column count other than nBands (without the warning).
  std::vector<FP_Landmark> find(const FP_Matrix& feature);

  // The same over `frames` rows of `bands` floats at `rows`, row-major.
  std::vector<FP_Landmark> find(const float* rows, int32_t frames, int32_t bands);

 private:
  struct Candidate {
    double value;
    int32_t band;
  };

  void localMaxima(const double* v);
  void spreadLocalMaxima();
  void decayTo(int32_t frame);
  void raise(int32_t frame, int32_t band, double value);

  std::shared_ptr<const FP_Params> params_;
  const FP_Kernels& kernels_;
  int32_t nBands_;
  int32_t timeLen_;
  std::vector<double> threshold_;
  std::vector<double> current_;
  std::vector<double> localMax_;
  std::vector<double> freqGauss_;
  std::vector<double> mirroredGauss_;
  std::vector<double> timeGauss_;
  std::vector<double> fade_;  // timeGauss_, then zeros up to the frame count
  std::vector<Candidate> candidates_;
  std::vector<int32_t> peakBands_;  // the local maxima above threshold of the frame scanned
  // Decay state per band: the frame in which its threshold was last raised (a whole number,
  // held as a double so that it is selected with the same masks as the level), and the level.
  std::vector<double> raisedFrame_;
  std::vector<double> raisedValue_;
};
