#include "findPeak.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "FP_Kernels.h"

namespace {

constexpr int32_t kMinFrames = 20;
constexpr int32_t kEnvelopeFrames = 10;

}  // namespace

PeakFinder::PeakFinder(int32_t nBands)
    : params_(FP_Params::acquire()),
      kernels_(FP_Kernels::best()),
      nBands_(nBands),
      timeLen_(static_cast<int32_t>(params_->timeSigma * 3)) {
  if (nBands < 2) throw std::invalid_argument("PeakFinder needs at least 2 bands");
  const size_t n = static_cast<size_t>(nBands);
  threshold_.assign(n, 0.0);
  current_.assign(n, 0.0);
  localMax_.assign(n, 0.0);
  candidates_.resize(n);
  peakBands_.resize(n);
  raisedFrame_.assign(n, 0.0);
  raisedValue_.assign(n, 0.0);
  freqGauss_.resize(n);
  for (int32_t i = 0; i < nBands; ++i) {
    const double x = i / params_->freqSigma;
    freqGauss_[i] = std::exp(-0.5 * (x * x));
  }
  // freqGauss mirrored around its first entry: mirroredGauss[nBands - 1 + d] = freqGauss[|d|].
  mirroredGauss_.resize(2 * n - 1);
  for (int32_t d = 1 - nBands; d < nBands; ++d)
    mirroredGauss_[static_cast<size_t>(nBands - 1 + d)] = freqGauss_[d < 0 ? -d : d];
  timeGauss_.resize(static_cast<size_t>(timeLen_));
  for (int32_t i = 0; i < timeLen_; ++i) {
    const double x = i / params_->timeSigma;
    timeGauss_[i] = std::exp(-0.5 * (x * x));
  }
}

PeakFinder::~PeakFinder() = default;

// A plateau yields its rightmost point; band 0 counts against its right neighbour alone and the
// last band never counts.
void PeakFinder::localMaxima(const double* v) {
  const int32_t n = nBands_;
  double* out = localMax_.data();
  out[0] = v[0] >= v[1] ? v[0] : 0.0;
  for (int32_t i = 1; i < n - 1; ++i) out[i] = (v[i] >= v[i - 1] && v[i] > v[i + 1]) ? v[i] : 0.0;
  out[n - 1] = 0.0;
}

// threshold[k] = max over the local maxima i > 0 of localMax[i] * spread(k - i), starting at 0.
void PeakFinder::spreadLocalMaxima() {
  std::fill(threshold_.begin(), threshold_.end(), 0.0);
  double* threshold = threshold_.data();
  for (int32_t i = 0; i < nBands_; ++i) {
    const double peak = localMax_[i];
    if (!(peak > 0)) continue;
    kernels_.spreadPeak(mirroredGauss_.data() + (nBands_ - 1 - i), peak, threshold, nBands_);
  }
}

// threshold[k] = the level of the band's last raise faded by its distance in frames; 0 from
// timeLen frames on. fade_ is timeGauss followed by zeros, so the lookup needs no test (levels
// are never negative, so level * 0 is +0 either way).
void PeakFinder::decayTo(int32_t frame) {
  kernels_.bandsDecay(raisedFrame_.data(), raisedValue_.data(), fade_.data(), threshold_.data(),
                      nBands_, frame);
}

// Spreads `value` from `band` over all bands. A spread value equal to the threshold still takes
// over the band's decay state.
void PeakFinder::raise(int32_t frame, int32_t band, double value) {
  // spread(k - band) for k = 0 .. nBands - 1 lies contiguously in the mirrored table.
  kernels_.bandsRaise(mirroredGauss_.data() + (nBands_ - 1 - band), threshold_.data(),
                      raisedFrame_.data(), raisedValue_.data(), nBands_, frame, value);
}

std::vector<FP_Landmark> PeakFinder::find(const FP_Matrix& feature) {
  const bool fits = feature.shape()[1] == static_cast<size_t>(nBands_);
  return find(feature.data(), static_cast<int32_t>(feature.shape()[0]), fits ? nBands_ : -1);
}

