#include "findPeak.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr int32_t kMinFrames = 20;
constexpr int32_t kEnvelopeFrames = 10;

}  // namespace

PeakFinder::PeakFinder(int32_t nBands)
    : params_(FP_Params::acquire()),
      nBands_(nBands),
      timeLen_(static_cast<int32_t>(params_->timeSigma * 3)) {
  if (nBands < 2) throw std::invalid_argument("PeakFinder needs at least 2 bands");
  const size_t n = static_cast<size_t>(nBands);
  threshold_.assign(n, 0.0);
  current_.assign(n, 0.0);
  localMax_.assign(n, 0.0);
  candidates_.reserve(n);
  state_.assign(n, Raise{0, 0.0});
  freqGauss_.resize(n);
  for (int32_t i = 0; i < nBands; ++i) {
    const double x = i / params_->freqSigma;
    freqGauss_[i] = std::exp(-0.5 * (x * x));
  }
  timeGauss_.resize(static_cast<size_t>(timeLen_));
  for (int32_t i = 0; i < timeLen_; ++i) {
    const double x = i / params_->timeSigma;
    timeGauss_[i] = std::exp(-0.5 * (x * x));
  }
}

PeakFinder::~PeakFinder() = default;

double PeakFinder::spread(int32_t distance) const {
  const int32_t d = std::abs(distance);
  return d < nBands_ ? freqGauss_[d] : 0.0;
}

double PeakFinder::decay(int32_t distance) const {
  const int32_t d = std::abs(distance);
  return d < timeLen_ ? timeGauss_[d] : 0.0;
}

// A plateau yields its rightmost point; band 0 counts against its right neighbour alone and the
// last band never counts.
void PeakFinder::localMaxima(const double* v) {
  const int32_t n = nBands_;
  std::fill(localMax_.begin(), localMax_.end(), 0.0);
  for (int32_t i = 1; i < n - 1; ++i) {
    if (v[i] >= v[i - 1] && v[i] > v[i + 1]) localMax_[i] = v[i];
  }
  if (v[0] >= v[1]) localMax_[0] = v[0];
}

void PeakFinder::spreadLocalMaxima() {
  std::fill(threshold_.begin(), threshold_.end(), 0.0);
  for (int32_t i = 0; i < nBands_; ++i) {
    if (!(localMax_[i] > 0)) continue;
    for (int32_t k = 0; k < nBands_; ++k) {
      const double v = localMax_[i] * spread(k - i);
      if (v > threshold_[k]) threshold_[k] = v;
    }
  }
}

void PeakFinder::decayTo(int32_t frame) {
  for (int32_t k = 0; k < nBands_; ++k)
    threshold_[k] = state_[k].value * decay(frame - state_[k].frame);
}

// A value equal to the threshold still takes over the band's decay state.
void PeakFinder::raise(int32_t frame, int32_t band, double value) {
  for (int32_t k = 0; k < nBands_; ++k) {
    const double v = value * spread(k - band);
    if (v >= threshold_[k]) {
      threshold_[k] = v;
      state_[k] = Raise{frame, v};
    }
  }
}

std::vector<FP_Landmark> PeakFinder::find(const FP_Matrix& feature) {
  std::vector<FP_Landmark> landmarks;
  const int32_t nFrames = static_cast<int32_t>(feature.shape()[0]);
  if (nFrames < kMinFrames) {
    std::printf("Warning! too few feature values!\n");
    std::fflush(stdout);
    return landmarks;
  }
  assert(static_cast<size_t>(nBands_) == feature.shape()[1] && "nFreqBands == feature.shape()[1]");
  if (static_cast<size_t>(nBands_) != feature.shape()[1]) return landmarks;

  // Initial envelope: the band-wise maximum of the first frames.
  std::vector<double> envelope(static_cast<size_t>(nBands_));
  {
    std::vector<float> env(feature[0].begin(), feature[0].end());
    for (int32_t f = 1; f < kEnvelopeFrames; ++f) {
      for (int32_t k = 0; k < nBands_; ++k) {
        if (feature[f][k] > env[k]) env[k] = feature[f][k];
      }
    }
    for (int32_t k = 0; k < nBands_; ++k) envelope[k] = env[k];
  }
  localMaxima(envelope.data());
  spreadLocalMaxima();
  for (int32_t k = 0; k < nBands_; ++k) state_[k] = Raise{0, threshold_[k]};

  const int32_t maxPeaks = params_->maxPeaksPerFrame;
  for (int32_t f = 0; f < nFrames; ++f) {
    decayTo(f);
    const auto row = feature[f];
    for (int32_t k = 0; k < nBands_; ++k) current_[k] = row[k] > 0 ? row[k] : 0.0;
    localMaxima(current_.data());
    localMax_[nBands_ - 1] = 0;

    candidates_.clear();
    for (int32_t k = 0; k < nBands_; ++k) {
      if (localMax_[k] > 0) candidates_.push_back(Candidate{localMax_[k], k});
    }
    // Largest first; equal values keep ascending band order so the bytes never depend on the
    // sort implementation.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Candidate& a, const Candidate& b) { return a.value > b.value; });

    int32_t accepted = 0;
    for (const Candidate& c : candidates_) {
      const double value = row[c.band];
      if (value > threshold_[c.band]) {
        ++accepted;
        landmarks.push_back(FP_Landmark{f, c.band, value});
        raise(f, c.band, value);
      }
      if (accepted >= maxPeaks) break;
    }
  }
  if (landmarks.empty()) return landmarks;

  // Backward pass: a later peak may mask an earlier one. Landmarks of one frame share one decay
  // step.
  int32_t cf = landmarks.back().frame;
  for (int32_t k = 0; k < nBands_; ++k) state_[k] = Raise{cf, threshold_[k]};
  std::vector<bool> keep(landmarks.size(), false);
  for (size_t idx = landmarks.size(); idx-- > 0;) {
    const FP_Landmark& h = landmarks[idx];
    if (h.frame != cf) {
      decayTo(h.frame);
      cf = h.frame;
    }
    if (threshold_[h.band] >= h.value) continue;
    keep[idx] = true;
    raise(h.frame, h.band, h.value);
  }
  size_t out = 0;
  for (size_t idx = 0; idx < landmarks.size(); ++idx) {
    if (keep[idx]) landmarks[out++] = landmarks[idx];
  }
  landmarks.resize(out);
  return landmarks;
}