std::vector<FP_Landmark> PeakFinder::find(const float* rows, int32_t nFrames, int32_t bands) {
  std::vector<FP_Landmark> landmarks;
  if (nFrames < kMinFrames) {
    std::printf("Warning! too few feature values!\n");
    std::fflush(stdout);
    return landmarks;
  }
  assert(nBands_ == bands && "nFreqBands == feature.shape()[1]");
  if (nBands_ != bands || rows == nullptr) return landmarks;
  fade_.assign(static_cast<size_t>(std::max(nFrames, timeLen_)), 0.0);
  std::copy(timeGauss_.begin(), timeGauss_.end(), fade_.begin());
  const size_t stride = static_cast<size_t>(nBands_);

  // Initial envelope: the band-wise maximum of the first frames.
  for (int32_t k = 0; k < nBands_; ++k) {
    float env = rows[k];
    for (int32_t f = 1; f < kEnvelopeFrames; ++f) {
      const float x = rows[f * stride + k];
      if (x > env) env = x;
    }
    current_[k] = env;
  }
  localMaxima(current_.data());
  spreadLocalMaxima();
  std::fill(raisedFrame_.begin(), raisedFrame_.end(), 0.0);
  std::copy(threshold_.begin(), threshold_.end(), raisedValue_.begin());

  // Candidates are examined largest first, equal values in ascending band order, so the bytes
  // never depend on how a sort treats ties. Thresholds only rise while a frame is scanned, so a
  // local maximum not above its band's threshold at the start of the frame can never pass; it
  // is left out before sorting, which changes neither the order nor the outcome of the others.
  const auto before = [](const Candidate& a, const Candidate& b) {
    return a.value > b.value || (a.value == b.value && a.band < b.band);
  };
  const int32_t maxPeaks = params_->maxPeaksPerFrame;
  // Not restrict: decayTo() and raise() write the thresholds while these are live.
  double* current = current_.data();
  const double* threshold = threshold_.data();
  Candidate* found = candidates_.data();
  for (int32_t f = 0; f < nFrames; ++f) {
    decayTo(f);
    const float* row = rows + f * stride;
    kernels_.clampAtZero(row, current, nBands_);

    // Written unconditionally and kept only when it counts, so the scan does not branch on
    // the data.
    int32_t count = 0;
    found[0] = Candidate{current[0], 0};
    count += (current[0] >= current[1]) & (current[0] > threshold[0]);
    const int32_t peaks = kernels_.localPeaks(current, threshold, nBands_, peakBands_.data());
    for (int32_t i = 0; i < peaks; ++i) {
      const int32_t band = peakBands_[static_cast<size_t>(i)];
      found[count++] = Candidate{current[band], band};
    }
    std::sort(found, found + count, before);

    int32_t accepted = 0;
    for (int32_t i = 0; i < count; ++i) {
      const Candidate& c = found[i];
      const double value = row[c.band];
      if (value > threshold[c.band]) {
        ++accepted;
        landmarks.push_back(FP_Landmark{f, c.band, value});
        raise(f, c.band, value);
      }
      if (accepted >= maxPeaks) break;
    }
  }
  if (landmarks.empty()) return landmarks;

  // Backward pass: a later peak may mask an earlier one. Landmarks of one frame share one decay
  // step. The decay only reads the decay state, which changes only when a landmark is kept, so
  // a landmark that falls needs its own band's decayed threshold alone; all bands are decayed
  // once a landmark of the frame is kept.
  int32_t cf = landmarks.back().frame;
  std::fill(raisedFrame_.begin(), raisedFrame_.end(), cf);
  std::copy(threshold_.begin(), threshold_.end(), raisedValue_.begin());
  std::vector<bool> keep(landmarks.size(), false);
  bool decayed = true;
  for (size_t idx = landmarks.size(); idx-- > 0;) {
    const FP_Landmark& h = landmarks[idx];
    if (h.frame != cf) {
      cf = h.frame;
      decayed = false;
    }
    const double level = decayed
                             ? threshold_[h.band]
                             : raisedValue_[h.band] *
                                   fade_[std::abs(cf - static_cast<int32_t>(raisedFrame_[h.band]))];
    if (level >= h.value) continue;
    if (!decayed) {
      decayTo(cf);
      decayed = true;
    }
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
